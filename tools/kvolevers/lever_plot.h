// The profile drawn: one chart per lever kind the profile holds, each of its
// levers a curve of per cent (y, -100 to 100) over axis input (x, -16384 to
// 16383), its dead zones and reverse range shaded, its detent marked, and a
// legend with each lever's name. SVG, which any browser shows.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "gauge/lever_profile.h"

namespace kvolevers {

// Where things are drawn, in the SVG's pixels (one user unit is one pixel).
struct PlotGeometry {
  static constexpr int kWidth = 960;
  static constexpr int kChartHeight = 380;
  static constexpr double kLeft = 80;     // the plot area's left edge in each chart
  static constexpr double kPlotWidth = 640;
  static constexpr double kTopInChart = 40;
  static constexpr double kPlotHeight = 290;

  std::vector<kvo::LeverKind> Charts;  // one per kind held, in the profile's order

  int Height() const { return static_cast<int>(Charts.size()) * kChartHeight + 10; }
  double X(double raw) const;
  double Y(int chart, double percent) const;
  // The chart of a kind; -1 when the profile holds none of it.
  int ChartOf(kvo::LeverKind kind) const;
};

PlotGeometry GeometryOf(const kvo::LeverProfile& profile);

// The colour of the n-th lever of a chart, as "#rrggbb".
inline constexpr std::array<const char*, 4> kLeverColours{"#1f5fbf", "#d0201c", "#1e9e3a", "#8a3fc0"};
// The shading, drawn at kShadeOpacity over the white background.
inline constexpr const char* kDeadZoneShade = "#5a5a5a";
inline constexpr const char* kReverseShade = "#f08c00";
inline constexpr double kShadeOpacity = 0.3;

std::string PlotSvg(const kvo::LeverProfile& profile, const std::string& title);

}  // namespace kvolevers
