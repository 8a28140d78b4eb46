/*
 * Converts text one code point at a time between wchar_t strings and UTF-8, building the result in
 * a local string that is returned by value. Both directions turn null into an empty string, stop
 * at the first terminator and put U+FFFD in place of what they cannot represent, so neither
 * reports an error.
 */
#include "simbus/os/posix/wide_text.h"

#include <cstdint>

namespace simbus::os::posix {

std::string ToUtf8(const wchar_t* text) {
  std::string out;
  if (!text) return out;
  for (; *text != 0; ++text) {
    auto c = static_cast<std::uint32_t>(*text);
    // Not a character (a lone surrogate or beyond the code space): U+FFFD.
    if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = 0xFFFD;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      // U+00E9 becomes C3 A9: its top bits (3) go into the lead byte, its low six (0x29) into the
      // second.
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | c >> 12);
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | c >> 18);
      out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::wstring FromUtf8(const char* text) {
  std::wstring out;
  if (!text) return out;
  const auto* at = reinterpret_cast<const unsigned char*>(text);
  while (*at != 0) {
    const unsigned char lead = *at;
    std::uint32_t c = 0;
    int more = 0;
    if (lead < 0x80) {
      c = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      c = lead & 0x1F;
      more = 1;
    } else if ((lead & 0xF0) == 0xE0) {
      c = lead & 0x0F;
      more = 2;
    } else if ((lead & 0xF8) == 0xF0) {
      c = lead & 0x07;
      more = 3;
    } else {
      out += L'\xFFFD';
      ++at;
      continue;
    }
    ++at;
    bool good = true;
    for (int i = 0; i < more; ++i) {
      // A terminator fails this test too, so a cut-off sequence never reads past the end. The byte
      // that fails is not consumed: E2 41 gives U+FFFD and then A.
      if ((*at & 0xC0) != 0x80) {
        good = false;
        break;
      }
      c = c << 6 | (*at++ & 0x3F);
    }
    // The smallest value that needs this many bytes; C0 80 decodes to 0, which is below 0x80, and
    // so cannot put a terminator inside the result.
    const std::uint32_t least = more == 1 ? 0x80 : more == 2 ? 0x800 : more == 3 ? 0x10000 : 0;
    if (!good || c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    out += static_cast<wchar_t>(c);
  }
  return out;
}

}  // namespace simbus::os::posix
