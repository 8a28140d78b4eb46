// What each build of the gauge must present and take over without a
// profile: the tests' own copy, written out, not read from the gauge.
#pragma once

#include <cstdint>

struct ExpectedVariant {
  const char* module;
  const char* gauge;
  const char* all;
  const char* event[2];
  const char* variable[2];
  std::uint8_t guid[16];  // as it lies in memory
};

inline const ExpectedVariant& Expected() {
  static constexpr ExpectedVariant kTwoLever[] = {
      {"KVOThr", "ThrHijack", "AXIS_THROTTLE_SET", {"AXIS_THROTTLE1_SET", "AXIS_THROTTLE2_SET"},
       {"Eng1_ThrPos", "Eng2_ThrPos"},
       {0x88, 0x12, 0xD7, 0x04, 0xC1, 0x35, 0x3B, 0x4F, 0xB1, 0xC2, 0x77, 0x8C, 0x7D, 0x2B, 0x2D, 0x2D}},
      {"KVOPitch", "PitchHijack", "AXIS_PROPELLER_SET", {"AXIS_PROPELLER1_SET", "AXIS_PROPELLER2_SET"},
       {"Prop1_LeverPos", "Prop2_LeverPos"},
       {0x88, 0x12, 0xD7, 0x04, 0xC1, 0x35, 0x3B, 0x4F, 0xB1, 0xC2, 0x77, 0x8C, 0x7D, 0x2B, 0x2D, 0x2D}},
      // Without a profile the profile-driven gauge takes two throttles.
      {"KVOLevers", "LeverHijack", "AXIS_THROTTLE_SET", {"AXIS_THROTTLE1_SET", "AXIS_THROTTLE2_SET"},
       {"Eng1_ThrPos", "Eng2_ThrPos"},
       {0xD4, 0x91, 0x3E, 0x6B, 0x7F, 0x2A, 0x58, 0x4C, 0x9E, 0x13, 0x5D, 0xA0, 0x84, 0x6F, 0xC2, 0x17}},
  };
#if defined(KVO_VARIANT_THROTTLE)
  return kTwoLever[0];
#elif defined(KVO_VARIANT_PROPELLER)
  return kTwoLever[1];
#else
  return kTwoLever[2];
#endif
}
