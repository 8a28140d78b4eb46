#include "pilot.h"

#include <cstdio>

#include "panel_services.h"

namespace simstandin {

const LeverSet* LeverSetNamed(std::string_view variant) {
  if (variant == kThrottleLevers.variant) return &kThrottleLevers;
  if (variant == kPropellerLevers.variant) return &kPropellerLevers;
  return nullptr;
}

double AxisPercent(std::int32_t raw) { return static_cast<double>(raw + 16383) / 327.66; }

std::vector<PilotMove> PilotSchedule(const LeverSet& levers, std::uint32_t seconds) {
  // Three legs of equal length, eight moves each, over the whole travel.
  std::vector<PilotMove> moves;
  const std::uint32_t leg_ms = seconds * 1000 / 3;
  const std::uint32_t step_ms = leg_ms / 8;
  const char* legs[3] = {levers.axis[0], levers.axis[1], levers.axis_all};
  for (int leg = 0; leg < 3; ++leg) {
    for (int i = 0; i <= 8; ++i) {
      // Up for the single levers, back down together.
      const int k = leg == 2 ? 8 - i : i;
      const std::int32_t value = -16383 + k * 32766 / 8;
      moves.push_back({leg * leg_ms + static_cast<std::uint32_t>(i) * step_ms, legs[leg], value});
    }
  }
  return moves;
}

Pilot::Pilot(SimWorld& world, const LeverSet& levers, std::vector<PilotMove> schedule, VariableReader variable,
             LogFn out)
    : world_(world), levers_(levers), schedule_(std::move(schedule)), variable_(std::move(variable)),
      out_(std::move(out)) {}

void Pilot::Move(const char* sim_event, std::int32_t value) {
  const std::string_view e = sim_event;
  for (int n = 0; n < 2; ++n) {
    if (e == levers_.axis[n] || e == levers_.axis_all) input_[n] = value;
  }
  world_.MoveAxis(sim_event, value);
}

bool Pilot::Tick(std::uint32_t elapsed_ms, std::uint32_t status_ms) {
  while (next_ < schedule_.size() && schedule_[next_].at_ms <= elapsed_ms) {
    Move(schedule_[next_].sim_event, schedule_[next_].value);
    ++next_;
  }
  if (!last_status_ || elapsed_ms - *last_status_ >= status_ms) {
    last_status_ = elapsed_ms;
    char label[32];
    std::snprintf(label, sizeof label, "t=%u.%02us", elapsed_ms / 1000, elapsed_ms % 1000 / 10);
    PrintStatus(label);
  }
  return next_ < schedule_.size();
}

void Pilot::PrintStatus(const std::string& label) {
  auto text = [](const std::optional<std::int32_t>& v) { return v ? std::to_string(*v) : std::string("none"); };
  std::string line = "pilot " + label;
  for (int n = 0; n < 2; ++n) {
    const auto value = variable_ ? variable_(levers_.variable[n]) : std::nullopt;
    line += " | lever" + std::to_string(n + 1) + " axis=" + text(input_[n]) +
            " sim=" + text(world_.AppliedPosition(levers_.axis[n])) + " " + levers_.variable[n] + "=" +
            (value ? kvo::host::ValueText(*value) : std::string("none"));
  }
  line += " | sim_all=" + text(world_.AppliedPosition(levers_.axis_all));
  out_(line);
}

}  // namespace simstandin
