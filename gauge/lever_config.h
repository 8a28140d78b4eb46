// The levers the running gauge has taken over and how each is converted:
// fixed for the two-lever variants; for the profile-driven gauge read from
// its profile at start and re-read while flying when the file changes. The
// layout changes only at start (the dispatch handler reads it without a
// lock); calibration lives on the panel's thread alone.
#pragma once

#include "gauge/lever_layout.h"
#include "gauge/lever_profile.h"

namespace kvo {

// Until the first start: the variant's own levers, not calibrated.
const LeverLayout& ActiveLayout() noexcept;
const LeverCalibration& CalibrationOf(int slot) noexcept;

// ModuleStart's first step after its version line, before the session
// opens: the profile, if the variant has one, and what it found. True when
// the layout differs from the one before.
bool LoadLeverConfig();

// [Debug] Trace of the profile as last applied.
bool TraceLevers() noexcept;

// From the panel callback: looks at the profile's time stamp at most once a
// second and, when it changed, applies the new calibration to the levers the
// gauge holds. True when it applied one.
bool PollLeverConfig();

// The profile's path and the interval between looks, for the tests.
inline constexpr unsigned kProfileCheckMs = 1000;
inline constexpr unsigned kProfileByteLimit = 1u << 20;

}  // namespace kvo
