// Which levers the gauge takes over, in which order, and which axis event
// drives which of them: one lever per enabled engine of each kind, and per
// kind the event for all engines followed by one event per engine. The
// client event id of an event is its place in Events, so the two-lever
// variants keep ids 0 (all engines), 1 and 2.
#pragma once

#include <array>
#include <cstdint>

#include "gauge/lever_profile.h"

namespace kvo {

inline constexpr int kMaxLevers = kLeverKinds * kMaxEngines;
inline constexpr int kMaxLeverEvents = kLeverKinds * (kMaxEngines + 1);

struct LeverSlot {
  LeverKind Kind = LeverKind::Throttle;
  int Engine = 1;
  const char* Variable = nullptr;
};

struct LeverAxisEvent {
  const char* SimEvent = nullptr;
  std::uint32_t Levers = 0;  // one bit per slot it moves
};

struct LeverLayout {
  int LeverCount = 0;
  std::array<LeverSlot, kMaxLevers> Levers{};
  int EventCount = 0;
  std::array<LeverAxisEvent, kMaxLeverEvents> Events{};

  // The slot of a kind's engine; -1 when the layout has none.
  constexpr int SlotOf(LeverKind kind, int engine) const {
    for (int i = 0; i < LeverCount; ++i) {
      if (Levers[i].Kind == kind && Levers[i].Engine == engine) return i;
    }
    return -1;
  }
};

namespace layout_names {
inline constexpr const char* kAllEngines[kLeverKinds] = {"AXIS_THROTTLE_SET", "AXIS_PROPELLER_SET",
                                                         "AXIS_MIXTURE_SET"};
inline constexpr const char* kEngineEvents[kLeverKinds][kMaxEngines] = {
    {"AXIS_THROTTLE1_SET", "AXIS_THROTTLE2_SET", "AXIS_THROTTLE3_SET", "AXIS_THROTTLE4_SET"},
    {"AXIS_PROPELLER1_SET", "AXIS_PROPELLER2_SET", "AXIS_PROPELLER3_SET", "AXIS_PROPELLER4_SET"},
    {"AXIS_MIXTURE1_SET", "AXIS_MIXTURE2_SET", "AXIS_MIXTURE3_SET", "AXIS_MIXTURE4_SET"}};
inline constexpr const char* kVariables[kLeverKinds][kMaxEngines] = {
    {"Eng1_ThrPos", "Eng2_ThrPos", "Eng3_ThrPos", "Eng4_ThrPos"},
    {"Prop1_LeverPos", "Prop2_LeverPos", "Prop3_LeverPos", "Prop4_LeverPos"},
    {"Mix1_LeverPos", "Mix2_LeverPos", "Mix3_LeverPos", "Mix4_LeverPos"}};
}  // namespace layout_names

// Counts outside 0..4 are taken as their nearest bound; a kind listed twice
// in `order` counts once.
constexpr LeverLayout LayoutFor(const std::array<int, kLeverKinds>& engines,
                                const std::array<LeverKind, kLeverKinds>& order) {
  LeverLayout layout;
  bool done[kLeverKinds] = {};
  for (const LeverKind kind : order) {
    const int k = static_cast<int>(kind);
    if (k < 0 || k >= kLeverKinds || done[k]) continue;
    done[k] = true;
    const int count = engines[k] < 0 ? 0 : engines[k] > kMaxEngines ? kMaxEngines : engines[k];
    if (count == 0) continue;
    const int first = layout.LeverCount;
    LeverAxisEvent& all = layout.Events[layout.EventCount++];
    all.SimEvent = layout_names::kAllEngines[k];
    for (int e = 1; e <= count; ++e) {
      layout.Levers[layout.LeverCount++] = {kind, e, layout_names::kVariables[k][e - 1]};
      all.Levers |= std::uint32_t{1} << (first + e - 1);
      layout.Events[layout.EventCount++] = {layout_names::kEngineEvents[k][e - 1],
                                            std::uint32_t{1} << (first + e - 1)};
    }
  }
  return layout;
}

constexpr LeverLayout LayoutFor(const LeverProfile& profile) {
  return LayoutFor(profile.Engines, profile.Order);
}

}  // namespace kvo
