/*
 * Builds an SVG picture of a profile as one string. GeometryOf decides which lever kinds get a
 * chart, and its X and Y turn axis inputs and per cents into pixels for everything drawn inside a
 * plot area. PlotSvg then goes chart by chart: shading, grid, frame, curves, legend, in that
 * order, because later SVG elements cover earlier ones. The curves come from ConvertLever, while
 * shades and detent marks come from MarksOf, so the picture sets the conversion's results against
 * the calibration's own limits.
 */
#include "tools/kvolevers/lever_plot.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include "tools/kvolevers/lever_table.h"
#include "tools/kvolevers/profile_check.h"

namespace kvolevers {

double PlotGeometry::X(double raw) const {
  // Input -16384 lands at x 80, 0 at about 400.01 and 16383 at 720.
  return kLeft + (raw - kAxisLow) * kPlotWidth / (static_cast<double>(kAxisHigh) - kAxisLow);
}

double PlotGeometry::Y(int chart, double percent) const {
  // SVG's y grows downwards, hence 100 - percent: in chart 0, 100 per cent is y 40, 0 is 185 and
  // -100 is 330. Chart 1 adds 380 to each.
  return chart * kChartHeight + kTopInChart + (100 - percent) * kPlotHeight / 200;
}

int PlotGeometry::ChartOf(kvo::LeverKind kind) const {
  for (std::size_t i = 0; i < Charts.size(); ++i)
    if (Charts[i] == kind) return static_cast<int>(i);
  return -1;
}

// A kind's position in Charts is the chart number Y takes, so kinds without engines are left out
// here and leave no gap in the picture.
PlotGeometry GeometryOf(const kvo::LeverProfile& profile) {
  PlotGeometry geometry;
  for (const kvo::LeverKind kind : profile.Order)
    if (profile.Engines[static_cast<int>(kind)] > 0) geometry.Charts.push_back(kind);
  return geometry;
}

namespace {

std::string Num(double v) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.2f", v);
  return buffer;
}

// Names and paths go into the picture as text; markup in them stays text.
std::string Escaped(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      // Without the cast, bytes of UTF-8 text from 0x80 up would be negative where char is signed
      // and would turn into question marks. Control characters are replaced because XML 1.0 does
      // not allow most of them.
      default: out += (static_cast<unsigned char>(c) < 0x20) ? '?' : c;
    }
  }
  return out;
}

std::string Band(const PlotGeometry& g, int chart, std::int32_t a, std::int32_t b, const char* colour) {
  // On an inverted lever the low end is the larger input, so the ends are sorted first; a rect
  // with a negative width is not valid SVG.
  const double x0 = g.X(std::min(a, b));
  const double x1 = g.X(std::max(a, b));
  return "<rect x=\"" + Num(x0) + "\" y=\"" + Num(g.Y(chart, 100)) + "\" width=\"" + Num(x1 - x0) +
         "\" height=\"" + Num(PlotGeometry::kPlotHeight) + "\" fill=\"" + colour + "\" fill-opacity=\"" +
         Num(kShadeOpacity) + "\"/>\n";
}

// Escapes the text itself, so callers pass it raw; text escaped beforehand would show its
// entities.
std::string Text(double x, double y, const std::string& text, const char* anchor = "start", int size = 13) {
  return "<text x=\"" + Num(x) + "\" y=\"" + Num(y) + "\" font-size=\"" + std::to_string(size) +
         "\" text-anchor=\"" + anchor + "\">" + Escaped(text) + "</text>\n";
}

std::string Line(double x0, double y0, double x1, double y1, const char* colour, double width,
                 const char* extra = "") {
  return "<line x1=\"" + Num(x0) + "\" y1=\"" + Num(y0) + "\" x2=\"" + Num(x1) + "\" y2=\"" + Num(y1) +
         "\" stroke=\"" + colour + "\" stroke-width=\"" + Num(width) + "\"" + extra + "/>\n";
}

