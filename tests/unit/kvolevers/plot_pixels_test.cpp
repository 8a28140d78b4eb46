// The plot as a person sees it: kvolevers writes the SVG, a real renderer
// (rsvg-convert) draws it, and the pixels must show each curve where
// ConvertLever puts it and each shaded zone where the profile puts it.
#include <gtest/gtest.h>
#include <png.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tools/kvolevers/kvolevers_cli.h"
#include "tools/kvolevers/lever_plot.h"
#include "tools/kvolevers/lever_table.h"
#include "tools/kvolevers/profile_check.h"

extern char** environ;

namespace {

struct Rgb {
  int r, g, b;
};

struct Image {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> rgba;
  Rgb At(int x, int y) const {
    const unsigned char* p = &rgba[(static_cast<std::size_t>(y) * width + x) * 4];
    return {p[0], p[1], p[2]};
  }
};

bool ReadPng(const std::string& path, Image& image) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&png, path.c_str())) return false;
  png.format = PNG_FORMAT_RGBA;
  image.width = static_cast<int>(png.width);
  image.height = static_cast<int>(png.height);
  image.rgba.resize(PNG_IMAGE_SIZE(png));
  // Drawn over white: the background rectangle is opaque.
  return png_image_finish_read(&png, nullptr, image.rgba.data(), 0, nullptr) != 0;
}

Rgb FromHex(const char* hex) {
  const long v = std::strtol(hex + 1, nullptr, 16);
  return {static_cast<int>((v >> 16) & 0xFF), static_cast<int>((v >> 8) & 0xFF), static_cast<int>(v & 0xFF)};
}

Rgb OverWhite(const char* hex, double opacity) {
  const Rgb c = FromHex(hex);
  const auto mix = [&](int v) { return static_cast<int>(std::lround(255 * (1 - opacity) + v * opacity)); };
  return {mix(c.r), mix(c.g), mix(c.b)};
}

int Distance(Rgb a, Rgb b) { return std::abs(a.r - b.r) + std::abs(a.g - b.g) + std::abs(a.b - b.b); }

// Whether a pixel of about this colour lies within `radius` of (x, y).
bool Near(const Image& image, double x, double y, Rgb colour, int radius, int tolerance) {
  for (int dy = -radius; dy <= radius; ++dy)
    for (int dx = -radius; dx <= radius; ++dx) {
      const int px = static_cast<int>(std::lround(x)) + dx;
      const int py = static_cast<int>(std::lround(y)) + dy;
      if (px < 0 || py < 0 || px >= image.width || py >= image.height) continue;
      if (Distance(image.At(px, py), colour) <= tolerance) return true;
    }
  return false;
}

