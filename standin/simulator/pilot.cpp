#include "pilot.h"

#include <cstdio>

#include "panel_services.h"

namespace simstandin {

const LeverSet* LeverSetNamed(std::string_view variant) {
  if (variant == kThrottleLevers.variant) return &kThrottleLevers;
  if (variant == kPropellerLevers.variant) return &kPropellerLevers;
  if (variant == kFourThrottleLevers.variant) return &kFourThrottleLevers;
  return nullptr;
}

double AxisPercent(std::int32_t raw) { return static_cast<double>(raw + 16383) / 327.66; }

std::vector<PilotMove> PilotSchedule(const LeverSet& levers, std::uint32_t seconds) {
  // One leg per lever and one for all together, of equal length, eight
  // moves each, over the whole travel.
  std::vector<PilotMove> moves;
  const std::size_t count = levers.Count();
  const std::uint32_t legs = static_cast<std::uint32_t>(count) + 1;
  const std::uint32_t leg_ms = seconds * 1000 / legs;
  const std::uint32_t step_ms = leg_ms / 8;
  for (std::uint32_t leg = 0; leg < legs; ++leg) {
    const bool together = leg == count;
    const char* event = together ? levers.axis_all : levers.axis[leg];
    for (int i = 0; i <= 8; ++i) {
      // Up for the single levers, back down together.
      const int k = together ? 8 - i : i;
      const std::int32_t value = -16383 + k * 32766 / 8;
      moves.push_back({leg * leg_ms + static_cast<std::uint32_t>(i) * step_ms, event, value});
    }
  }
  return moves;
}

Pilot::Pilot(SimWorld& world, const LeverSet& levers, std::vector<PilotMove> schedule, VariableReader variable,
             LogFn out, ValueStyle style)
    : world_(world), levers_(levers), count_(levers.Count()), schedule_(std::move(schedule)),
      variable_(std::move(variable)), out_(std::move(out)), style_(style) {}

void Pilot::Move(const char* sim_event, std::int32_t value) {
  const std::string_view e = sim_event;
  for (std::size_t n = 0; n < count_; ++n) {
    if (e != levers_.axis[n] && e != levers_.axis_all) continue;
    input_[n] = value;
    const auto reading = variable_ ? variable_(levers_.variable[n]) : std::nullopt;
    writes_at_move_[n] = reading ? reading->writes : 0;
  }
  world_.MoveAxis(sim_event, value);
}

bool Pilot::MoveDue(std::uint32_t elapsed_ms) {
  bool moved = false;
  while (next_ < schedule_.size() && schedule_[next_].at_ms <= elapsed_ms) {
    Move(schedule_[next_].sim_event, schedule_[next_].value);
    ++next_;
    moved = true;
  }
  return moved;
}

bool Pilot::Published() const {
  for (std::size_t n = 0; n < count_; ++n) {
    if (!writes_at_move_[n]) continue;
    const auto reading = variable_ ? variable_(levers_.variable[n]) : std::nullopt;
    if (!reading || reading->writes <= *writes_at_move_[n]) return false;
  }
  return true;
}

std::string Pilot::ValueText(double value) const {
  return style_ == ValueStyle::Exact ? kvo::host::ValueText(value) : kvo::host::RoundedText(value);
}

void Pilot::PrintStatus(const std::string& label) {
  auto text = [](const std::optional<std::int32_t>& v) { return v ? std::to_string(*v) : std::string("none"); };
  std::string line = "pilot " + label;
  for (std::size_t n = 0; n < count_; ++n) {
    const auto reading = variable_ ? variable_(levers_.variable[n]) : std::nullopt;
    const bool fresh = !writes_at_move_[n] || (reading && reading->writes > *writes_at_move_[n]);
    line += " | lever" + std::to_string(n + 1) + " axis=" + text(input_[n]) +
            " sim=" + text(world_.AppliedPosition(levers_.axis[n])) + " " + levers_.variable[n] + "=" +
            (reading ? ValueText(reading->value) : std::string("none")) + (fresh ? "" : " (not published)");
    writes_at_move_[n].reset();
  }
  line += " | sim_all=" + text(world_.AppliedPosition(levers_.axis_all));
  out_(line);
}

std::string Pilot::Legend() const {
  std::string variables;
  for (std::size_t n = 0; n < count_; ++n) variables += (n == 0 ? "" : ", ") + std::string(levers_.variable[n]);
  return "columns: axis = the pilot's input on the lever's axis (-16383 idle to 16383 full); sim = the "
         "simulator's own lever position, which stays put while the gauge holds the events\n"
         "columns: " +
         variables + " = what the gauge published from that row's axis, in per cent of travel; sim_all = " +
         "the simulator's own position for " + levers_.axis_all;
}

}  // namespace simstandin