// Inputs at every pixel column and at each mark and its neighbours, so the
// corners of the dead zones and the detent are drawn where they are.
std::vector<std::int32_t> Samples(const PlotGeometry& g, const LeverMarks& m) {
  // A set keeps the inputs ascending and free of repeats, so the polyline runs from left to right.
  // The pixel columns are about 51 inputs apart (32767 / 640), which is why they alone would miss
  // most corners.
  std::set<std::int32_t> raws;
  const double span = static_cast<double>(kAxisHigh) - kAxisLow;
  for (int px = 0; px <= static_cast<int>(PlotGeometry::kPlotWidth); ++px)
    raws.insert(static_cast<std::int32_t>(kAxisLow + span * px / PlotGeometry::kPlotWidth));
  (void)g;
  std::vector<std::int32_t> marks{m.TravelLow, m.TravelHigh};
  if (m.HasDeadZoneLow) marks.push_back(m.DeadZoneLowEdge);
  if (m.HasDeadZoneHigh) marks.push_back(m.DeadZoneHighEdge);
  if (m.HasDetent) marks.push_back(m.Detent);
  // The neighbours let a jump at a mark show as a steep step instead of a slope across a whole
  // column. The clamp keeps them on the axis when a mark lies at its end.
  for (const std::int32_t raw : marks)
    for (int d = -1; d <= 1; ++d) raws.insert(std::clamp(raw + d, kAxisLow, kAxisHigh));
  return {raws.begin(), raws.end()};
}

const char* KindTitle(kvo::LeverKind kind) {
  switch (kind) {
    case kvo::LeverKind::Throttle: return "Throttles";
    case kvo::LeverKind::Propeller: return "Propellers";
    case kvo::LeverKind::Mixture: return "Mixtures";
  }
  return "Levers";
}

}  // namespace

