// ConvertLever: raw axis values to per cent of travel, as exact doubles at
// every edge of every setting, and bit for bit the two-lever gauges'
// conversion where no calibration applies.
#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "gauge/lever_profile.h"

namespace {

using kvo::ConvertLever;
using kvo::LeverCalibration;

// One row of the tables below: a calibration, one raw axis value and the double it must give. The
// text says which edge the row stands on and appears in the failure message.
struct ConversionCase {
  const char* what;
  LeverCalibration calibration;
  std::int32_t raw;
  double percent;
};

// GoogleTest finds this overload by argument-dependent lookup and prints a failing row with it,
// instead of dumping the struct's bytes.
void PrintTo(const ConversionCase& c, std::ostream* os) { *os << c.what << " (raw " << c.raw << ")"; }

// Holds no state: each row runs as a test of its own, so one wrong value does not hide the others.
class ConvertLeverTest : public ::testing::TestWithParam<ConversionCase> {};

// Compares without a tolerance on purpose. A formula that is equal on paper but rounds in another
// order gives a different last digit and fails here.
TEST_P(ConvertLeverTest, IsExactDouble) {
  const ConversionCase& c = GetParam();
  const double got = ConvertLever(c.raw, c.calibration);
  EXPECT_EQ(got, c.percent) << c.what;
  // -0 and +0 compare equal; the ends must not read as "-0" either.
  EXPECT_EQ(std::signbit(got), std::signbit(c.percent)) << c.what;
}

// Calibrated with nothing but the defaults, the range 0..1000, and the
// settings one at a time on that range (the numbers are what a correctly
// rounded double gives for each step as the header states it).
constexpr LeverCalibration kPlain{.Calibrated = true};
// With a range of 1000, ten raw steps are one per cent, so the edges in the rows can be worked out
// by hand: raw 100 is 10.
constexpr LeverCalibration kSpan{.Calibrated = true, .Min = 0, .Max = 1000};
// The low zone ends at raw 100 and the high one starts at 1000 - 200 = 800. The 700 steps between
// are stretched over 0..100: raw 450 gives 350/700 = 50, raw 101 gives 1/7 of a per cent.
constexpr LeverCalibration kDeadZones{.Calibrated = true, .Min = 0, .Max = 1000, .DeadZoneLow = 10, .DeadZoneHigh = 20};
// The lowest 20 per cent of travel is the reverse range, so the detent lies at raw 200. Below it
// 200 steps cover -100..0, half a per cent each; above it 800 steps cover 0..100, an eighth each,
// which is why 199 and 201 differ from zero by different amounts.
constexpr LeverCalibration kReverse{.Calibrated = true, .Min = 0, .Max = 1000, .Reverse = 20};
// The curve is an exponent on travel taken as 0..1: 0.5 squared is 0.25, so raw 500 gives 25. The
// ends 0 and 1 stay where they are with any positive exponent.
constexpr LeverCalibration kSquare{.Calibrated = true, .Min = 0, .Max = 1000, .Curve = 2};
constexpr LeverCalibration kCube{.Calibrated = true, .Min = 0, .Max = 1000, .Curve = 3};
// An exponent below 1 lifts the low part: travel 0.25 becomes 0.5, so raw 250 gives 50.
constexpr LeverCalibration kRoot{.Calibrated = true, .Min = 0, .Max = 1000, .Curve = 0.5};
constexpr LeverCalibration kReverseSquare{.Calibrated = true, .Min = 0, .Max = 1000, .Reverse = 20, .Curve = 2};
constexpr LeverCalibration kInverted{.Calibrated = true, .Invert = true};
constexpr LeverCalibration kInvertedThirds{.Calibrated = true, .Min = 0, .Max = 3, .Invert = true};
// Raw 740 shows the order of the steps. Inverted it is 260 from the low end; less the dead zone of
// 100 that leaves 160 of the 800 live steps, a travel of 0.2, which is just where a reverse range
// of 20 ends: 0.
constexpr LeverCalibration kAll{.Calibrated = true, .Min = 0, .Max = 1000, .DeadZoneLow = 10, .DeadZoneHigh = 10,
                                .Reverse = 20, .Curve = 2, .Invert = true};
// The middle of this range is raw 1000, not 0, so a conversion that took the axis centre as 50
// would fail.
constexpr LeverCalibration kAsymmetric{.Calibrated = true, .Min = -10000, .Max = 12000};

// Rows come in groups around an edge: on it, one step to either side and, for the clamps, the far
// ends of int32. On the default range one step is 100/32766, about 0.00305, which is what the rows
// next to the middle differ from 50 by.
INSTANTIATE_TEST_SUITE_P(
    Edges, ConvertLeverTest,
    ::testing::Values(
        ConversionCase{"defaults: Min is 0", kPlain, -16383, 0.0},
        ConversionCase{"defaults: the middle is 50", kPlain, 0, 50.0},
        ConversionCase{"defaults: Max is 100", kPlain, 16383, 100.0},
        ConversionCase{"defaults: one above the middle", kPlain, 1, 50.003051944088384},
        ConversionCase{"defaults: one below the middle", kPlain, -1, 49.996948055911616},
        ConversionCase{"defaults: below Min is clamped", kPlain, -16384, 0.0},
        ConversionCase{"defaults: far below Min is clamped", kPlain, INT32_MIN, 0.0},
        ConversionCase{"defaults: above Max is clamped", kPlain, 16384, 100.0},
        ConversionCase{"defaults: far above Max is clamped", kPlain, INT32_MAX, 100.0},
        ConversionCase{"asymmetric range: Min", kAsymmetric, -10000, 0.0},
        ConversionCase{"asymmetric range: below Min", kAsymmetric, -10001, 0.0},
        ConversionCase{"asymmetric range: the middle", kAsymmetric, 1000, 50.0},
        ConversionCase{"asymmetric range: Max", kAsymmetric, 12000, 100.0},
        ConversionCase{"asymmetric range: above Max", kAsymmetric, 12001, 100.0},
        ConversionCase{"0..1000: a tenth", kSpan, 100, 10.0},
        ConversionCase{"inverted: Min reads 100", kInverted, -16383, 100.0},
        ConversionCase{"inverted: the middle stays 50", kInverted, 0, 50.0},
        ConversionCase{"inverted: Max reads 0", kInverted, 16383, 0.0},
        ConversionCase{"inverted: above Max reads 0", kInverted, 20000, 0.0},
        // Counted from Max: 200/3 rounded once, where 100 - 100/3 would give ...666.
        ConversionCase{"inverted: counted from Max, rounded once", kInvertedThirds, 1, 66.66666666666667},
        ConversionCase{"dead zones: inside the low one", kDeadZones, 99, 0.0},
        ConversionCase{"dead zones: the low one's edge", kDeadZones, 100, 0.0},
        ConversionCase{"dead zones: just above the low edge", kDeadZones, 101, 0.14285714285714235},
        ConversionCase{"dead zones: the middle between them", kDeadZones, 450, 50.0},
        ConversionCase{"dead zones: just below the high edge", kDeadZones, 799, 99.85714285714288},
        ConversionCase{"dead zones: the high one's edge", kDeadZones, 800, 100.0},
        ConversionCase{"dead zones: inside the high one", kDeadZones, 801, 100.0},
        ConversionCase{"reverse: Min reads -100", kReverse, 0, -100.0},
        ConversionCase{"reverse: below Min reads -100", kReverse, -5, -100.0},
        ConversionCase{"reverse: half the reverse range", kReverse, 100, -50.0},
        ConversionCase{"reverse: just below the detent", kReverse, 199, -0.5000000000000071},
        ConversionCase{"reverse: the detent reads 0", kReverse, 200, 0.0},
        ConversionCase{"reverse: just above the detent", kReverse, 201, 0.12500000000000178},
        ConversionCase{"reverse: half the forward range", kReverse, 600, 50.0},
        ConversionCase{"reverse: Max reads 100", kReverse, 1000, 100.0},
        ConversionCase{"curve 2: travel 0", kSquare, 0, 0.0},
        ConversionCase{"curve 2: travel 0.5", kSquare, 500, 25.0},
        ConversionCase{"curve 2: travel 1", kSquare, 1000, 100.0},
        ConversionCase{"curve 3: travel 0.5", kCube, 500, 12.5},
        ConversionCase{"curve 0.5: travel 0", kRoot, 0, 0.0},
        ConversionCase{"curve 0.5: travel 0.25", kRoot, 250, 50.0},
        ConversionCase{"curve 0.5: travel 0.5", kRoot, 500, 70.71067811865476},
        ConversionCase{"curve 0.5: travel 1", kRoot, 1000, 100.0},
        ConversionCase{"reverse and curve: Min", kReverseSquare, 0, -100.0},
        ConversionCase{"reverse and curve: the reverse range is straight", kReverseSquare, 100, -50.0},
        ConversionCase{"reverse and curve: the detent", kReverseSquare, 200, 0.0},
        ConversionCase{"reverse and curve: half the forward range", kReverseSquare, 600, 25.0},
        ConversionCase{"reverse and curve: Max", kReverseSquare, 1000, 100.0},
        // Inverted first, then the dead zones, then the reverse range: Max
        // is the low end, its dead zone the full reverse.
        ConversionCase{"everything: Max is full reverse", kAll, 1000, -100.0},
        ConversionCase{"everything: the low dead zone's edge", kAll, 900, -100.0},
        ConversionCase{"everything: the detent", kAll, 740, 0.0},
        ConversionCase{"everything: the high dead zone's edge", kAll, 100, 100.0},
        ConversionCase{"everything: Min is 100", kAll, 0, 100.0},
        ConversionCase{"everything: below Min is 100", kAll, -16384, 100.0}));

// Made by hand rather than by the parser: still no division by zero, no
// reading past the ends.
INSTANTIATE_TEST_SUITE_P(
    OutOfRangeSettings, ConvertLeverTest,
    ::testing::Values(
        ConversionCase{"Min equal to Max: the default range", {.Calibrated = true, .Min = 5, .Max = 5}, 0, 50.0},
        ConversionCase{"Min above Max: the default range", {.Calibrated = true, .Min = 9, .Max = -9}, 16383, 100.0},
        ConversionCase{"dead zones past 45 are 45", {.Calibrated = true, .DeadZoneLow = 80, .DeadZoneHigh = 80}, 0, 50.0},
        ConversionCase{"a NaN curve is straight", {.Calibrated = true, .Curve = NAN}, 8191, 74.99847402795581},
        ConversionCase{"reverse past 90 is 90", {.Calibrated = true, .Min = 0, .Max = 1000, .Reverse = 100}, 900, 0.0}));

// The whole axis and far past it, for settings that change the shape: every
// result finite, within its range, and never going back as the lever moves
// the same way (a formula wrong at an edge shows as a jump back).
class ConvertLeverSweep : public ::testing::TestWithParam<LeverCalibration> {};

// Needs no table of expected values: it checks only the bounds and the direction, so it can visit
// every raw value, where the rows above touch chosen points.
TEST_P(ConvertLeverSweep, StaysInRangeAndMovesOneWay) {
  const LeverCalibration& calibration = GetParam();
  // Only a reverse range may give negative results; without one anything below 0 is wrong.
  const double low = calibration.Reverse > 0 ? -100 : 0;
  // Starts at the infinity that any first result passes: a normal lever must rise from below, an
  // inverted one must fall from above.
  double previous = calibration.Invert ? INFINITY : -INFINITY;
  int wrong = 0;
  std::string first;
  const auto check = [&](std::int32_t raw) {
    const double p = ConvertLever(raw, calibration);
    // Equal neighbours are allowed, since the results stand still in dead zones and past the
    // clamped ends.
    const bool ok = std::isfinite(p) && p >= low && p <= 100 && (calibration.Invert ? p <= previous : p >= previous);
    // Failures are counted and only the first is described; an expectation for every raw value
    // could print tens of thousands of messages for one wrong formula.
    if (!ok && wrong++ == 0) first = "raw " + std::to_string(raw) + " gives " + std::to_string(p);
    previous = p;
  };
  // The calls must run in ascending order of raw, because each result is compared with the one
  // before. The two int32 ends also show that taking the distance from Min does not overflow.
  check(INT32_MIN);
  // Goes a little past both ends of the default range, -16383..16383, so the passage into the
  // clamp is covered as well.
  for (std::int32_t raw = -16400; raw <= 16400; ++raw) check(raw);
  check(INT32_MAX);
  EXPECT_EQ(wrong, 0) << "first: " << first;
}

// Extremes that stress the formula: dead zones that leave only a tenth of the travel live,
// fractions with no exact double, a range one raw step wide, the steep and flat exponents 10 and
// 0.1, and a mix of settings with the direction turned round.
INSTANTIATE_TEST_SUITE_P(
    Shapes, ConvertLeverSweep,
    ::testing::Values(kPlain, kInverted, kAsymmetric,
                      LeverCalibration{.Calibrated = true, .DeadZoneLow = 45, .DeadZoneHigh = 45},
                      LeverCalibration{.Calibrated = true, .DeadZoneLow = 0.1, .DeadZoneHigh = 7.3, .Reverse = 12.5},
                      LeverCalibration{.Calibrated = true, .Min = -16384, .Max = 16383, .Reverse = 90, .Curve = 10},
                      LeverCalibration{.Calibrated = true, .Min = -16000, .Max = -15999, .Curve = 0.1},
                      LeverCalibration{.Calibrated = true, .Min = -3000, .Max = 9000, .DeadZoneLow = 3, .Reverse = 30,
                                       .Curve = 1.7, .Invert = true}));

// Stricter than ==, which takes -0 and +0 for equal; here even the sign of a zero must match.
bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Uncalibrated levers, however they came about, convert as the two-lever
// gauges do, bit for bit.
TEST(ConvertLever, UncalibratedIsLeverPercentOverTheWholeAxis) {
  // An empty profile and one that only names two throttles must come to the same thing: two
  // throttle levers, no others and no calibration.
  const kvo::ParsedProfile empty = kvo::ParseLeverProfile("");
  const kvo::ParsedProfile twoThrottles = kvo::ParseLeverProfile("[Levers]\nThrottle=2\n");
  for (const kvo::ParsedProfile* parsed : {&empty, &twoThrottles}) {
    EXPECT_TRUE(parsed->Issues.empty());
    // The counts are in the order of the lever kinds, throttle first and propeller second.
    EXPECT_EQ(parsed->Profile.Engines, (std::array<int, kvo::kLeverKinds>{2, 0, 0}));
    for (const auto& kind : parsed->Profile.Calibration) {
      for (const LeverCalibration& lever : kind) {
        // An assertion, not an expectation: with a calibrated lever the comparison below would
        // mean nothing.
        ASSERT_FALSE(lever.Calibrated);
        // Mismatches are added up over the whole axis and checked once for each lever.
        int wrong = 0;
        for (std::int32_t raw = -16384; raw <= 16383; ++raw)
          wrong += SameBits(ConvertLever(raw, lever), kvo::LeverPercent(raw)) ? 0 : 1;
        // Values outside the axis, where there is no clamp to hide a difference. INT32_MAX - 16383
        // is the largest raw value to which 16383 can still be added in 32 bits; INT32_MAX lies
        // beyond it.
        for (std::int32_t raw : {INT32_MIN, INT32_MIN + 1, -16385, 16384, INT32_MAX - 16383, INT32_MAX})
          wrong += SameBits(ConvertLever(raw, lever), kvo::LeverPercent(raw)) ? 0 : 1;
        EXPECT_EQ(wrong, 0);
      }
    }
  }
  // Settings other than the default do not matter while not calibrated.
  const LeverCalibration ignored{.Calibrated = false, .Min = 0, .Max = 10, .Reverse = 50, .Curve = 3, .Invert = true};
  // Had these settings been used, Invert would have given -100 here. The results also keep the
  // uncalibrated rounding, just under 100 and just under 50, where a calibrated lever gives 100
  // and 50 exactly.
  EXPECT_EQ(ConvertLever(16383, ignored), 99.99999999999999);
  EXPECT_EQ(ConvertLever(0, ignored), 49.99999999999999);
  EXPECT_EQ(ConvertLever(-16383, ignored), 0.0);
  // One step below the axis end gives one step below zero: uncalibrated values are not clamped.
  EXPECT_EQ(ConvertLever(-16384, ignored), -0.0030519440883843008);
}

// The example in README.md, as written there, and the numbers it gives.
TEST(ConvertLever, TheReadmeExample) {
  const kvo::ParsedProfile parsed = kvo::ParseLeverProfile(
      "[Levers]\n"
      "Throttle=2\n"
      "Propeller=2\n"
      "\n"
      "[Throttle]\n"
      "Min=-15000\n"
      "Max=15000\n"
      "DeadZoneLow=5\n"
      "DeadZoneHigh=5\n"
      "Reverse=20\n"
      "\n"
      "[Propeller]\n"
      "Curve=2\n"
      "\n"
      "[Propeller2]\n"
      "Invert=1\n");
  EXPECT_TRUE(parsed.Issues.empty());
  const kvo::LeverProfile& profile = parsed.Profile;
  EXPECT_EQ(profile.Engines, (std::array<int, kvo::kLeverKinds>{2, 2, 0}));
  // Neither throttle has a section of its own, so both must take every setting from [Throttle].
  for (int engine : {1, 2}) {
    const LeverCalibration& throttle = profile.Of(kvo::LeverKind::Throttle, engine);
    EXPECT_EQ(ConvertLever(-16383, throttle), -100.0);
    EXPECT_EQ(ConvertLever(-15000, throttle), -100.0);
    // The dead zones take 1500 raw at each end and leave -13500..13500. -12000 is 1500 of those
    // 27000 steps, a travel of 0.0556; that is 0.278 of the reverse range of 0.2, so -100 has come
    // up to -72.2.
    EXPECT_EQ(ConvertLever(-12000, throttle), -72.22222222222221);
    // The detent: 0.2 of 27000 is 5400, and -13500 + 5400 = -8100.
    EXPECT_EQ(ConvertLever(-8100, throttle), 0.0);
    // Travel 0.5 lies 0.3 above the detent, out of 0.8 forward: 37.5.
    EXPECT_EQ(ConvertLever(0, throttle), 37.5);
    EXPECT_EQ(ConvertLever(6000, throttle), 65.27777777777779);
    // Above 13500, so already inside the high dead zone.
    EXPECT_EQ(ConvertLever(14000, throttle), 100.0);
  }
  const LeverCalibration& propeller1 = profile.Of(kvo::LeverKind::Propeller, 1);
  // [Propeller2] adds Invert to what [Propeller] sets and does not replace it: the curve still
  // applies.
  const LeverCalibration& propeller2 = profile.Of(kvo::LeverKind::Propeller, 2);
  EXPECT_EQ(ConvertLever(-16383, propeller1), 0.0);
  EXPECT_EQ(ConvertLever(0, propeller1), 25.0);
  // Travel is 24575/32766, about 0.75, and its square about 0.5625.
  EXPECT_EQ(ConvertLever(8192, propeller1), 56.252288981352194);
  EXPECT_EQ(ConvertLever(16383, propeller1), 100.0);
  EXPECT_EQ(ConvertLever(-16383, propeller2), 100.0);
  EXPECT_EQ(ConvertLever(0, propeller2), 25.0);
  // Inverted before the curve: the travel left is 8191/32766, about 0.25, and its square about
  // 0.0625. Curving first would give about 43.7.
  EXPECT_EQ(ConvertLever(8192, propeller2), 6.249237037263811);
  EXPECT_EQ(ConvertLever(16383, propeller2), 0.0);
}

}  // namespace
