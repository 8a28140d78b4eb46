// The table of one lever's conversion: axis input against per cent at the
// places a calibration is about (the axis' ends, Min, Max, the dead zones'
// edges, the detent) and at evenly spaced inputs between the ends.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "gauge/lever_profile.h"

namespace kvolevers {

inline constexpr std::int32_t kAxisLow = -16384;
inline constexpr std::int32_t kAxisHigh = 16383;

struct TableRow {
  std::int32_t Axis = 0;
  double Percent = 0;  // ConvertLever's result, to the last bit
  std::string Where;   // "Min", "detent", "" for a spaced point
};

// The inputs where the calibration's parts begin and end, each the whole
// number nearest to it; none for parts the calibration does not have.
struct LeverMarks {
  std::int32_t TravelLow = 0;   // the input that gives the low end (Min, or Max when inverted)
  std::int32_t TravelHigh = 0;  // the input that gives the high end
  bool HasDeadZoneLow = false;
  std::int32_t DeadZoneLowEdge = 0;
  bool HasDeadZoneHigh = false;
  std::int32_t DeadZoneHighEdge = 0;
  bool HasDetent = false;
  std::int32_t Detent = 0;
};
LeverMarks MarksOf(const kvo::LeverCalibration& calibration);

// Sorted by input, each input once (its labels joined).
std::vector<TableRow> LeverTable(const kvo::LeverCalibration& calibration, int points);

}  // namespace kvolevers
