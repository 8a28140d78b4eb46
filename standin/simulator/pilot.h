// The scripted pilot: the lever pairs of the two gauge variants, a schedule
// that moves both levers one at a time and then together, and a status line
// of what each lever's axis input, the simulator's own position and the
// gauge's variable show.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim_world.h"

namespace simstandin {

struct LeverSet {
  const char* variant;   // "thr", "pitch"
  const char* axis_all;  // the event for both engines
  const char* axis[2];   // engine 1, engine 2
  const char* variable[2];
};

inline constexpr LeverSet kThrottleLevers{
    "thr", "AXIS_THROTTLE_SET", {"AXIS_THROTTLE1_SET", "AXIS_THROTTLE2_SET"}, {"Eng1_ThrPos", "Eng2_ThrPos"}};
inline constexpr LeverSet kPropellerLevers{
    "pitch", "AXIS_PROPELLER_SET", {"AXIS_PROPELLER1_SET", "AXIS_PROPELLER2_SET"},
    {"Prop1_LeverPos", "Prop2_LeverPos"}};

// By variant name; null for another.
const LeverSet* LeverSetNamed(std::string_view variant);

// A lever's axis value in per cent of travel, as the gauge publishes it.
double AxisPercent(std::int32_t raw);

struct PilotMove {
  std::uint32_t at_ms = 0;
  const char* sim_event = nullptr;
  std::int32_t value = 0;
};

// Lever 1 over its travel, then lever 2, then both together through the
// event for all engines; about `seconds` long.
std::vector<PilotMove> PilotSchedule(const LeverSet& levers, std::uint32_t seconds = 6);

using VariableReader = std::function<std::optional<double>(const std::string& name)>;

class Pilot {
 public:
  // `variable` reads the gauge's variables (which may live in another
  // process); `out` takes each status line.
  Pilot(SimWorld& world, const LeverSet& levers, std::vector<PilotMove> schedule, VariableReader variable,
        LogFn out);

  // Makes the moves due by `elapsed_ms` and prints a status line every
  // `status_ms`. False once every move is made.
  bool Tick(std::uint32_t elapsed_ms, std::uint32_t status_ms = 250);
  // One move now, outside the schedule.
  void Move(const char* sim_event, std::int32_t value);
  // The status line as of now, with a label ("t=1.25s", "after").
  void PrintStatus(const std::string& label);

 private:
  SimWorld& world_;
  const LeverSet& levers_;
  std::vector<PilotMove> schedule_;
  std::size_t next_ = 0;
  std::optional<std::uint32_t> last_status_;
  VariableReader variable_;
  LogFn out_;
  std::optional<std::int32_t> input_[2];  // the last axis input that drove each lever
};

}  // namespace simstandin
