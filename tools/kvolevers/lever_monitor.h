// What `kvolevers monitor` makes of the records it receives: the levers
// KVOLevers would hold for a profile, each lever event read as the gauge's
// dispatch handler reads it, and the per cent of each input by the gauge's
// own conversion; and how a lever is shown (a bar, a plain line, a CSV row).
// No I/O: the session feeds it records and prints what it returns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "gauge/lever_layout.h"
#include "gauge/lever_profile.h"
#include "tools/kvolevers/profile_check.h"

namespace kvolevers {

struct MonitoredLever {
  Lever Held;                        // name, variable, calibration
  std::optional<std::int32_t> Axis;  // the latest input; none before the first
  double Percent = 0;                // what the gauge publishes for Axis
};

// One lever moved by one event record.
struct LeverChange {
  double Seconds = 0;  // since the link opened
  int Slot = 0;
  std::int32_t Axis = 0;
  double Percent = 0;
};

class LeverMonitor {
 public:
  explicit LeverMonitor(const kvo::LeverProfile& profile);

  // The events to hold, in client event id order, and the levers.
  const kvo::LeverLayout& Layout() const { return layout_; }
  const std::vector<MonitoredLever>& Levers() const { return levers_; }

  // One record as the dispatch procedure hands it over. An event record of
  // a held event moves its levers and appends one change per lever; true
  // then. Anything else (short, another kind, an id not held) changes
  // nothing, as in the gauge.
  bool OnRecord(const void* record, std::uint32_t length, double seconds, std::vector<LeverChange>& changes);

 private:
  kvo::LeverLayout layout_;
  std::vector<MonitoredLever> levers_;
};

// The terminal's line of one lever, `width` cells of bar over the axis'
// travel (-16383 .. 16383):
//   "Throttle1  [##########|.........]  axis   8192  per cent 75.00"
std::string BarLine(const MonitoredLever& lever, int width);

// One change as a line of its own: "0.532 Throttle1 axis=8192 percent=75.0004577..."
// (the per cent to the last bit, as `kvolevers convert` prints it).
std::string PlainLine(const LeverMonitor& monitor, const LeverChange& change);

inline constexpr const char* kCsvHeader = "time,lever,axis,percent";
std::string CsvLine(const LeverMonitor& monitor, const LeverChange& change);

// Seconds with three decimals: "12.045".
std::string SecondsText(double seconds);

}  // namespace kvolevers
