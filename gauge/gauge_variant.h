// The build-time constants that tell the two gauge variants apart. Each
// library is compiled with exactly one of KVO_VARIANT_THROTTLE or
// KVO_VARIANT_PROPELLER; nothing else in the gauge differs between them.
#pragma once

namespace kvo {

struct GaugeVariant {
  const char* ModuleName;
  const char* GaugeName;
  const char* AxisEventAll;
  const char* AxisEventEngine1;
  const char* AxisEventEngine2;
  const char* Variable1;
  const char* Variable2;
};

inline constexpr GaugeVariant kThrottleVariant{
    "KVOThr",           "ThrHijack",          "AXIS_THROTTLE_SET", "AXIS_THROTTLE1_SET",
    "AXIS_THROTTLE2_SET", "Eng1_ThrPos",      "Eng2_ThrPos"};

inline constexpr GaugeVariant kPropellerVariant{
    "KVOPitch",          "PitchHijack",        "AXIS_PROPELLER_SET", "AXIS_PROPELLER1_SET",
    "AXIS_PROPELLER2_SET", "Prop1_LeverPos",   "Prop2_LeverPos"};

#if defined(KVO_VARIANT_THROTTLE) && !defined(KVO_VARIANT_PROPELLER)
inline constexpr const GaugeVariant& kGaugeVariant = kThrottleVariant;
#elif defined(KVO_VARIANT_PROPELLER) && !defined(KVO_VARIANT_THROTTLE)
inline constexpr const GaugeVariant& kGaugeVariant = kPropellerVariant;
#endif

}  // namespace kvo
