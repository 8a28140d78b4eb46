// The lever script both clients run against the simulator stand-in: open,
// map the three throttle axis events, add them maskable to group 0, give the
// group the masking priority, then dispatch until the Open reply and the
// pilot's moves are in, and close. The same source is built for the Linux
// client (in the cross-platform test itself) and for the x64 Windows client
// (cross_lever_client.exe under Wine), so that the stand-in's recordings of
// the two can be compared byte for byte.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "simbus/simbus_api.h"

namespace cross {

inline constexpr const char* kApplicationName = "KVOCross";
inline constexpr const char* kSimEvents[3] = {"AXIS_THROTTLE_SET", "AXIS_THROTTLE1_SET", "AXIS_THROTTLE2_SET"};
inline constexpr std::uint32_t kGroup = 0;
inline constexpr std::uint32_t kMaskingPriority = 10000000;

struct LeverEvent {
  std::uint32_t group = 0;
  std::uint32_t client_event = 0;
  std::int32_t data = 0;
  bool operator==(const LeverEvent&) const = default;
};

struct ScriptOutcome {
  SimBusResult open = -1;
  SimBusResult requests[7] = {-1, -1, -1, -1, -1, -1, -1};  // three maps, three adds, the priority
  bool open_reply = false;
  std::vector<LeverEvent> events;
  SimBusResult dispatch = 0;  // the last dispatch's answer
  SimBusResult close = -1;
};

// One line per result, the same on both platforms.
inline std::string Describe(const ScriptOutcome& o) {
  std::string text = "open " + std::to_string(o.open) + "\nrequests";
  for (SimBusResult r : o.requests) text += " " + std::to_string(r);
  text += std::string("\nreply ") + (o.open_reply ? "yes" : "no") + "\n";
  for (const LeverEvent& e : o.events)
    text += "event group=" + std::to_string(e.group) + " event=" + std::to_string(e.client_event) +
            " data=" + std::to_string(e.data) + "\n";
  text += "dispatch " + std::to_string(o.dispatch) + "\nclose " + std::to_string(o.close) + "\n";
  return text;
}

namespace detail {
inline std::uint32_t Word(const std::uint8_t* p, std::size_t at) {
  std::uint32_t w;
  std::memcpy(&w, p + at, sizeof w);
  return w;
}
inline void KVO_CALL Collect(void* record, std::uint32_t length, void* context) {
  auto* o = static_cast<ScriptOutcome*>(context);
  const auto* p = static_cast<const std::uint8_t*>(record);
  if (length < 12) return;
  const std::uint32_t kind = Word(p, 8);
  if (kind == 2 && length == 308) o->open_reply = true;
  if (kind == 4 && length >= 24)
    o->events.push_back({Word(p, 12), Word(p, 16), static_cast<std::int32_t>(Word(p, 20))});
}
}  // namespace detail

// Runs the script; `events` is how many of the pilot's moves to wait for,
// within `bound` overall.
inline ScriptOutcome RunLeverScript(std::size_t events, std::chrono::milliseconds bound) {
  ScriptOutcome o;
  SimBusHandle h = nullptr;
  o.open = SimBus_Open(&h, kApplicationName, nullptr, 0, nullptr, 0);
  if (o.open != kSimBusOk) return o;
  for (std::uint32_t i = 0; i < 3; ++i) o.requests[i] = SimBus_MapClientEventToSimEvent(h, i, kSimEvents[i]);
  for (std::uint32_t i = 0; i < 3; ++i) o.requests[3 + i] = SimBus_AddClientEventToNotificationGroup(h, kGroup, i, 1);
  o.requests[6] = SimBus_SetNotificationGroupPriority(h, kGroup, kMaskingPriority);
  const auto end = std::chrono::steady_clock::now() + bound;
  for (;;) {
    o.dispatch = SimBus_CallDispatch(h, &detail::Collect, &o);
    if (o.dispatch != kSimBusOk || (o.open_reply && o.events.size() >= events)) break;
    if (std::chrono::steady_clock::now() > end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  o.close = SimBus_Close(h);
  return o;
}

}  // namespace cross
