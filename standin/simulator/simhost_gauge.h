// simhost's gauge modes: a gauge hosted in simhost's own process (the
// in-process link through its main window) or in a second simhost process,
// driven by the scripted pilot; and the second process's own side.
#pragma once

#include <cstdint>
#include <string>

#include "pilot.h"
#include "sim_server.h"

namespace simstandin {

struct HostedRunOptions {
  std::string dll;
  const LeverSet* levers = &kThrottleLevers;
  bool out_of_process = false;
  bool window = true;           // the SIMHOSTMAIN window (also when the gauge runs elsewhere)
  std::uint32_t seconds = 6;    // length of the pilot's schedule
  std::uint32_t frame_ms = 33;  // panel frame period
  ValueStyle values = ValueStyle::Rounded;
};

// Whether a run that shows only the pilot's rows leaves `line` out: the
// server's and the link's own lines go; the rows and their legend, what the
// gauge run reports, notes and errors stay.
bool RowsOnlyHides(const std::string& line);

// Runs the gauge and the pilot against a started server; 0 when everything
// went as it should, 1 otherwise.
int RunHostedPilot(SimServer& server, const HostedRunOptions& options, const LogFn& out);

// The second process: hosts `dll` without a link, prints variable changes,
// stops when its standard input ends.
int RunGaugeProcess(const std::string& dll, std::uint32_t frame_ms, const LogFn& out);

}  // namespace simstandin