int Render(const std::string& svg, const std::string& png) {
  std::vector<std::string> words{"rsvg-convert", "--format", "png", "--output", png, svg};
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  if (posix_spawnp(&child, "rsvg-convert", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Two throttles and a propeller: a reverse range after a low dead zone, a
// lever turned round on a curve, and a high dead zone.
const char* const kProfile =
    "[Levers]\nThrottle=2\nPropeller=1\n"
    "[Throttle1]\nMin=-15000\nMax=15000\nDeadZoneLow=10\nReverse=25\n"
    "[Throttle2]\nInvert=1\nCurve=2\n"
    "[Propeller1]\nDeadZoneHigh=20\n";

class PlotPixels : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream("plot.ini", std::ios::binary | std::ios::trunc) << kProfile;
    std::remove("plot.svg");
    std::remove("plot.png");
    std::string out, err;
    ASSERT_EQ(kvolevers::RunKvolevers({"plot", "plot.ini", "-o", "plot.svg"}, out, err), 0) << err;
    const int rendered = Render("plot.svg", "plot.png");
    ASSERT_NE(rendered, -1) << "rsvg-convert is missing: install librsvg2-bin (scripts/setup does)";
    ASSERT_EQ(rendered, 0);
    ASSERT_TRUE(ReadPng("plot.png", image_));
    file_ = kvolevers::LoadProfile("plot.ini");
    geometry_ = kvolevers::GeometryOf(file_.Parsed.Profile);
    ASSERT_EQ(image_.width, kvolevers::PlotGeometry::kWidth);
    ASSERT_EQ(image_.height, geometry_.Height());
  }

  Image image_;
  kvolevers::ProfileFile file_;
  kvolevers::PlotGeometry geometry_;
};

TEST_F(PlotPixels, EachCurvePassesWhereConvertLeverPutsIt) {
  const std::vector<kvolevers::Lever> levers = kvolevers::LeversOf(file_.Parsed.Profile);
  ASSERT_EQ(levers.size(), 3u);
  const int colourOf[] = {0, 1, 0};  // the n-th lever of its chart
  for (std::size_t i = 0; i < levers.size(); ++i) {
    const int chart = geometry_.ChartOf(levers[i].Kind);
    const Rgb colour = FromHex(kvolevers::kLeverColours[colourOf[i]]);
    for (const std::int32_t raw : {-14000, -11000, -6000, 2000, 7000, 11000, 15500}) {
      const double percent = kvo::ConvertLever(raw, levers[i].Calibration);
      EXPECT_TRUE(Near(image_, geometry_.X(raw), geometry_.Y(chart, percent), colour, 2, 90))
          << levers[i].Name << " at " << raw << " (" << percent << " per cent)";
      // And not somewhere else on that column: 20 per cent off is empty of it.
      for (const double off : {-20.0, 20.0}) {
        if (percent + off < -100 || percent + off > 100) continue;
        EXPECT_FALSE(Near(image_, geometry_.X(raw), geometry_.Y(chart, percent + off), colour, 1, 90))
            << levers[i].Name << " at " << raw << " also at " << percent + off;
      }
    }
  }
}

TEST_F(PlotPixels, TheShadedZonesStandWhereTheProfilePutsThem) {
  const Rgb white{255, 255, 255};
  const Rgb deadZone = OverWhite(kvolevers::kDeadZoneShade, kvolevers::kShadeOpacity);
  const Rgb reverse = OverWhite(kvolevers::kReverseShade, kvolevers::kShadeOpacity);
  (void)deadZone;
  const Rgb grey = OverWhite(kvolevers::kDeadZoneShade, kvolevers::kShadeOpacity);
  const int throttles = geometry_.ChartOf(kvo::LeverKind::Throttle);
  const int propellers = geometry_.ChartOf(kvo::LeverKind::Propeller);
  // Throttle1: Min -15000, its low dead zone to 10 per cent of its travel
  // (-12000), the reverse range from there to the detent at 25 per cent of
  // the rest (-12000 + 0.25 * 27000 = -5250); the propeller's high dead zone
  // the top fifth of -16383..16383 (from 9830).
  const kvolevers::LeverMarks t1 = kvolevers::MarksOf(file_.Parsed.Profile.Of(kvo::LeverKind::Throttle, 1));
  EXPECT_EQ(t1.DeadZoneLowEdge, -12000);
  EXPECT_EQ(t1.Detent, -5250);
  struct Probe {
    int chart;
    double raw;
    double percent;  // a height no curve passes there
    Rgb expected;
    const char* what;
  };
  const Probe probes[] = {
      {throttles, -13500, -60, grey, "inside the low dead zone"},
      {throttles, -15400, -60, white, "below Min, outside it"},
      {throttles, -11200, -60, reverse, "inside the reverse range, just past the dead zone"},
      {throttles, -6000, -60, reverse, "inside the reverse range, just below the detent"},
      {throttles, -4500, -60, white, "just above the detent"},
      {propellers, 13000, 30, grey, "inside the propeller's high dead zone"},
      {propellers, 9000, 30, white, "just below it"},
  };
  for (const Probe& p : probes) {
    const Rgb seen = image_.At(static_cast<int>(geometry_.X(p.raw)), static_cast<int>(geometry_.Y(p.chart, p.percent)));
    EXPECT_LE(Distance(seen, p.expected), 12)
        << p.what << ": " << seen.r << "," << seen.g << "," << seen.b << " instead of " << p.expected.r << ","
        << p.expected.g << "," << p.expected.b;
  }
  // The detent's mark sits on the zero line at the detent.
  EXPECT_TRUE(Near(image_, geometry_.X(t1.Detent), geometry_.Y(throttles, 0), FromHex(kvolevers::kLeverColours[0]), 1, 60));
}

}  // namespace
