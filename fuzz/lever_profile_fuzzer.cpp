// libFuzzer target for the lever profile: ParseLeverProfile over any bytes,
// then ConvertLever for every lever over the axis' ends, its calibration's
// edges and values past both.
//
// Checked: the counts are 0 to 4 and the order a permutation of the kinds;
// an uncalibrated lever holds the defaults, a calibrated one settings within
// their ranges and Min below Max; the issues are at most the limit and one
// more, in line order (the whole file's first, the "further issues" line
// last), each reason short and free of control characters; text of blanks
// alone says nothing. The same file with CRLF line ends, or behind a
// byte-order mark, gives the same result. Every conversion is finite; an
// uncalibrated lever's is LeverPercent bit for bit; a calibrated one's is
// within -100..100 (0..100 without a reverse range), exactly its end at Min
// and at Max, and moves one way only as the raw value grows.
//
// Input layout: the file's bytes, nothing else.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "gauge/lever_profile.h"

namespace {

using kvo::LeverCalibration;

bool SameResult(const kvo::ParsedProfile& a, const kvo::ParsedProfile& b) {
  return a.Profile == b.Profile && a.Issues == b.Issues;
}

bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void CheckIssues(std::string_view text, const kvo::ParsedProfile& parsed) {
  const std::vector<kvo::ProfileIssue>& issues = parsed.Issues;
  FUZZ_CHECK(issues.size() <= static_cast<std::size_t>(kvo::kMaxProfileIssues) + 1);
  std::size_t listed = issues.size();
  // A line's reason may quote these words; only the limit's own issue says
  // them of the whole file.
  const auto endsWith = [](const std::string& text, std::string_view end) {
    return text.size() > end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
  };
  if (!issues.empty() && issues.back().Line == 0 && issues.back().Reason.rfind("and ", 0) == 0 &&
      (endsWith(issues.back().Reason, " further issues not listed") ||
       endsWith(issues.back().Reason, " further issue not listed"))) {
    FUZZ_CHECK(issues.size() == static_cast<std::size_t>(kvo::kMaxProfileIssues) + 1);
    --listed;
  } else {
    FUZZ_CHECK(issues.size() <= static_cast<std::size_t>(kvo::kMaxProfileIssues));
  }
  for (std::size_t i = 0; i < issues.size(); ++i) {
    const kvo::ProfileIssue& issue = issues[i];
    FUZZ_CHECK(issue.Line >= 0);
    FUZZ_CHECK(!issue.Reason.empty() && issue.Reason.size() <= 200);
    for (char c : issue.Reason) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
    if (i > 0 && i < listed) FUZZ_CHECK(issues[i - 1].Line <= issue.Line);
  }
  // Nothing but a byte-order mark and blanks: no profile, nothing to say.
  std::string_view rest = text.substr(0, 3) == "\xEF\xBB\xBF" ? text.substr(3) : text;
  if (rest.find_first_not_of(" \t\r\n") == std::string_view::npos) FUZZ_CHECK(issues.empty());
}

void CheckProfile(const kvo::LeverProfile& profile) {
  std::array<bool, kvo::kLeverKinds> seen{};
  for (int kind = 0; kind < kvo::kLeverKinds; ++kind) {
    FUZZ_CHECK(profile.Engines[kind] >= 0 && profile.Engines[kind] <= kvo::kMaxEngines);
    const int ordered = static_cast<int>(profile.Order[kind]);
    FUZZ_CHECK(ordered >= 0 && ordered < kvo::kLeverKinds && !seen[ordered]);
    seen[ordered] = true;
  }
  for (const auto& kind : profile.Calibration) {
    for (const LeverCalibration& c : kind) {
      if (!c.Calibrated) {
        FUZZ_CHECK(c == LeverCalibration{});
        continue;
      }
      FUZZ_CHECK(c.Min >= -16384 && c.Max <= 16383 && c.Min < c.Max);
      FUZZ_CHECK(c.DeadZoneLow >= 0 && c.DeadZoneLow <= 45);
      FUZZ_CHECK(c.DeadZoneHigh >= 0 && c.DeadZoneHigh <= 45);
      FUZZ_CHECK(c.Reverse >= 0 && c.Reverse <= 90);
      FUZZ_CHECK(c.Curve >= 0.1 && c.Curve <= 10);
    }
  }
}

void CheckConversion(const LeverCalibration& c) {
  std::vector<std::int32_t> raws{INT32_MIN, -16385, -16384, -16383, -8192, -1, 0, 1, 8191, 16383, 16384, INT32_MAX};
  if (c.Calibrated) {
    const std::int32_t span = c.Max - c.Min;
    for (std::int32_t raw : {c.Min - 1, c.Min, c.Min + 1, c.Min + span / 3, c.Min + span / 2, c.Max - span / 3,
                             c.Max - 1, c.Max, c.Max + 1})
      raws.push_back(raw);
  }
  std::sort(raws.begin(), raws.end());
  const double low = c.Reverse > 0 ? -100 : 0;
  double previous = c.Invert ? INFINITY : -INFINITY;
  for (std::int32_t raw : raws) {
    const double p = kvo::ConvertLever(raw, c);
    FUZZ_CHECK(std::isfinite(p));
    if (!c.Calibrated) {
      FUZZ_CHECK(SameBits(p, kvo::LeverPercent(raw)));
      continue;
    }
    FUZZ_CHECK(p >= low && p <= 100);
    FUZZ_CHECK(c.Invert ? p <= previous : p >= previous);
    previous = p;
  }
  if (c.Calibrated) {
    FUZZ_CHECK(kvo::ConvertLever(c.Min, c) == (c.Invert ? 100 : low));
    FUZZ_CHECK(kvo::ConvertLever(c.Max, c) == (c.Invert ? low : 100));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const kvo::ParsedProfile parsed = kvo::ParseLeverProfile(text);
  CheckIssues(text, parsed);
  CheckProfile(parsed.Profile);
  for (const auto& kind : parsed.Profile.Calibration)
    for (const LeverCalibration& lever : kind) CheckConversion(lever);

  // Line ends and a byte-order mark change nothing.
  std::string crlf;
  crlf.reserve(size + size / 4);
  for (char c : text) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  FUZZ_CHECK(SameResult(kvo::ParseLeverProfile(crlf), parsed));
  if (text.substr(0, 3) != "\xEF\xBB\xBF")
    FUZZ_CHECK(SameResult(kvo::ParseLeverProfile("\xEF\xBB\xBF" + std::string(text)), parsed));
  return 0;
}
