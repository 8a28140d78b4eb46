// The checker's view of one profile file: read as the gauge reads it (the
// same byte limit), parsed by the gauge's own parser, and described with
// the gauge's own words, so that what the checker says is what the gauge
// will do with the file.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gauge/lever_layout.h"
#include "gauge/lever_profile.h"

namespace kvolevers {

enum class FileStatus { Read, Missing, TooLarge, Failed };

struct ProfileFile {
  FileStatus Status = FileStatus::Missing;
  std::string Shown;  // the path as the user gave it
  kvo::ParsedProfile Parsed;
};

// Reads and parses `path`; a file the gauge would not read is not parsed.
ProfileFile LoadProfile(const std::string& path);
// The same for bytes already in memory (tests, and the agreement with the gauge).
ProfileFile ProfileFromBytes(const std::string& shown, std::string_view bytes);

// Why the file cannot be used, in one line; empty when it was read.
std::string UnreadableText(const ProfileFile& file);

// One lever the gauge would hold, in the order of its slots.
struct Lever {
  kvo::LeverKind Kind = kvo::LeverKind::Throttle;
  int Engine = 1;
  std::string Name;      // "Throttle2"
  std::string Variable;  // "Eng2_ThrPos"
  kvo::LeverCalibration Calibration;
};
std::vector<Lever> LeversOf(const kvo::LeverProfile& profile);
// By its section's name, in any case ("throttle2").
std::optional<Lever> FindLever(const kvo::LeverProfile& profile, std::string_view name);

// "Min -15000, Max 15000, DeadZoneLow 5, ..." or the plain conversion.
std::string CalibrationText(const kvo::LeverCalibration& calibration);

// What `kvolevers check` prints: the issues as the gauge reports them, then
// the layout (engines per kind, each event held with its client event id
// and the levers it moves) and each lever's calibration on one line.
std::string CheckText(const ProfileFile& file);

// A double as the shortest text that reads back as the same value.
std::string ExactText(double value);

}  // namespace kvolevers
