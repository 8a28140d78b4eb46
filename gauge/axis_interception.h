// Opens the module's SimBus session at start, takes over the variant's three
// lever-axis events, and records each intercepted value in LeverState.
#pragma once

#include <cstdint>

#include "simbus/simbus_api.h"

namespace kvo {

// Client event ids, mapped in this order to the variant's three axis events.
enum LeverEvent : std::uint32_t { AllEngines = 0, Engine1 = 1, Engine2 = 2 };
inline constexpr std::uint32_t kLeverGroup = 0;
inline constexpr std::uint32_t kLeverGroupPriority = 10000000;
inline constexpr const char* kApplicationName = "KVOGauge";
inline constexpr const char* kConnectedBanner = "\n KVO Gauge Connected...";

// The host's entry points: nothing thrown leaves them. What needs memory
// (the profile, the report lines) is given up when there is none; the
// SimBus steps need none and always run.
void KVO_CALL ModuleStart();
void KVO_CALL ModuleStop();
void KVO_CALL OnSimBusRecord(void* record, std::uint32_t length, void* context);

// What the dispatch procedure makes of a record's size argument.
enum class RecordSizeUse {
  // Our own client (x64) passes each record's true length: a record shorter
  // than the event record really is short, and reading it whole would read
  // past its end, so it is ignored.
  Checked,
  // The simulator's library (x86) hands over buffers that hold whole
  // records, and its size argument is not one a gauge may rely on: an event
  // record is read whatever the size, since ignoring it would lose a lever
  // movement.
  NotUsed,
};
inline constexpr RecordSizeUse kRecordSizeUse = sizeof(void*) == 4 ? RecordSizeUse::NotUsed : RecordSizeUse::Checked;

// OnSimBusRecord's work, with the size used as asked (for the tests of both).
void ReadSimBusRecord(const void* record, std::uint32_t length, RecordSizeUse use) noexcept;

// The session handle as SimBus_Open left it.
SimBusHandle SessionHandle() noexcept;

}  // namespace kvo
