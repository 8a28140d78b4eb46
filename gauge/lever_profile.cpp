#include "gauge/lever_profile.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstddef>
#include <optional>
#include <system_error>

namespace kvo {

namespace {
constexpr std::int32_t kRawOffset = 0x3FFF;
constexpr double kRawPerPercent = 327.66;
}  // namespace

double LeverPercent(std::int32_t raw) noexcept {
  // 32-bit two's-complement sum, as the axis value is defined; no clamping.
  const auto sum = static_cast<std::int32_t>(static_cast<std::uint32_t>(raw) +
                                             static_cast<std::uint32_t>(kRawOffset));
  return static_cast<double>(sum) / kRawPerPercent;
}

const char* LeverKindName(LeverKind kind) noexcept {
  switch (kind) {
    case LeverKind::Throttle: return "throttle";
    case LeverKind::Propeller: return "propeller";
    case LeverKind::Mixture: return "mixture";
  }
  return "lever";
}

namespace {

const LeverCalibration kDefaults{};
constexpr const char* kKindTitles[kLeverKinds] = {"Throttle", "Propeller", "Mixture"};

}  // namespace

std::string LeverName(LeverKind kind, int engine) {
  const int k = static_cast<int>(kind);
  std::string name = k >= 0 && k < kLeverKinds ? kKindTitles[k] : "Lever";
  return name + std::to_string(engine);
}

std::string DescribeCounts(const LeverProfile& profile) {
  std::string text;
  for (const LeverKind kind : profile.Order) {
    const int n = profile.Engines[static_cast<int>(kind)];
    if (n == 0) continue;
    if (!text.empty()) text += ", ";
    text += LeverKindName(kind) + std::string(" ") + std::to_string(n);
  }
  return text.empty() ? "no levers" : text;
}

std::string DescribeIssue(const std::string& shown, const ProfileIssue& issue) {
  if (issue.Line > 0) return shown + ":" + std::to_string(issue.Line) + ": " + issue.Reason;
  return shown + ": " + issue.Reason;
}

namespace {

// The calibration keys in the order of LeverCalibration's members.
enum Key : int { kMin, kMax, kDeadZoneLow, kDeadZoneHigh, kReverse, kCurve, kInvert, kKeys };

struct KeyRule {
  const char* Name;
  bool Whole;     // an integer; otherwise decimals are allowed
  bool Ranged;    // clamped into Low..High
  double Low;
  double High;
};

constexpr KeyRule kRules[kKeys] = {
    {"Min", true, true, -16384, 16383},
    {"Max", true, true, -16384, 16383},
    {"DeadZoneLow", false, true, 0, 45},
    {"DeadZoneHigh", false, true, 0, 45},
    {"Reverse", false, true, 0, 90},
    {"Curve", false, true, 0.1, 10},
    {"Invert", true, false, 0, 0},
};

// What a reason quotes of the file: short (a line may be megabytes long, and
// a hundred issues must stay small), cut on a character boundary, without
// control characters (the debug output ends a message at a NUL).
constexpr std::size_t kQuotedBytes = 40;

std::string Quoted(std::string_view text) {
  std::string out;
  std::size_t n = std::min(text.size(), kQuotedBytes);
  if (n < text.size()) {
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  }
  out.reserve(n + 3);
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    out += (c < 0x20 || c == 0x7F) ? '?' : static_cast<char>(c);
  }
  if (n < text.size()) out += "...";
  return out;
}

std::string Number(double value) {
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

// A carriage return counts as blank: a line end converted twice (CR CR LF)
// must not turn an empty line into a bad one.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view Trimmed(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && IsBlank(text[begin])) ++begin;
  while (end > begin && IsBlank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}


bool StartsWithName(std::string_view text, std::string_view name) {
  return text.size() >= name.size() && SameName(text.substr(0, name.size()), name);
}

enum class Parsed { Ok, NotANumber, NotWhole };

struct NumberValue {
  Parsed Status = Parsed::NotANumber;
  double Value = 0;
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// For a well-formed decimal that from_chars found out of range: a value of
// its sign past every range when it is too large, 0 when too small, so that
// it is clamped (or taken) like any other number.
double Beyond(std::string_view text) {
  const bool negative = text[0] == '-';
  if (negative) text.remove_prefix(1);
  std::size_t i = 0;
  std::int64_t whole = 0;  // significant digits before the point
  for (; i < text.size() && IsDigit(text[i]); ++i)
    if (whole > 0 || text[i] != '0') ++whole;
  std::int64_t zeros = 0;  // zeros after the point before the first other digit
  if (i < text.size() && text[i] == '.') {
    bool significant = whole > 0;
    for (++i; i < text.size() && IsDigit(text[i]); ++i) {
      if (!significant && text[i] == '0') ++zeros;
      else significant = true;
    }
  }
  double exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    std::string_view digits = text.substr(i + 1);
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    std::int64_t e = 0;
    const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), e);
    exponent = result.ec == std::errc::result_out_of_range ? (digits[0] == '-' ? -1e300 : 1e300)
                                                           : static_cast<double>(e);
  }
  // The power of ten of the first significant digit.
  const double first = whole > 0 ? static_cast<double>(whole - 1) : -static_cast<double>(zeros + 1);
  if (first + exponent < 0) return 0;
  return negative ? -1e308 : 1e308;
}

