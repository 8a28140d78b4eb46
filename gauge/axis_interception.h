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

void KVO_CALL ModuleStart();
void KVO_CALL ModuleStop();
void KVO_CALL OnSimBusRecord(void* record, std::uint32_t length, void* context);

// The session handle as SimBus_Open left it.
SimBusHandle SessionHandle() noexcept;

}  // namespace kvo
