// The x86 gauges as the integration tests know them, spelled out here
// rather than taken from the gauge's own headers.
#pragma once

#include <ostream>
#include <string>

struct GaugeUnderTest {
  const char* dll;
  const char* gaugeName;
  const char* events[3];
  const char* variables[2];
  unsigned char guid[16];  // as it lies in the header
};

inline const GaugeUnderTest kGaugesUnderTest[] = {
    {"KVOThr.dll", "ThrHijack", {"AXIS_THROTTLE_SET", "AXIS_THROTTLE1_SET", "AXIS_THROTTLE2_SET"},
     {"Eng1_ThrPos", "Eng2_ThrPos"},
     {0x88, 0x12, 0xD7, 0x04, 0xC1, 0x35, 0x3B, 0x4F, 0xB1, 0xC2, 0x77, 0x8C, 0x7D, 0x2B, 0x2D, 0x2D}},
    {"KVOPitch.dll", "PitchHijack", {"AXIS_PROPELLER_SET", "AXIS_PROPELLER1_SET", "AXIS_PROPELLER2_SET"},
     {"Prop1_LeverPos", "Prop2_LeverPos"},
     {0x88, 0x12, 0xD7, 0x04, 0xC1, 0x35, 0x3B, 0x4F, 0xB1, 0xC2, 0x77, 0x8C, 0x7D, 0x2B, 0x2D, 0x2D}},
    // With no profile beside it, the profile-driven gauge takes two throttles.
    {"KVOLevers.dll", "LeverHijack", {"AXIS_THROTTLE_SET", "AXIS_THROTTLE1_SET", "AXIS_THROTTLE2_SET"},
     {"Eng1_ThrPos", "Eng2_ThrPos"},
     {0xD4, 0x91, 0x3E, 0x6B, 0x7F, 0x2A, 0x58, 0x4C, 0x9E, 0x13, 0x5D, 0xA0, 0x84, 0x6F, 0xC2, 0x17}},
};

inline std::ostream& operator<<(std::ostream& os, const GaugeUnderTest& g) { return os << g.dll; }

inline std::string GaugeTestName(const GaugeUnderTest& g) {
  std::string n = g.dll;
  return n.substr(0, n.find('.'));
}
