// `kvolevers monitor`: the live lever monitor. Holds the lever axis events
// as KVOLevers does over a SimBus link of its own, shows each lever's input
// and per cent as they move, and closes the link on Ctrl-C or after --count
// lever events, so the simulator has its levers back. Writes to the
// process's standard output and error itself: it runs until stopped.
#pragma once

#include <string>
#include <vector>

namespace kvolevers {

// `args` after the word "monitor"; the exit status (see kMonitorHelp).
int RunMonitor(const std::vector<std::string>& args);

// The SimBus.cfg that points the client at the endpoint, section [SimBus]
// (configuration index 0).
struct MonitorEndpoint;
std::string MonitorConfigText(const MonitorEndpoint& endpoint);

}  // namespace kvolevers
