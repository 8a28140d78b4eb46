// The gauge callback: declares the gauge's lever variables when the panel
// initialises the gauge and publishes pending lever values, in per cent of
// travel, on every panel update; a changed profile republishes every lever
// with its new calibration.
#pragma once

#include <cstdint>

#include "gauge/host_records.h"
#include "gauge/lever_profile.h"

namespace kvo {

void KVO_CALL OnPanelService(GaugeHeader* header, std::uint32_t code, std::uintptr_t extra);

// Drops the values kept for republishing and tracing, when the slots change
// meaning.
void ForgetPublishedLevers() noexcept;

// With [Debug] Trace=1, the least time between two sets of trace lines.
inline constexpr unsigned kTraceIntervalMs = 250;

}  // namespace kvo
