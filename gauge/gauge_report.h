// The gauge's lines for a debug-output viewer: whether it reached SimBus,
// the lever events it holds, its profile and every line of it that could not
// be used. Never called on the per-record path.
#pragma once

namespace kvo {

inline constexpr const char* kGaugeReportTag = "KVO Gauge: ";

// One line, printf-style; tag and newline added, cut at 511 characters.
void Report(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The first line of every start: which gauge, which build and version, so
// that a user's log says what ran ("KVO Gauge 1.4.0: KVOLevers (x64) starting").
void ReportStart(const char* module);

}  // namespace kvo