std::string PlotSvg(const kvo::LeverProfile& profile, const std::string& title) {
  const PlotGeometry g = GeometryOf(profile);
  const std::vector<Lever> levers = LeversOf(profile);
  std::string svg = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  // Without charts Height() is 10, too little for the message at y 35, hence the floor of 60. Size
  // and viewBox must agree for one user unit to stay one pixel.
  svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(PlotGeometry::kWidth) +
         "\" height=\"" + std::to_string(std::max(g.Height(), 60)) + "\" viewBox=\"0 0 " +
         std::to_string(PlotGeometry::kWidth) + " " + std::to_string(std::max(g.Height(), 60)) +
         "\" font-family=\"sans-serif\">\n";
  svg += "<rect x=\"0\" y=\"0\" width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
  if (g.Charts.empty()) svg += Text(20, 35, title + ": the profile holds no levers");
  const double left = PlotGeometry::kLeft;
  const double right = left + PlotGeometry::kPlotWidth;
  for (std::size_t chart = 0; chart < g.Charts.size(); ++chart) {
    const int c = static_cast<int>(chart);
    const kvo::LeverKind kind = g.Charts[chart];
    // Points into levers, which is const and outlives the loop.
    std::vector<const Lever*> own;
    for (const Lever& lever : levers)
      if (lever.Kind == kind) own.push_back(&lever);
    svg += "<g id=\"" + std::string(kvo::LeverKindName(kind)) + "\">\n";
    svg += Text(left, c * PlotGeometry::kChartHeight + 24, std::string(KindTitle(kind)) + " of " + title, "start", 15);
    // Shading first, then the grid and frame, then the curves on top.
    for (const Lever* lever : own) {
      const LeverMarks m = MarksOf(lever->Calibration);
      if (m.HasDeadZoneLow) svg += Band(g, c, m.TravelLow, m.DeadZoneLowEdge, kDeadZoneShade);
      if (m.HasDeadZoneHigh) svg += Band(g, c, m.DeadZoneHighEdge, m.TravelHigh, kDeadZoneShade);
      // The reverse range starts where the low dead zone ends, so one lever's two shades do not
      // overlap.
      if (m.HasDetent) svg += Band(g, c, m.HasDeadZoneLow ? m.DeadZoneLowEdge : m.TravelLow, m.Detent, kReverseShade);
    }
    for (const int v : {-100, -50, 0, 50, 100}) {
      svg += Line(left, g.Y(c, v), right, g.Y(c, v), v == 0 ? "#b0b0b0" : "#e6e6e6", 1);
      svg += Text(left - 8, g.Y(c, v) + 4, std::to_string(v), "end", 12);
    }
    for (const int raw : {-16384, -8192, 0, 8192, 16383}) {
      svg += Line(g.X(raw), g.Y(c, 100), g.X(raw), g.Y(c, -100), raw == 0 ? "#b0b0b0" : "#e6e6e6", 1);
      svg += Text(g.X(raw), g.Y(c, -100) + 18, std::to_string(raw), "middle", 12);
    }
    svg += "<rect x=\"" + Num(left) + "\" y=\"" + Num(g.Y(c, 100)) + "\" width=\"" + Num(PlotGeometry::kPlotWidth) +
           "\" height=\"" + Num(PlotGeometry::kPlotHeight) + "\" fill=\"none\" stroke=\"#404040\"/>\n";
    svg += Text((left + right) / 2, g.Y(c, -100) + 36, "axis input", "middle", 12);
    // The rotation's pivot is the text's own position, so the label turns on the spot and stays
    // centred on the zero line.
    svg += "<text x=\"20\" y=\"" + Num(g.Y(c, 0)) + "\" font-size=\"12\" text-anchor=\"middle\" transform=\"rotate(-90 20 " +
           Num(g.Y(c, 0)) + ")\">per cent</text>\n";
    for (std::size_t n = 0; n < own.size(); ++n) {
      const Lever& lever = *own[n];
      // The count restarts in each chart, and a fifth lever would take the first colour again.
      const char* colour = kLeverColours[n % kLeverColours.size()];
      const LeverMarks m = MarksOf(lever.Calibration);
      svg += "<polyline fill=\"none\" stroke=\"" + std::string(colour) + "\" stroke-width=\"2\" points=\"";
      for (const std::int32_t raw : Samples(g, m)) {
        // Held to the chart's scale, so that a larger result runs along the frame instead of into
        // the next chart.
        const double y = std::clamp(kvo::ConvertLever(raw, lever.Calibration), -100.0, 100.0);
        svg += Num(g.X(raw)) + "," + Num(g.Y(c, y)) + " ";
      }
      svg += "\"/>\n";
      // The mark sits on the zero line, whatever value the curve has at that input.
      if (m.HasDetent) {
        svg += Line(g.X(m.Detent), g.Y(c, 0) - 9, g.X(m.Detent), g.Y(c, 0) + 9, colour, 2);
        svg += "<circle cx=\"" + Num(g.X(m.Detent)) + "\" cy=\"" + Num(g.Y(c, 0)) + "\" r=\"4\" fill=\"" + colour +
               "\"/>\n";
      }
      // The legend, right of the chart.
      const double ly = g.Y(c, 100) + 14 + 20 * static_cast<double>(n);
      // Rows are 20 pixels apart, counted from the top of the plot area.
      svg += Line(right + 16, ly - 4, right + 40, ly - 4, colour, 3);
      svg += Text(right + 46, ly, lever.Name + " (" + lever.Variable + ")");
    }
    // The key to the shades and the detent follows the last lever's row: two levers in chart 0 put
    // it at 40 + 14 + 40 + 12 = 106. It is drawn in each chart, whether or not its levers have
    // those parts.
    const double ky = g.Y(c, 100) + 14 + 20 * static_cast<double>(own.size()) + 12;
    svg += "<rect x=\"" + Num(right + 16) + "\" y=\"" + Num(ky - 10) + "\" width=\"24\" height=\"12\" fill=\"" +
           kDeadZoneShade + "\" fill-opacity=\"" + Num(kShadeOpacity) + "\"/>\n";
    svg += Text(right + 46, ky, "dead zone");
    svg += "<rect x=\"" + Num(right + 16) + "\" y=\"" + Num(ky + 10) + "\" width=\"24\" height=\"12\" fill=\"" +
           kReverseShade + "\" fill-opacity=\"" + Num(kShadeOpacity) + "\"/>\n";
    svg += Text(right + 46, ky + 20, "reverse range");
    svg += "<circle cx=\"" + Num(right + 28) + "\" cy=\"" + Num(ky + 36) + "\" r=\"4\" fill=\"#404040\"/>\n";
    svg += Text(right + 46, ky + 40, "detent");
    svg += "</g>\n";
  }
  svg += "</svg>\n";
  return svg;
}

}  // namespace kvolevers
