/*
 * Turns raw bytes into the sections and entries of a ProfileFile in two passes. The bytes are
 * first decoded whole into wide text, with the byte-order mark choosing the encoding, and that
 * text is then cut into lines, each trimmed before it is classified. No input is rejected:
 * malformed bytes become replacement characters, and lines that fit nowhere are skipped.
 */
#include "fuzz/profile_text.h"

#include <string>
#include <utility>
#include <vector>

namespace kvo_fuzz {
namespace {

std::wstring Decode(const std::uint8_t* bytes, std::size_t size) {
  std::wstring text;
  if (size >= 2 && (bytes[0] == 0xFF && bytes[1] == 0xFE)) {
    // The bound i + 1 < size drops an odd last byte instead of reading past the end.
    for (std::size_t i = 2; i + 1 < size; i += 2) text += static_cast<wchar_t>(bytes[i] | (bytes[i + 1] << 8));
    return text;
  }
  if (size >= 2 && (bytes[0] == 0xFE && bytes[1] == 0xFF)) {
    for (std::size_t i = 2; i + 1 < size; i += 2) text += static_cast<wchar_t>((bytes[i] << 8) | bytes[i + 1]);
    return text;
  }
  if (size >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
    for (std::size_t i = 3; i < size;) {
      const std::uint8_t lead = bytes[i];
      constexpr std::size_t kBad = ~std::size_t{0};
      const std::size_t more = lead < 0x80             ? 0
                               : (lead & 0xE0) == 0xC0 ? 1
                               : (lead & 0xF0) == 0xE0 ? 2
                               : (lead & 0xF8) == 0xF0 ? 3
                                                       : kBad;
      if (more == kBad || i + more >= size) {
        // A stray continuation byte, or a sequence cut by the end.
        text += L'\xFFFD';
        ++i;
        continue;
      }
      // The mask keeps the lead byte's payload bits: E2 82 AC has more = 2, so 0x3F >> 2 = 0x0F
      // leaves 2, and the two continuation bytes make it 0x20AC.
      std::uint32_t c = more == 0 ? lead : lead & (0x3F >> more);
      bool ok = true;
      for (std::size_t k = 1; k <= more; ++k) {
        if ((bytes[i + k] & 0xC0) != 0x80) {
          ok = false;
          break;
        }
        c = (c << 6) | (bytes[i + k] & 0x3F);
      }
      if (!ok) {
        text += L'\xFFFD';
        // Only the lead is consumed, so a line end or '=' that broke the sequence is still read as
        // itself.
        ++i;
        continue;
      }
      text += static_cast<wchar_t>(c);
      i += more + 1;
    }
    return text;
  }
  for (std::size_t i = 0; i < size; ++i) text += static_cast<wchar_t>(bytes[i]);
  return text;
}

bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\v' || c == L'\f'; }

std::wstring Trim(const std::wstring& s) {
  std::size_t begin = 0, end = s.size();
  while (begin < end && IsBlank(s[begin])) ++begin;
  while (end > begin && IsBlank(s[end - 1])) --end;
  return s.substr(begin, end - begin);
}

}  // namespace

simbus::fake::ProfileFile ParseProfileText(const std::uint8_t* bytes, std::size_t size) {
  const std::wstring text = Decode(bytes, size);
  simbus::fake::ProfileFile file;
  // Entries go to the last header's section; none before the first one.
  std::vector<std::pair<std::wstring, std::wstring>>* section = nullptr;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = at;
    while (end < text.size() && text[end] != L'\n' && text[end] != L'\r') ++end;
    const std::wstring line = Trim(text.substr(at, end - at));
    at = end;
    if (at < text.size() && text[at] == L'\r') ++at;
    // CR LF is taken as one break. At least one character is consumed even for an empty line, so
    // the loop always advances.
    if (at < text.size() && text[at] == L'\n' && (at == end || text[end] == L'\r')) ++at;

    if (line.empty() || line[0] == L';') continue;
    if (line[0] == L'[') {
      const std::size_t close = line.find(L']');
      const std::wstring name = Trim(line.substr(1, close == std::wstring::npos ? std::wstring::npos : close - 1));
      file.Sections.push_back({name, {}});
      // push_back may move the sections, so the pointer is taken anew after each one.
      section = &file.Sections.back().second;
      continue;
    }
    if (section == nullptr) continue;
    const std::size_t equals = line.find(L'=');
    std::wstring key = Trim(line.substr(0, equals));
    std::wstring value = equals == std::wstring::npos ? std::wstring() : Trim(line.substr(equals + 1));
    // Two characters are required so that a lone quote does not match itself. Trimming came first,
    // so blanks inside the quotes survive.
    if (value.size() >= 2 && (value.front() == L'"' || value.front() == L'\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    section->emplace_back(std::move(key), std::move(value));
  }
  return file;
}

}  // namespace kvo_fuzz
