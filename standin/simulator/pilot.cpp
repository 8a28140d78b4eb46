/*
 * Plays a timed list of lever moves into the simulated world and prints rows that set each input
 * beside what came of it. PilotSchedule builds the list from a lever set, and MoveDue feeds it to
 * Move one moment at a time. Move notes the variable's write count, Published compares against it,
 * and PrintStatus shows the lever and clears the note, so a row belongs after a moment's moves,
 * once Published answers true.
 */
#include "pilot.h"

#include <algorithm>
#include <cstdio>

#include "gauge/lever_layout.h"

#include "panel_services.h"

namespace simstandin {

const LeverSet* LeverSetNamed(std::string_view variant) {
  if (variant == kThrottleLevers.variant) return &kThrottleLevers;
  if (variant == kPropellerLevers.variant) return &kPropellerLevers;
  if (variant == kFourThrottleLevers.variant) return &kFourThrottleLevers;
  return nullptr;
}

std::vector<const char*> LeverSet::AllEvents() const {
  std::vector<const char*> events;
  for (std::size_t n = 0; n < Count(); ++n) {
    const std::string_view all = AllOf(n);
    // Compares text, not pointers, so levers of one kind add their event once even where the
    // strings are stored apart.
    if (std::none_of(events.begin(), events.end(), [&](const char* e) { return all == e; })) events.push_back(AllOf(n));
  }
  if (events.empty()) events.push_back(axis_all);
  return events;
}

LeverSet LeverSetFromProfile(const kvo::LeverProfile& profile) {
  const kvo::LeverLayout layout = kvo::LayoutFor(profile);
  LeverSet set{"profile", nullptr, {}, {}};
  set.calibrated = true;
  for (int slot = 0; slot < layout.LeverCount && slot < static_cast<int>(kMaxLevers); ++slot) {
    const kvo::LeverSlot& lever = layout.Levers[slot];
    const int kind = static_cast<int>(lever.Kind);
    // Engines count from 1, the name table from 0.
    set.axis[slot] = kvo::layout_names::kEngineEvents[kind][lever.Engine - 1];
    set.variable[slot] = lever.Variable;
    set.all_of[slot] = kvo::layout_names::kAllEngines[kind];
    set.calibration[slot] = profile.Of(lever.Kind, lever.Engine);
    // The first lever's kind supplies the set's common event; levers of other kinds keep theirs in
    // all_of.
    if (set.axis_all == nullptr) set.axis_all = set.all_of[slot];
  }
  return set;
}

// Shifts the range to start at 0, then scales 32766 steps to 100: -16383 gives 0, 0 gives 50 and
// 16383 gives 100.
double AxisPercent(std::int32_t raw) { return static_cast<double>(raw + 16383) / 327.66; }

std::vector<PilotMove> PilotSchedule(const LeverSet& levers, std::uint32_t seconds) {
  // One leg per lever and one for all together, of equal length, eight
  // moves each, over the whole travel.
  std::vector<PilotMove> moves;
  const std::size_t count = levers.Count();
  const std::uint32_t legs = static_cast<std::uint32_t>(count) + 1;
  // Whole milliseconds: two levers over 6 s make three legs of 2000 ms with steps of 250 ms.
  const std::uint32_t leg_ms = seconds * 1000 / legs;
  const std::uint32_t step_ms = leg_ms / 8;
  for (std::uint32_t leg = 0; leg < legs; ++leg) {
    const bool together = leg == count;
    // Together: every kind's event for all its engines at once.
    const std::vector<const char*> events =
        together ? levers.AllEvents() : std::vector<const char*>{levers.axis[leg]};
    // Nine positions for eight steps. With two levers over 6 s, the first leg's last move falls at
    // 2000 ms, together with the next leg's first, and MoveDue makes both at once.
    for (int i = 0; i <= 8; ++i) {
      // Up for the single levers, back down together.
      const int k = together ? 8 - i : i;
      // Multiplies before dividing, so the ends are exact: k=0 gives -16383, k=1 gives -12288, k=4
      // gives 0 and k=8 gives 16383.
      const std::int32_t value = -16383 + k * 32766 / 8;
      for (const char* event : events)
        moves.push_back({leg * leg_ms + static_cast<std::uint32_t>(i) * step_ms, event, value});
    }
  }
  return moves;
}

// Keeps references to world and levers, so both must outlive the pilot. The schedule must be in
// order of time, because MoveDue looks only at the next entry.
Pilot::Pilot(SimWorld& world, const LeverSet& levers, std::vector<PilotMove> schedule, VariableReader variable,
             LogFn out, ValueStyle style)
    : world_(world), levers_(levers), count_(levers.Count()), schedule_(std::move(schedule)),
      variable_(std::move(variable)), out_(std::move(out)), style_(style) {}

void Pilot::Move(const char* sim_event, std::int32_t value) {
  const std::string_view e = sim_event;
  for (std::size_t n = 0; n < count_; ++n) {
    if (e != levers_.axis[n] && e != levers_.AllOf(n)) continue;
    input_[n] = value;
    const auto reading = variable_ ? variable_(levers_.variable[n]) : std::nullopt;
    // A variable not yet registered counts as 0 writes, so its first write already shows as fresh.
    writes_at_move_[n] = reading ? reading->writes : 0;
  }
  // Sent last: a gauge that answers at once would otherwise have its write counted in the
  // baseline, and the lever would look unpublished.
  world_.MoveAxis(sim_event, value);
}

bool Pilot::MoveDue(std::uint32_t elapsed_ms) {
  if (next_ >= schedule_.size() || schedule_[next_].at_ms > elapsed_ms) return false;
  // One moment's moves only, even when later ones are due too: a pilot that
  // fell behind on a loaded machine still gives each moment its own row,
  // so the rows are the same on any machine.
  const std::uint32_t at = schedule_[next_].at_ms;
  while (next_ < schedule_.size() && schedule_[next_].at_ms == at) {
    Move(schedule_[next_].sim_event, schedule_[next_].value);
    ++next_;
  }
  return true;
}

bool Pilot::Published() const {
  for (std::size_t n = 0; n < count_; ++n) {
    // Not moved since the last row, so there is nothing to wait for.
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
    if (levers_.calibrated && input_[n])
      line += " kvolevers=" + ValueText(kvo::ConvertLever(*input_[n], levers_.calibration[n]));
    // Cleared even when the row said not published; Published then ignores this lever until it
    // moves again.
    writes_at_move_[n].reset();
  }
  const std::vector<const char*> all = levers_.AllEvents();
  if (all.size() == 1) {
    line += " | sim_all=" + text(world_.AppliedPosition(all[0]));
  } else {
    line += " | sim_all";
    for (const char* e : all) line += std::string(" ") + e + "=" + text(world_.AppliedPosition(e));
  }
  out_(line);
}

std::string Pilot::Legend() const {
  std::string variables;
  for (std::size_t n = 0; n < count_; ++n) variables += (n == 0 ? "" : ", ") + std::string(levers_.variable[n]);
  std::string all;
  for (const char* e : levers_.AllEvents()) all += (all.empty() ? "" : ", ") + std::string(e);
  return "columns: axis = the pilot's input on the lever's axis (-16383 idle to 16383 full); sim = the "
         "simulator's own lever position, which stays put while the gauge holds the events\n"
         "columns: " +
         variables + " = what the gauge published from that row's axis, in per cent of travel" +
         (levers_.calibrated ? "; kvolevers = what kvolevers convert gives for that axis with the same profile" : "") +
         "; sim_all = the simulator's own position for " + all;
}

}  // namespace simstandin
