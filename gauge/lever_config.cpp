/*
 * Keeps the lever layout, the calibration per slot and the trace flag that the rest of the gauge
 * reads. LoadLeverConfig sets all three from the profile file, or from the variant's built-in
 * counts when there is none to use. PollLeverConfig later looks for a changed file stamp and
 * renews calibration and trace only; the layout stays as loaded, because the events were mapped
 * from it at start. A variant without a profile file keeps its initial values, and both functions
 * return false at once.
 */
#include "gauge/lever_config.h"

#include <new>
#include <string>

#include "gauge/gauge_platform.h"
#include "gauge/gauge_report.h"
#include "gauge/gauge_variant.h"

namespace kvo {

namespace {

// constexpr so that the constinit globals below hold a valid layout before any code runs, and so
// before the first load.
constexpr LeverProfile VariantProfile() {
  LeverProfile profile;
  profile.Engines = kGaugeVariant.Engines;
  return profile;
}

constinit LeverLayout gLayout = LayoutFor(VariantProfile());
constinit std::array<LeverCalibration, kMaxLevers> gCalibration{};
// The profile as last read (panel and host thread only).
constinit LeverProfile gRead = VariantProfile();
platform::FileStamp gStamp;
bool gTrace = false;
std::uint64_t gLastCheck = 0;

// Built at first use, so loading the module constructs no wide string. It stays empty until
// LoadLeverConfig fills it.
std::wstring& ProfilePath() {
  static std::wstring path;
  return path;
}

std::string Counts(const LeverProfile& p) { return DescribeCounts(p); }

// The profile's bytes parsed, or the default when there is no usable file;
// every problem reported with the file and line.
LeverProfile ReadProfile(const std::string& shown) {
  std::string bytes;
  switch (platform::ReadWholeFile(ProfilePath(), kProfileByteLimit, bytes)) {
    case platform::ReadResult::Read:
      break;
    // Callers come here only after a stamp showed the file, so this is one that vanished in
    // between.
    case platform::ReadResult::Missing:
      Report("%s: no profile at %s; %s, not calibrated", kGaugeVariant.ModuleName, shown.c_str(),
             Counts(VariantProfile()).c_str());
      return VariantProfile();
    case platform::ReadResult::TooLarge:
      Report("%s: profile %s is larger than %u bytes; not read, %s, not calibrated", kGaugeVariant.ModuleName,
             shown.c_str(), kProfileByteLimit, Counts(VariantProfile()).c_str());
      return VariantProfile();
    case platform::ReadResult::Failed:
      Report("%s: profile %s could not be read; %s, not calibrated", kGaugeVariant.ModuleName, shown.c_str(),
             Counts(VariantProfile()).c_str());
      return VariantProfile();
  }
  ParsedProfile parsed = ParseLeverProfile(bytes);
  // Passed as an argument, not as the format, so a percent sign in the text is not taken for a
  // conversion.
  for (const ProfileIssue& issue : parsed.Issues) Report("%s", DescribeIssue(shown, issue).c_str());
  return parsed.Profile;
}

// Walks the slots of gLayout, not of the profile, so gLayout must be set first. Each slot looks up
// its own kind and engine, which lets a profile with other lever counts still calibrate the levers
// in use.
void ApplyCalibration(const LeverProfile& profile) {
  gTrace = profile.Trace;
  for (int i = 0; i < gLayout.LeverCount; ++i) {
    gCalibration[i] = profile.Of(gLayout.Levers[i].Kind, gLayout.Levers[i].Engine);
  }
}

// Compares the counts first, which keeps the loop inside both layouts, then the events in order.
bool SameLevers(const LeverLayout& a, const LeverLayout& b) {
  if (a.LeverCount != b.LeverCount || a.EventCount != b.EventCount) return false;
  for (int i = 0; i < a.EventCount; ++i) {
    if (a.Events[i].SimEvent != b.Events[i].SimEvent) return false;
  }
  return true;
}

}  // namespace

const LeverLayout& ActiveLayout() noexcept { return gLayout; }
// The slot is not checked: it must be from 0 to kMaxLevers - 1.
const LeverCalibration& CalibrationOf(int slot) noexcept { return gCalibration[slot]; }
bool TraceLevers() noexcept { return gTrace; }

bool LoadLeverConfig() {
  if (kGaugeVariant.ProfileFile == nullptr) return false;
  const LeverLayout before = gLayout;
  try {
    ProfilePath() = platform::BesideModule(kGaugeVariant.ProfileFile);
    // Stamped before reading: if the file is saved in between, the next poll sees a different
    // stamp and reads it again.
    gStamp = platform::StampOf(ProfilePath());
    gLastCheck = platform::MonotonicMs();
    const std::string shown = platform::Display(ProfilePath());
    if (gStamp.Exists) {
      gRead = ReadProfile(shown);
      Report("%s: profile %s: %s", kGaugeVariant.ModuleName, shown.c_str(), Counts(gRead).c_str());
    } else {
      gRead = VariantProfile();
      Report("%s: no profile at %s; %s, not calibrated", kGaugeVariant.ModuleName,
             shown.empty() ? "(the module's folder is unknown)" : shown.c_str(), Counts(gRead).c_str());
    }
  } catch (const std::bad_alloc&) {
    gRead = VariantProfile();
    Report("%s: out of memory reading the profile; %s, not calibrated", kGaugeVariant.ModuleName,
           Counts(gRead).c_str());
  }
  gLayout = LayoutFor(gRead);
  // ApplyCalibration writes only slots below LeverCount, so the rest are cleared here.
  gCalibration = {};
  ApplyCalibration(gRead);
  // True tells ModuleStart that slots may now mean other levers, so it drops their stored values.
  return !SameLevers(before, gLayout);
}

bool PollLeverConfig() {
  if (kGaugeVariant.ProfileFile == nullptr) return false;
  const std::uint64_t now = platform::MonotonicMs();
  if (now - gLastCheck < kProfileCheckMs) return false;
  // Set even when nothing changed, so the file is looked at no more than once per kProfileCheckMs.
  gLastCheck = now;
  try {
    const platform::FileStamp stamp = platform::StampOf(ProfilePath());
    // A removed file differs as well, through Exists, and is reported once; after that the two
    // empty stamps match.
    if (stamp == gStamp) return false;
    gStamp = stamp;
    const std::string shown = platform::Display(ProfilePath());
    const LeverProfile profile = stamp.Exists ? ReadProfile(shown) : VariantProfile();
    if (!stamp.Exists) {
      Report("%s: profile %s removed; the levers are no longer calibrated", kGaugeVariant.ModuleName,
             shown.c_str());
    } else {
      Report("%s: profile %s changed; calibration applied", kGaugeVariant.ModuleName, shown.c_str());
    }
    if (!SameLevers(LayoutFor(profile), gLayout)) {
      // gRead is not updated by a poll, so it still gives the counts the running layout was built
      // from.
      Report("%s: the profile now asks for %s; the gauge keeps %s until it is restarted", kGaugeVariant.ModuleName,
             Counts(profile).c_str(), Counts(gRead).c_str());
    }
    ApplyCalibration(profile);
    return true;
  } catch (const std::bad_alloc&) {
    Report("%s: out of memory reading the profile; calibration unchanged", kGaugeVariant.ModuleName);
    return false;
  }
}

}  // namespace kvo