// Locale-independent, the whole text or nothing; one '+' is allowed, as
// people write it. A whole number too large for 64 bits is still a whole
// number, of that sign, so that it is clamped like any other.
NumberValue ParseNumber(std::string_view text, bool whole) {
  if (text.size() > 1 && text[0] == '+' && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
  const char* first = text.data();
  const char* last = text.data() + text.size();
  if (whole) {
    std::int64_t n = 0;
    const auto result = std::from_chars(first, last, n);
    if (result.ptr == last && result.ec == std::errc()) return {Parsed::Ok, static_cast<double>(n)};
    if (result.ptr == last && result.ec == std::errc::result_out_of_range)
      return {Parsed::Ok, text[0] == '-' ? -1e308 : 1e308};
  }
  double d = 0;
  const auto result = std::from_chars(first, last, d, std::chars_format::general);
  if (result.ptr != last || text.empty()) return {};
  if (result.ec == std::errc::result_out_of_range) d = Beyond(text);
  else if (result.ec != std::errc() || !std::isfinite(d)) return {};
  return {whole ? Parsed::NotWhole : Parsed::Ok, d};
}

// A key's value as one section gives it, with its line for the reports.
struct Setting {
  std::optional<double> Value;
  int Line = 0;
};

struct SectionSettings {
  std::array<Setting, kKeys> Keys{};
};

// Where the lines being read go.
struct Place {
  enum Where { BeforeAnySection, Ignored, Levers, Calibration, Debug } What = BeforeAnySection;
  int Kind = 0;
  int Engine = 0;  // 0 for the kind's own section
};

std::string SectionTitle(const Place& place) {
  if (place.What == Place::Levers) return "[Levers]";
  if (place.What == Place::Debug) return "[Debug]";
  std::string title = "[";
  title += kKindTitles[place.Kind];
  if (place.Engine > 0) title += static_cast<char>('0' + place.Engine);
  title += ']';
  return title;
}

class ProfileReader {
 public:
  ParsedProfile Read(std::string_view text) {
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    std::size_t line = 0;
    std::size_t at = 0;
    bool anything = false;
    while (at <= text.size()) {
      std::size_t end = text.find('\n', at);
      if (end == std::string_view::npos) end = text.size();
      std::string_view content = text.substr(at, end - at);
      ++line;
      line_ = static_cast<int>(std::min<std::size_t>(line, INT_MAX));
      content = Trimmed(content);
      if (!content.empty()) {
        anything = true;
        ReadLine(content);
      }
      at = end + 1;
    }
    Merge();
    if (!sawLevers_) {
      if (anything) {
        // The whole file's issue comes first and is never the one left out.
        issues_.insert(issues_.begin(), {0, "no [Levers] section: the default of two throttles applies"});
        if (issues_.size() > static_cast<std::size_t>(kMaxProfileIssues)) {
          issues_.pop_back();
          ++unlisted_;
        }
      }
    } else {
      result_.Profile.Engines = engines_;
      SetOrder();
    }
    if (unlisted_ > 0)
      issues_.push_back({0, "and " + std::to_string(unlisted_) +
                                (unlisted_ == 1 ? " further issue not listed" : " further issues not listed")});
    result_.Issues = std::move(issues_);
    return std::move(result_);
  }

 private:
  void ReadLine(std::string_view content) {
    if (content[0] == ';' || content[0] == '#') return;
    if (content[0] == '[') return ReadSectionLine(content);
    const std::size_t equals = content.find('=');
    if (equals == std::string_view::npos) return Report("line without '=' outside a comment");
    const std::string_view key = Trimmed(content.substr(0, equals));
    const std::string_view value = Trimmed(content.substr(equals + 1));
    if (key.empty()) return Report("'=" + Quoted(value) + "': no key before '='");
    switch (place_.What) {
      case Place::BeforeAnySection:
        return Report(Quoted(key) + "=" + Quoted(value) + ": key before any section");
      case Place::Ignored:
        // Its section was reported; each of its lines again would bury that.
        return;
      case Place::Levers:
        return ReadCount(key, value);
      case Place::Calibration:
        return ReadCalibration(key, value);
      case Place::Debug:
        return ReadDebug(key, value);
    }
  }

  void ReadSectionLine(std::string_view content) {
    if (content.back() != ']') {
      place_.What = Place::Ignored;
      return Report(Quoted(content) + ": a section line must end with ']'");
    }
    const std::string_view name = Trimmed(content.substr(1, content.size() - 2));
    if (SameName(name, "Levers")) {
      place_.What = Place::Levers;
      sawLevers_ = true;
      return;
    }
    if (SameName(name, "Debug")) {
      place_.What = Place::Debug;
      return;
    }
    for (int kind = 0; kind < kLeverKinds; ++kind) {
      const std::string_view title = kKindTitles[kind];
      if (!StartsWithName(name, title)) continue;
      const std::string_view rest = Trimmed(name.substr(title.size()));
      if (rest.empty()) {
        place_ = {Place::Calibration, kind, 0};
        return;
      }
      if (!std::all_of(rest.begin(), rest.end(), IsDigit)) break;
      int engine = 0;
      const auto parsed = std::from_chars(rest.data(), rest.data() + rest.size(), engine);
      if (parsed.ec != std::errc() || engine < 1 || engine > kMaxEngines) {
        place_.What = Place::Ignored;
        return Report("[" + Quoted(name) + "]: engines are 1 to 4");
      }
      place_ = {Place::Calibration, kind, engine};
      return;
    }
    place_.What = Place::Ignored;
    Report("unknown section [" + Quoted(name) + "]");
  }

  // The value as its key allows, clamped into its range, or nothing (reported).
  std::optional<double> Value(std::string_view value, const KeyRule& rule) {
    const NumberValue number = ParseNumber(value, rule.Whole);
    const std::string shown = std::string(rule.Name) + "=" + Quoted(value);
    switch (number.Status) {
      case Parsed::Ok: break;
      case Parsed::NotANumber: Report(shown + ": not a number"); return std::nullopt;
      case Parsed::NotWhole: Report(shown + ": not a whole number"); return std::nullopt;
    }
    if (rule.Ranged && number.Value < rule.Low) {
      Report(shown + ": below " + Number(rule.Low) + ", " + Number(rule.Low) + " used");
      return rule.Low;
    }
    if (rule.Ranged && number.Value > rule.High) {
      Report(shown + ": above " + Number(rule.High) + ", " + Number(rule.High) + " used");
      return rule.High;
    }
    return number.Value;
  }

  void ReadCount(std::string_view key, std::string_view value) {
    for (int kind = 0; kind < kLeverKinds; ++kind) {
      if (!SameName(key, kKindTitles[kind])) continue;
      const KeyRule rule{kKindTitles[kind], true, true, 0, kMaxEngines};
      const std::optional<double> count = Value(value, rule);
      if (!count) return;
      if (countLine_[kind] != 0) {
        Report("duplicate key " + std::string(kKindTitles[kind]) + " in [Levers]: the later one applies");
      } else {
        listed_[listedCount_++] = kind;
      }
      countLine_[kind] = line_;
      engines_[kind] = static_cast<int>(*count);
      return;
    }
    Report("unknown key " + Quoted(key) + " in [Levers]");
  }

  void ReadCalibration(std::string_view key, std::string_view value) {
    for (int k = 0; k < kKeys; ++k) {
      if (!SameName(key, kRules[k].Name)) continue;
      const std::optional<double> number = Value(value, kRules[k]);
      if (!number) return;
      Setting& setting = sections_[place_.Kind][place_.Engine].Keys[k];
      if (setting.Value)
        Report("duplicate key " + std::string(kRules[k].Name) + " in " + SectionTitle(place_) +
               ": the later one applies");
      setting = {*number, line_};
      return;
    }
    Report("unknown key " + Quoted(key) + " in " + SectionTitle(place_));
  }

  void ReadDebug(std::string_view key, std::string_view value) {
    if (!SameName(key, "Trace")) return Report("unknown key " + Quoted(key) + " in [Debug]");
    const std::optional<double> trace = Value(value, KeyRule{"Trace", true, false, 0, 0});
    if (!trace) return;
    if (traceLine_ != 0) Report("duplicate key Trace in [Debug]: the later one applies");
    traceLine_ = line_;
    result_.Profile.Trace = *trace != 0;
  }

  // Each lever takes its engine section's keys, and its kind's where the
  // engine's section leaves one out.
  void Merge() {
    for (int kind = 0; kind < kLeverKinds; ++kind) {
      for (int engine = 1; engine <= kMaxEngines; ++engine) {
        std::array<Setting, kKeys> merged{};
        std::array<int, kKeys> from{};  // the section's engine, or 0 for the kind's
        bool any = false;
        for (int k = 0; k < kKeys; ++k) {
          const Setting& own = sections_[kind][engine].Keys[k];
          merged[k] = own.Value ? own : sections_[kind][0].Keys[k];
          from[k] = own.Value ? engine : 0;
          any = any || merged[k].Value.has_value();
        }
        LeverCalibration& lever = result_.Profile.Calibration[kind][engine - 1];
        if (!any) continue;
        lever.Calibrated = true;
        const auto take = [&](int k, double fallback) { return merged[k].Value.value_or(fallback); };
        lever.Min = static_cast<std::int32_t>(take(kMin, kDefaults.Min));
        lever.Max = static_cast<std::int32_t>(take(kMax, kDefaults.Max));
        lever.DeadZoneLow = take(kDeadZoneLow, kDefaults.DeadZoneLow);
        lever.DeadZoneHigh = take(kDeadZoneHigh, kDefaults.DeadZoneHigh);
        lever.Reverse = take(kReverse, kDefaults.Reverse);
        lever.Curve = take(kCurve, kDefaults.Curve);
        lever.Invert = take(kInvert, 0) != 0;
        if (lever.Min >= lever.Max) {
          const auto source = [&](int k) {
            if (!merged[k].Value) return std::string(" (default)");
            return " in " + SectionTitle({Place::Calibration, kind, from[k]});
          };
          line_ = std::max(merged[kMin].Line, merged[kMax].Line);
          // A kind's section gives every engine the same reason: once is enough.
          ReportOnce("Min " + Number(lever.Min) + source(kMin) + " is not below Max " + Number(lever.Max) +
                     source(kMax) + ": the defaults " + Number(kDefaults.Min) + " and " +
                     Number(kDefaults.Max) + " apply");
          lever.Min = kDefaults.Min;
          lever.Max = kDefaults.Max;
        }
      }
    }
    std::stable_sort(issues_.begin(), issues_.end(),
                     [](const ProfileIssue& a, const ProfileIssue& b) { return a.Line < b.Line; });
  }

  void SetOrder() {
    std::array<bool, kLeverKinds> placed{};
    int next = 0;
    for (int i = 0; i < listedCount_; ++i) {
      result_.Profile.Order[next++] = static_cast<LeverKind>(listed_[i]);
      placed[listed_[i]] = true;
    }
    for (int kind = 0; kind < kLeverKinds; ++kind)
      if (!placed[kind]) result_.Profile.Order[next++] = static_cast<LeverKind>(kind);
  }

  bool Full() {
    if (issues_.size() < static_cast<std::size_t>(kMaxProfileIssues)) return false;
    ++unlisted_;
    return true;
  }

  void Report(std::string reason) {
    if (!Full()) issues_.push_back({line_, std::move(reason)});
  }

  // Among the merged levers' issues (a dozen at most), listed or not.
  void ReportOnce(std::string reason) {
    for (const ProfileIssue& issue : merged_)
      if (issue.Line == line_ && issue.Reason == reason) return;
    merged_.push_back({line_, reason});
    Report(std::move(reason));
  }

  ParsedProfile result_;
  std::vector<ProfileIssue> issues_;
  std::vector<ProfileIssue> merged_;
  std::size_t unlisted_ = 0;
  int line_ = 0;
  Place place_;
  bool sawLevers_ = false;
  std::array<int, kLeverKinds> engines_{};
  std::array<int, kLeverKinds> countLine_{};
  std::array<int, kLeverKinds> listed_{};
  int listedCount_ = 0;
  int traceLine_ = 0;
  // [kind][0] the kind's section, [kind][engine] the engine's.
  std::array<std::array<SectionSettings, kMaxEngines + 1>, kLeverKinds> sections_{};
};

double Within(double value, double low, double high, double fallback) {
  if (std::isnan(value)) return fallback;
  return std::clamp(value, low, high);
}

}  // namespace

