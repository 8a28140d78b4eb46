// The lever profile of the profile-driven gauge (KVOLevers.ini beside its
// DLL): how many engines of each lever kind it takes over, and how each
// lever's raw axis value becomes per cent of travel. Parsing is a pure
// function of the file's bytes, so that it is tested and fuzzed without a
// file system; the gauge reads the bytes and reports the issues.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kvo {

enum class LeverKind : int { Throttle = 0, Propeller = 1, Mixture = 2 };
inline constexpr int kLeverKinds = 3;
inline constexpr int kMaxEngines = 4;

// One lever's calibration, once the kind's section and the engine's section
// have been merged. A lever to which no calibration key applies keeps
// Calibrated false and is converted exactly as the two-lever gauges convert.
struct LeverCalibration {
  bool Calibrated = false;
  std::int32_t Min = -16383;  // the raw values the hardware really reaches
  std::int32_t Max = 16383;
  double DeadZoneLow = 0;   // per cent of travel reading as the low end
  double DeadZoneHigh = 0;  // per cent of travel reading as the high end
  double Reverse = 0;       // per cent of travel below the detent
  double Curve = 1;         // exponent on the travel above the detent
  bool Invert = false;

  friend bool operator==(const LeverCalibration&, const LeverCalibration&) = default;
};

struct LeverProfile {
  // Without a profile, or without a [Levers] section: two throttles.
  std::array<int, kLeverKinds> Engines{2, 0, 0};
  // The kinds in the order [Levers] lists them (the gauge's requests follow
  // it); kinds it does not list come after, in kind order.
  std::array<LeverKind, kLeverKinds> Order{LeverKind::Throttle, LeverKind::Propeller, LeverKind::Mixture};
  // [kind][engine - 1]
  std::array<std::array<LeverCalibration, kMaxEngines>, kLeverKinds> Calibration{};
  // [Debug] Trace: the gauge writes a line for each lever that moved, so
  // that a user can read the raw values a lever really reaches.
  bool Trace = false;

  const LeverCalibration& Of(LeverKind kind, int engine) const {
    return Calibration[static_cast<int>(kind)][engine - 1];
  }
  friend bool operator==(const LeverProfile&, const LeverProfile&) = default;
};

// A line or value that could not be used as written: skipped, or clamped
// into its range. Line is 1-based; 0 for the file as a whole.
struct ProfileIssue {
  int Line = 0;
  std::string Reason;
  friend bool operator==(const ProfileIssue&, const ProfileIssue&) = default;
};

// At most this many issues are listed; one more then says how many were not.
inline constexpr int kMaxProfileIssues = 100;

struct ParsedProfile {
  LeverProfile Profile;
  std::vector<ProfileIssue> Issues;
};

// Never fails: what cannot be used is reported and the rest still applies.
ParsedProfile ParseLeverProfile(std::string_view text);

// Per cent of travel for one lever's raw axis value. Not calibrated: the
// two-lever gauges' conversion, bit for bit (not clamped). Calibrated: clamp
// to Min..Max, invert, dead zones, then the reverse range (-100 up to 0 at
// the detent) and the curve above it (0 to 100).
double ConvertLever(std::int32_t raw, const LeverCalibration& calibration) noexcept;

// Per cent of lever travel for a raw axis value, as the two-lever gauges
// publish it; not clamped.
double LeverPercent(std::int32_t raw) noexcept;

// Names of sections and keys as the profile compares them: ASCII letters in
// any case.
bool SameName(std::string_view a, std::string_view b) noexcept;

// Lower-case names as they appear in diagnostics ("throttle").
const char* LeverKindName(LeverKind kind) noexcept;

// A lever as the profile names its section: "Throttle2".
std::string LeverName(LeverKind kind, int engine);

// The levers a profile asks for, as the gauge and the checker say it:
// "throttle 2, propeller 2", or "no levers".
std::string DescribeCounts(const LeverProfile& profile);

// One issue as the gauge reports it and the checker prints it, after the
// file's name as shown: "KVOLevers.ini:6: Curve=abc: not a number".
std::string DescribeIssue(const std::string& shown, const ProfileIssue& issue);

}  // namespace kvo
