// The command line of `kvolevers monitor`: where the simulator is, which
// profile converts the levers, where the record goes and when to stop. A
// function of its arguments, so that every refusal is tested without a
// network; nothing here connects.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kvolevers {

// A simulator's TCP endpoint as the user wrote it. The host is only ever a
// numeric address or a plain host name: it goes into a configuration file,
// so nothing in it may start a line, a section or a comment there.
struct MonitorEndpoint {
  std::string Host;  // "127.0.0.1", "::1" (without its brackets), "panel-pc.local"
  bool IPv6 = false;
  std::uint16_t Port = 0;
  std::string Shown;  // as given: "[::1]:500"
};

// "HOST:PORT", "[IPV6]:PORT"; an empty optional with the reason otherwise.
std::optional<MonitorEndpoint> ParseEndpoint(const std::string& text, std::string& why);

struct MonitorOptions {
  MonitorEndpoint Endpoint;
  std::string Profile;  // empty: KVOLevers' levers without a profile (two throttles)
  std::string Csv;      // empty: no record
  std::uint64_t Count = 0;  // 0: until stopped
  bool Help = false;
};

extern const char* const kMonitorHelp;

// `args` after the word "monitor". Status 2 (kStatusFailed) with the reason
// and the help in `err` when the command line cannot be used.
std::optional<MonitorOptions> ParseMonitorArgs(const std::vector<std::string>& args, std::string& err);

}  // namespace kvolevers
