/*
 * Formats the gauge's report lines in fixed stack buffers and hands them to platform::DebugLine
 * with their length.
 */
#include "gauge/gauge_report.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "gauge/gauge_platform.h"

namespace kvo {

void Report(const char* format, ...) {
  char line[512];
  const std::size_t tag = std::strlen(kGaugeReportTag);
  std::memcpy(line, kGaugeReportTag, tag);
  va_list arguments;
  va_start(arguments, format);
  const int n = std::vsnprintf(line + tag, sizeof line - tag - 1, format, arguments);
  va_end(arguments);
  std::size_t end = tag + (n < 0 ? 0 : static_cast<std::size_t>(n));
  // vsnprintf returns the length it wanted, not what it wrote: after the 11-character tag, a
  // 600-character text gives 611, cut here to 510 so that the newline still fits and replaces the
  // terminator.
  if (end > sizeof line - 2) end = sizeof line - 2;
  line[end] = '\n';
  platform::DebugLine(std::string_view(line, end + 1));
}

void ReportStart(const char* module) {
  char line[160];
  const int n = std::snprintf(line, sizeof line, "KVO Gauge %s: %s (%s) starting\n", KVO_VERSION, module,
                              sizeof(void*) == 8 ? "x64" : "x86");
  if (n > 0) platform::DebugLine(std::string_view(line, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof line - 1)));
}

}  // namespace kvo
