/*
 * Turns the text of a delivery script into byte records ordered by step and answers which of them
 * are due at a given step. Parse works line by line: it strips the comment, splits the rest into
 * tokens, builds the record's bytes and appends a delivery. The result is either a sorted list or
 * an empty list with an error. At and LastStep read that list afterwards, and LastStep depends on
 * the sort.
 */
#include "delivery_script.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "gauge/simbus_record.h"

namespace kvo::host {
namespace {

// Accepts a token only if strtoll consumes it to the end and the value lies in min..max; base 0
// reads both 16 and 0x10 as sixteen. On failure out is left untouched.
bool ParseNumber(const std::string& token, long long min, long long max, long long& out) {
  if (token.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(token.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || v < min || v > max) return false;
  out = v;
  return true;
}

// Low byte first whatever the host's byte order: 0x11223344 is appended as 44 33 22 11.
void AppendWord(std::vector<std::uint8_t>& bytes, std::uint32_t word) {
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(word >> (8 * i)));
}

}  // namespace

DeliveryScript DeliveryScript::Parse(const std::string& text) {
  DeliveryScript script;
  std::istringstream lines(text);
  std::string line;
  int number = 0;
  // Drops the deliveries already read, so a script with one bad line never runs in part.
  auto fail = [&](const std::string& why) {
    script.deliveries.clear();
    script.error = "line " + std::to_string(number) + ": " + why;
    return script;
  };
  while (std::getline(lines, line)) {
    ++number;
    // A line holding only a comment yields no tokens and is skipped, but it has been counted, so
    // error line numbers match the text.
    if (const auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    std::istringstream words(line);
    std::vector<std::string> tokens;
    for (std::string t; words >> t;) tokens.push_back(t);
    if (tokens.empty()) continue;

    long long step = 0;
    if (!ParseNumber(tokens[0], 0, INT64_MAX, step)) return fail("bad step \"" + tokens[0] + "\"");
    if (tokens.size() < 2) return fail("missing kind");
    ScriptedDelivery d;
    d.step = static_cast<std::uint64_t>(step);
    if (tokens[1] == "event") {
      long long id = 0, data = 0, group = 0;
      if (tokens.size() < 4 || tokens.size() > 5) return fail("event takes an id, data and an optional group");
      if (!ParseNumber(tokens[2], 0, UINT32_MAX, id)) return fail("bad event id");
      if (!ParseNumber(tokens[3], INT32_MIN, INT32_MAX, data)) return fail("bad event data");
      if (tokens.size() == 5 && !ParseNumber(tokens[4], 0, UINT32_MAX, group)) return fail("bad group id");
      const kvo::SimBusEventRecord r{{sizeof r, 1, kvo::kRecordKindEvent},
                                     static_cast<std::uint32_t>(group),
                                     static_cast<std::uint32_t>(id),
                                     static_cast<std::int32_t>(data)};
      d.bytes.resize(sizeof r);
      std::memcpy(d.bytes.data(), &r, sizeof r);
      d.event_id = static_cast<std::uint32_t>(id);
      d.event_data = static_cast<std::int32_t>(data);
    } else if (tokens[1] == "record") {
      if (tokens.size() < 3) return fail("record takes at least one word");
      for (std::size_t i = 2; i < tokens.size(); ++i) {
        long long w = 0;
        // The range spans signed and unsigned 32-bit values, so -1 and 0xFFFFFFFF give the same
        // four bytes.
        if (!ParseNumber(tokens[i], INT32_MIN, UINT32_MAX, w)) return fail("bad word \"" + tokens[i] + "\"");
        AppendWord(d.bytes, static_cast<std::uint32_t>(w));
      }
    } else {
      return fail("unknown kind \"" + tokens[1] + "\"");
    }
    script.deliveries.push_back(std::move(d));
  }
  // Lines may be written in any step order; the stable sort keeps the written order within one
  // step.
  std::stable_sort(script.deliveries.begin(), script.deliveries.end(),
                   [](const auto& a, const auto& b) { return a.step < b.step; });
  return script;
}

// The pointers refer into deliveries and hold only while that vector is unchanged.
std::vector<const ScriptedDelivery*> DeliveryScript::At(std::uint64_t step) const {
  std::vector<const ScriptedDelivery*> due;
  for (const auto& d : deliveries) {
    if (d.step == step) due.push_back(&d);
  }
  return due;
}

std::uint64_t DeliveryScript::LastStep() const { return deliveries.empty() ? 0 : deliveries.back().step; }

}  // namespace kvo::host