ParsedProfile ParseLeverProfile(std::string_view text) {
#if defined(__cpp_exceptions)
  // Only allocation can throw here; a gauge must carry on without its profile.
  try {
    return ProfileReader().Read(text);
  } catch (...) {
    ParsedProfile fallback;
    try {
      fallback.Issues.push_back({0, "no memory to read the profile: the default of two throttles applies"});
    } catch (...) {
    }
    return fallback;
  }
#else
  return ProfileReader().Read(text);
#endif
}

double ConvertLever(std::int32_t raw, const LeverCalibration& calibration) noexcept {
  if (!calibration.Calibrated) return LeverPercent(raw);
  // The parser keeps every setting in its range; a calibration made
  // elsewhere must not divide by zero or reach past the ends either.
  std::int32_t min = calibration.Min;
  std::int32_t max = calibration.Max;
  if (min >= max) {
    min = kDefaults.Min;
    max = kDefaults.Max;
  }
  const double low = Within(calibration.DeadZoneLow, 0, 45, 0);
  const double high = Within(calibration.DeadZoneHigh, 0, 45, 0);
  const double reverse = Within(calibration.Reverse, 0, 90, 0);
  const double curve = Within(calibration.Curve, 0.1, 10, 1);

  // Whole numbers up to 2^32 times 100 are exact in a double, so the only
  // rounding is the division: Min gives 0, Max 100, the middle of an even
  // span 50. Inverting counts from Max rather than taking 100 - p, which
  // would round again.
  const std::int64_t c = std::clamp(raw, min, max);
  const std::int64_t travel = calibration.Invert ? max - c : c - min;
  double p = static_cast<double>(travel) * 100.0 / static_cast<double>(std::int64_t{max} - min);

  if (p <= low) {
    p = 0;
  } else if (p >= 100 - high) {
    p = 100;
  } else if (low > 0 || high > 0) {
    p = std::clamp((p - low) * 100 / (100 - low - high), 0.0, 100.0);
  }

  // Divided before multiplied, so that the low end is -1 * 100 exactly.
  if (reverse > 0 && p < reverse) return (p - reverse) / reverse * 100;
  if (reverse == 0 && curve == 1) return p;
  // 0 at the detent and 1 at the top exactly: the same subtraction above and below.
  const double u = (p - reverse) / (100 - reverse);
  return curve == 1 ? 100 * u : 100 * std::pow(u, curve);
}

bool SameName(std::string_view a, std::string_view b) noexcept {
  const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

}  // namespace kvo
