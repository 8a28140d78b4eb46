// What the client tells a debug-output viewer: each open attempt and its
// result, the configuration used and every value it did not take, a broken
// link with its reason and status, the in-process link's steps. In a real
// simulator nobody sees standard output; these lines are how a user learns
// why the levers are not taken over. Nothing is written per record.
#pragma once

#include <cstddef>
#include <cstdint>

#include "simbus/channel_types.h"

namespace simbus {

// Every line starts with this tag, so a viewer's filter finds them.
inline constexpr const char* kDiagnosticTag = "KVO SimBus: ";

// One line, printf-style, tag and newline added; cut at 511 characters.
// Called with a lock of the client held, the line is formatted at once and
// written when the thread has let go of its last lock (section_guard.h).
void Diagnose(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The per-thread lock count that Diagnose looks at: from the module's attach
// to its detach; without it, lines are written at once.
void StartDiagnostics();
void StopDiagnostics();

// Wide text for a line: characters outside ASCII become '?'; cut to fit.
template <std::size_t N>
const char* Narrow(const wchar_t* text, char (&out)[N]) {
  std::size_t i = 0;
  for (; text && text[i] != 0 && i + 1 < N; ++i)
    out[i] = text[i] >= 0x20 && text[i] < 0x7F ? static_cast<char>(text[i]) : '?';
  out[i] = 0;
  return out;
}

const char* CloseReasonName(CloseReason reason);

}  // namespace simbus
