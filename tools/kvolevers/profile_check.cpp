/*
 * Loads a lever profile, has the gauge's parser read it and turns the result into the text of the
 * check. LoadProfile sorts out files that cannot be used and hands the bytes of the others to
 * ProfileFromBytes, which parses them. From there the functions work on the parsed profile alone:
 * LeversOf lays it out as a list in slot order, and FindLever and CheckText build on that list.
 * Problems travel as a status or as parse issues, which are kept apart: a profile with issues
 * still has the status Read.
 */
#include "tools/kvolevers/profile_check.h"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "gauge/lever_config.h"

namespace kvolevers {

namespace {

using kvo::SameName;

}  // namespace

// to_chars without a precision writes the shortest form that reads back the same, so 0.1 gives
// "0.1" and 5.0 gives "5". It adds no terminating zero, so the end comes from result.ptr; 32
// characters hold any double in this form.
std::string ExactText(double value) {
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

// Applies no byte limit of its own; LoadProfile checks the size before it calls this.
ProfileFile ProfileFromBytes(const std::string& shown, std::string_view bytes) {
  ProfileFile file;
  file.Shown = shown;
  file.Status = FileStatus::Read;
  file.Parsed = kvo::ParseLeverProfile(bytes);
  return file;
}

ProfileFile LoadProfile(const std::string& path) {
  ProfileFile file;
  file.Shown = path;
  std::error_code error;
  const std::filesystem::path p(path);
  const auto status = std::filesystem::status(p, error);
  if (!std::filesystem::exists(status)) {
    file.Status = FileStatus::Missing;
    return file;
  }
  // A folder at this path exists but is no regular file, so it is reported as Failed and not as
  // Missing.
  if (!std::filesystem::is_regular_file(status)) {
    file.Status = FileStatus::Failed;
    return file;
  }
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    file.Status = FileStatus::Failed;
    return file;
  }
  // One byte past the limit tells a file that is too large, whatever its
  // size claimed a moment before.
  std::string bytes(kvo::kProfileByteLimit + 1, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A file shorter than the buffer sets the end and fail bits, which is the normal case here; only
  // bad() means a read error. gcount then gives the real length, so a file of exactly the limit
  // passes and one byte more is TooLarge.
  if (in.bad()) {
    file.Status = FileStatus::Failed;
    return file;
  }
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  if (bytes.size() > kvo::kProfileByteLimit) {
    file.Status = FileStatus::TooLarge;
    return file;
  }
  return ProfileFromBytes(path, bytes);
}

std::string UnreadableText(const ProfileFile& file) {
  // A default profile stands for what applies without a file, so this wording follows the gauge's
  // defaults.
  const std::string fallback = kvo::DescribeCounts(kvo::LeverProfile{}) + ", not calibrated";
  switch (file.Status) {
    case FileStatus::Read: return {};
    case FileStatus::Missing: return "no profile at " + file.Shown;
    case FileStatus::TooLarge:
      return "profile " + file.Shown + " is larger than " + std::to_string(kvo::kProfileByteLimit) +
             " bytes; the gauge does not read it and takes " + fallback;
    case FileStatus::Failed: return "profile " + file.Shown + " could not be read";
  }
  return {};
}

std::vector<Lever> LeversOf(const kvo::LeverProfile& profile) {
  const kvo::LeverLayout layout = kvo::LayoutFor(profile);
  std::vector<Lever> levers;
  for (int slot = 0; slot < layout.LeverCount; ++slot) {
    const kvo::LeverSlot& s = layout.Levers[slot];
    // The position in the list equals the slot number, which CheckText relies on when it turns
    // event bits into names.
    levers.push_back({s.Kind, s.Engine, kvo::LeverName(s.Kind, s.Engine), s.Variable, profile.Of(s.Kind, s.Engine)});
  }
  return levers;
}

std::optional<Lever> FindLever(const kvo::LeverProfile& profile, std::string_view name) {
  // The list is a temporary that ends with the loop, so the match is returned as a copy.
  for (const Lever& lever : LeversOf(profile))
    if (SameName(lever.Name, name)) return lever;
  return std::nullopt;
}

std::string CalibrationText(const kvo::LeverCalibration& c) {
  // The plain conversion maps raw -16383 to 0, 0 to 50 and 16383 to 32766 / 327.66 = 100.
  if (!c.Calibrated) return "not calibrated: (raw + 16383) / 327.66, as the two-lever gauges";
  // The fractional settings go through ExactText because std::to_string would write 5.0 as
  // 5.000000.
  return "Min " + std::to_string(c.Min) + ", Max " + std::to_string(c.Max) + ", DeadZoneLow " +
         ExactText(c.DeadZoneLow) + ", DeadZoneHigh " + ExactText(c.DeadZoneHigh) + ", Reverse " +
         ExactText(c.Reverse) + ", Curve " + ExactText(c.Curve) + ", Invert " + (c.Invert ? "1" : "0");
}

std::string CheckText(const ProfileFile& file) {
  if (file.Status != FileStatus::Read) return UnreadableText(file) + "\n";
  const kvo::LeverProfile& profile = file.Parsed.Profile;
  std::string text;
  for (const kvo::ProfileIssue& issue : file.Parsed.Issues) text += kvo::DescribeIssue(file.Shown, issue) + "\n";
  text += "profile " + file.Shown + ": " + kvo::DescribeCounts(profile) + "\n";
  const kvo::LeverLayout layout = kvo::LayoutFor(profile);
  const std::vector<Lever> levers = LeversOf(profile);
  if (layout.EventCount > 0) text += "events held (client event id, event, the levers it moves):\n";
  for (int id = 0; id < layout.EventCount; ++id) {
    text += "  " + std::to_string(id) + " " + layout.Events[id].SimEvent + ":";
    // Bit n of Levers stands for slot n: a mask of 5 (binary 101) names the levers in slots 0 and
    // 2. The layout and the list come from the same profile, so their slots agree.
    for (int slot = 0; slot < layout.LeverCount; ++slot)
      if ((layout.Events[id].Levers >> slot) & 1u) text += " " + levers[slot].Name;
    text += "\n";
  }
  if (!levers.empty()) text += "levers (variable: calibration):\n";
  for (const Lever& lever : levers)
    text += "  " + lever.Name + " " + lever.Variable + ": " + CalibrationText(lever.Calibration) + "\n";
  text += std::string("trace: ") + (profile.Trace ? "on" : "off") + "\n";
  text += file.Parsed.Issues.empty() ? "no issues\n" : "issues above: those lines are skipped or clamped, the rest applies\n";
  return text;
}

}  // namespace kvolevers
