// The command language of simhost: one command per line, driving a running
// SimServer. Lines:
//   move NAME VALUE            the pilot moves an axis (e.g. move AXIS_THROTTLE1_SET 8192)
//   position NAME              print the simulator's own lever position
//   sleep MS
//   wait-connections N [MS]    wait until N connections have been accepted
//   wait-requests ID N [MS]    wait until connection ID has sent N requests
//   wait-masked NAME [MS]      wait until some client masks the event
//   wait-unmasked NAME [MS]    wait until no client masks it
//   wait-end ID [MS]           wait until connection ID has ended
//   connections                print one line per connection
//   dump [ID]                  print every request received (all connections)
//   wire ID                    print every byte connection ID's transport carried in
//   transport pipe|ipv4|ipv6 on|off
//   accept serve|stall|close|reset|no-open-reply   what happens to the next connections
//   busy MS                    hold every pipe instance for MS, then free one
//   stall ID on|off
//   close ID | reset ID
//   pieces N,N,... [GAP_MS] | pieces off   cut outgoing records into writes
//   publish | unpublish        the registry port values
//   echo TEXT
//   quit
// Blank lines and lines starting with # are skipped. Waits default to 5000 ms.
#pragma once

#include <functional>
#include <string>

#include "sim_server.h"

namespace simstandin {

class SimScript {
 public:
  // `out` takes one finished output line (no newline).
  SimScript(SimServer& server, std::function<void(const std::string&)> out);

  // Runs one line. False when the line was "quit".
  bool RunLine(const std::string& line);

  // Commands that failed or timed out so far.
  int Failures() const { return failures_; }

 private:
  void Fail(const std::string& text);

  SimServer& server_;
  std::function<void(const std::string&)> out_;
  int failures_ = 0;
};

// A comma-separated list of positive sizes ("1,3,2"); empty on a syntax error.
std::vector<std::size_t> ParseSizes(const std::string& text);

}  // namespace simstandin
