// The build-time constants that tell the gauge variants apart. Each library
// is compiled with exactly one of KVO_VARIANT_THROTTLE, KVO_VARIANT_PROPELLER
// or KVO_VARIANT_LEVERS; nothing else in the gauge differs between them. The
// two-lever variants are the profile-driven gauge with a profile fixed at
// build time; KVOLevers reads its own, and without one takes two throttles.
#pragma once

#include <array>

#include "gauge/host_records.h"
#include "gauge/lever_profile.h"

namespace kvo {

struct GaugeVariant {
  const char* ModuleName;
  const char* GaugeName;
  std::array<int, kLeverKinds> Engines;  // per kind, until a profile says otherwise
  const wchar_t* ProfileFile;            // beside the DLL; null: no profile is read
  GaugeGuid Guid;
};

inline constexpr GaugeGuid kTwoLeverGaugeGuid{
    0x04D71288, 0x35C1, 0x4F3B, {0xB1, 0xC2, 0x77, 0x8C, 0x7D, 0x2B, 0x2D, 0x2D}};

inline constexpr GaugeVariant kThrottleVariant{"KVOThr", "ThrHijack", {2, 0, 0}, nullptr, kTwoLeverGaugeGuid};
inline constexpr GaugeVariant kPropellerVariant{"KVOPitch", "PitchHijack", {0, 2, 0}, nullptr,
                                                kTwoLeverGaugeGuid};
inline constexpr GaugeVariant kLeversVariant{
    "KVOLevers", "LeverHijack", {2, 0, 0}, L"KVOLevers.ini",
    {0x6B3E91D4, 0x2A7F, 0x4C58, {0x9E, 0x13, 0x5D, 0xA0, 0x84, 0x6F, 0xC2, 0x17}}};

#if defined(KVO_VARIANT_THROTTLE) && !defined(KVO_VARIANT_PROPELLER) && !defined(KVO_VARIANT_LEVERS)
inline constexpr const GaugeVariant& kGaugeVariant = kThrottleVariant;
#elif defined(KVO_VARIANT_PROPELLER) && !defined(KVO_VARIANT_THROTTLE) && !defined(KVO_VARIANT_LEVERS)
inline constexpr const GaugeVariant& kGaugeVariant = kPropellerVariant;
#elif defined(KVO_VARIANT_LEVERS) && !defined(KVO_VARIANT_THROTTLE) && !defined(KVO_VARIANT_PROPELLER)
inline constexpr const GaugeVariant& kGaugeVariant = kLeversVariant;
#endif

}  // namespace kvo
