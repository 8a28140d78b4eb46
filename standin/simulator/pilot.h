// The scripted pilot: the lever sets of the gauge variants, a schedule that
// moves each lever over its travel in turn and then all together, and a
// status row of what each lever's axis input, the simulator's own position
// and the gauge's variable show.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gauge/lever_profile.h"
#include "sim_world.h"

namespace simstandin {

// The most levers one gauge can take over.
inline constexpr std::size_t kMaxLevers = 12;

// A gauge's levers: entries past the last lever are null.
struct LeverSet {
  const char* variant;   // "thr", "pitch", "levers"
  const char* axis_all;  // the event for all engines
  const char* axis[kMaxLevers];      // engine 1, engine 2, ...
  const char* variable[kMaxLevers];  // the gauge's variable of each
  // Where a set holds several kinds, the event for all engines of each
  // lever's kind; null: axis_all.
  const char* all_of[kMaxLevers] = {};
  // A set made from a lever profile: each lever's calibration, so that a row
  // shows beside the gauge's value what `kvolevers convert` gives.
  bool calibrated = false;
  kvo::LeverCalibration calibration[kMaxLevers] = {};

  constexpr std::size_t Count() const {
    std::size_t n = 0;
    while (n < kMaxLevers && axis[n] != nullptr) ++n;
    return n;
  }
  constexpr const char* AllOf(std::size_t n) const { return all_of[n] != nullptr ? all_of[n] : axis_all; }
  // The events for all engines, each once, in the order of the levers.
  std::vector<const char*> AllEvents() const;
};

inline constexpr LeverSet kThrottleLevers{
    "thr", "AXIS_THROTTLE_SET", {"AXIS_THROTTLE1_SET", "AXIS_THROTTLE2_SET"}, {"Eng1_ThrPos", "Eng2_ThrPos"}};
inline constexpr LeverSet kPropellerLevers{
    "pitch", "AXIS_PROPELLER_SET", {"AXIS_PROPELLER1_SET", "AXIS_PROPELLER2_SET"},
    {"Prop1_LeverPos", "Prop2_LeverPos"}};

// KVOLevers as the demo's profile sets it up: four throttles, each
// calibrated its own way, moved one at a time and together.
inline constexpr LeverSet kFourThrottleLevers{
    "levers",
    "AXIS_THROTTLE_SET",
    {"AXIS_THROTTLE1_SET", "AXIS_THROTTLE2_SET", "AXIS_THROTTLE3_SET", "AXIS_THROTTLE4_SET"},
    {"Eng1_ThrPos", "Eng2_ThrPos", "Eng3_ThrPos", "Eng4_ThrPos"}};

// Every lever has its variable, and no variable is left without a lever.
constexpr bool Consistent(const LeverSet& levers) {
  for (std::size_t n = 0; n < kMaxLevers; ++n) {
    if ((levers.axis[n] == nullptr) != (levers.variable[n] == nullptr)) return false;
    if (n > 0 && levers.axis[n] != nullptr && levers.axis[n - 1] == nullptr) return false;
  }
  return levers.Count() > 0;
}
static_assert(Consistent(kThrottleLevers) && Consistent(kPropellerLevers) && Consistent(kFourThrottleLevers));

// By variant name; null for another.
const LeverSet* LeverSetNamed(std::string_view variant);

// What KVOLevers holds with this profile: every lever of every kind it
// lists, in the gauge's order, with its calibration.
LeverSet LeverSetFromProfile(const kvo::LeverProfile& profile);

// A lever's axis value in per cent of travel, as the gauge publishes it.
double AxisPercent(std::int32_t raw);

struct PilotMove {
  std::uint32_t at_ms = 0;
  const char* sim_event = nullptr;
  std::int32_t value = 0;
};

// Each lever over its travel in turn, then all of them together through the
// event for all engines; about `seconds` long.
std::vector<PilotMove> PilotSchedule(const LeverSet& levers, std::uint32_t seconds = 6);

// What the gauge shows of one variable; nothing for a name it never
// registered. `writes` counts every value the gauge wrote to it, so that a
// write of an unchanged value shows too.
struct VariableReading {
  double value = 0;
  std::uint64_t writes = 0;
};
using VariableReader = std::function<std::optional<VariableReading>(const std::string& name)>;

// How a row shows a variable's value.
enum class ValueStyle {
  Rounded,  // per cent with one decimal, as a person reads it
  Exact,    // the shortest text that reads back as the same double
};

class Pilot {
 public:
  // `variable` reads the gauge's variables (which may live in another
  // process); `out` takes each row.
  Pilot(SimWorld& world, const LeverSet& levers, std::vector<PilotMove> schedule, VariableReader variable,
        LogFn out, ValueStyle style = ValueStyle::Rounded);

  // Makes the moves of the earliest moment due by `elapsed_ms` (all moves
  // at that moment, none of a later one); true when it made any.
  bool MoveDue(std::uint32_t elapsed_ms);
  // Every move of the schedule made.
  bool Done() const { return next_ >= schedule_.size(); }
  // One move now, outside the schedule.
  void Move(const char* sim_event, std::int32_t value);
  // Whether the gauge has written the variable of every lever moved since
  // the last row (then a row shows what the gauge made of those inputs).
  bool Published() const;
  // The row as of now, with a label ("t=1.25s", "released"). A lever whose
  // variable the gauge has not written since its move is marked so: its
  // value is an older input's.
  void PrintStatus(const std::string& label);
  // One or two lines that say what the row's columns mean.
  std::string Legend() const;

 private:
  std::string ValueText(double value) const;

  SimWorld& world_;
  const LeverSet& levers_;
  std::size_t count_;
  std::vector<PilotMove> schedule_;
  std::size_t next_ = 0;
  VariableReader variable_;
  LogFn out_;
  ValueStyle style_;
  std::optional<std::int32_t> input_[kMaxLevers];  // the last axis input that drove each lever
  // The variable's write count when its lever last moved and no row has
  // shown it since; nothing once shown.
  std::optional<std::uint64_t> writes_at_move_[kMaxLevers];
};

}  // namespace simstandin
