#include "simbus/diagnostics.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "simbus/os/os_seam.h"

namespace simbus {

void Diagnose(const char* format, ...) {
  char line[512];
  const std::size_t tag = std::strlen(kDiagnosticTag);
  std::memcpy(line, kDiagnosticTag, tag);
  va_list arguments;
  va_start(arguments, format);
  const int n = std::vsnprintf(line + tag, sizeof line - tag - 1, format, arguments);
  va_end(arguments);
  std::size_t end = tag + (n < 0 ? 0 : static_cast<std::size_t>(n));
  if (end > sizeof line - 2) end = sizeof line - 2;
  line[end] = '\n';
  line[end + 1] = 0;
  os::OutputDebugStringA(line);
}

const char* CloseReasonName(CloseReason reason) {
  switch (reason) {
    case CloseReason::Orderly: return "closed by the application";
    case CloseReason::RecordTooLarge: return "a record longer than accepted";
    case CloseReason::BadRecordLength: return "a record length of 1 to 3";
    case CloseReason::OutOfMemory: return "out of memory";
    case CloseReason::PeerClosed: return "the simulator closed the link";
    case CloseReason::Disconnected: return "disconnected";
    case CloseReason::Cancelled: return "cancelled";
    case CloseReason::IoFailed: return "a read or write failed";
  }
  return "unknown";
}

}  // namespace simbus
