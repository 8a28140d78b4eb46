/*
 * Finds the axis inputs where a calibration's parts begin and tabulates the conversion there.
 * MarksOf places the travel ends, dead zone edges and detent; LeverTable merges them with the axis
 * ends and spaced inputs and takes each per cent from ConvertLever, so the marks choose rows but
 * not values.
 */
#include "tools/kvolevers/lever_table.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace kvolevers {

namespace {

std::int32_t Nearest(double raw) {
  return static_cast<std::int32_t>(std::clamp(std::lround(raw), long{kAxisLow}, long{kAxisHigh}));
}

}  // namespace

LeverMarks MarksOf(const kvo::LeverCalibration& c) {
  LeverMarks marks;
  std::int32_t min = c.Min;
  std::int32_t max = c.Max;
  // A calibrated lever whose Min is not below its Max gets the default travel, and its dead zones
  // and detent are then placed over that.
  if (!c.Calibrated || min >= max) {
    min = -16383;
    max = 16383;
  }
  marks.TravelLow = c.Invert ? max : min;
  marks.TravelHigh = c.Invert ? min : max;
  if (!c.Calibrated) return marks;
  // The input at a per cent of travel, counted from the low end's side.
  const double span = static_cast<double>(max) - min;
  // With Min -10000, Max 10000 and a low dead zone of 5, the edge is -9000, or 9000 when inverted.
  const auto at = [&](double travel) {
    return Nearest(c.Invert ? max - travel * span / 100 : min + travel * span / 100);
  };
  const double low = c.DeadZoneLow;
  const double high = c.DeadZoneHigh;
  if (low > 0) {
    marks.HasDeadZoneLow = true;
    marks.DeadZoneLowEdge = at(low);
  }
  if (high > 0) {
    marks.HasDeadZoneHigh = true;
    marks.DeadZoneHighEdge = at(100 - high);
  }
  // In the same range, dead zones of 5 at both ends and Reverse 20 give 5 + 20 * 90 / 100 = 23 per
  // cent of travel, input -5400.
  if (c.Reverse > 0) {
    marks.HasDetent = true;
    // The detent is Reverse per cent of the travel the dead zones leave.
    marks.Detent = at(low + c.Reverse * (100 - low - high) / 100);
  }
  return marks;
}

std::vector<TableRow> LeverTable(const kvo::LeverCalibration& c, int points) {
  std::map<std::int32_t, std::string> where;
  const auto mark = [&](std::int32_t raw, const std::string& label) {
    // This lookup creates the row, so a spaced point appears even though its label is empty.
    std::string& text = where[raw];
    if (label.empty()) return;
    if (!text.empty()) text += ", ";
    text += label;
  };
  mark(kAxisLow, "axis low end");
  mark(kAxisHigh, "axis high end");
  const LeverMarks marks = MarksOf(c);
  const bool calibrated = c.Calibrated;
  mark(std::min(marks.TravelLow, marks.TravelHigh), calibrated ? "Min" : "Min (default)");
  mark(std::max(marks.TravelLow, marks.TravelHigh), calibrated ? "Max" : "Max (default)");
  if (marks.HasDeadZoneLow) mark(marks.DeadZoneLowEdge, "low dead zone's edge");
  if (marks.HasDeadZoneHigh) mark(marks.DeadZoneHighEdge, "high dead zone's edge");
  if (marks.HasDetent) mark(marks.Detent, "detent");
  // Spread over the simulator's own range, -16383 to 16383, so that the
  // middle point is 0.
  for (int i = 1; i <= points; ++i) mark(Nearest(-16383 + 32766.0 * i / (points + 1)), "");
  std::vector<TableRow> rows;
  for (const auto& [raw, label] : where) rows.push_back({raw, kvo::ConvertLever(raw, c), label});
  return rows;
}

}  // namespace kvolevers
