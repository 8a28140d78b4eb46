// The two x86 gauges as the integration tests know them, spelled out here
// rather than taken from the gauge's own headers.
#pragma once

#include <ostream>
#include <string>

struct GaugeUnderTest {
  const char* dll;
  const char* gaugeName;
  const char* events[3];
  const char* variables[2];
};

inline const GaugeUnderTest kGaugesUnderTest[] = {
    {"KVOThr.dll", "ThrHijack", {"AXIS_THROTTLE_SET", "AXIS_THROTTLE1_SET", "AXIS_THROTTLE2_SET"},
     {"Eng1_ThrPos", "Eng2_ThrPos"}},
    {"KVOPitch.dll", "PitchHijack", {"AXIS_PROPELLER_SET", "AXIS_PROPELLER1_SET", "AXIS_PROPELLER2_SET"},
     {"Prop1_LeverPos", "Prop2_LeverPos"}},
};

inline std::ostream& operator<<(std::ostream& os, const GaugeUnderTest& g) { return os << g.dll; }

inline std::string GaugeTestName(const GaugeUnderTest& g) {
  std::string n = g.dll;
  return n.substr(0, n.find('.'));
}
