// What the client tells a user about the SimBus.cfg files it reads: which
// files it looked for, in order, and what it found in each (not there, not
// readable, empty, not text, without the section asked for, keys it does
// not know, numbers that are not numbers). Debug lines only: nothing here
// changes what the configuration takes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace simbus {

// How much of a file is looked at to tell text from anything else.
inline constexpr std::uint32_t kConfigHeadBytes = 512;

// The offset of the first byte (or UTF-16 unit, after a UTF-16 byte-order
// mark) that no text file holds: NUL or a control character other than tab,
// the line ends, VT, FF and the old end-of-file mark 0x1A. -1 for text.
std::ptrdiff_t FirstNonTextOffset(const std::uint8_t* bytes, std::size_t size);

// How the decimal conversion of profile values (TextToInt) reads a text.
enum class NumberForm {
  Whole,         // a decimal number and nothing else
  Negative,      // a whole number below zero
  TrailingText,  // digits, then text the conversion stops at
  NotANumber,    // no digits at all: reads as 0
  Beyond,        // more than 32 bits: reads as the nearest 32-bit number
};
NumberForm NumberFormOf(const wchar_t* text);

// One line for a file the loading reads: found (and then whether it is
// empty or not text), not found, or not readable with the system's error.
// True when the file is there with something in it.
bool ReportConfigFile(const wchar_t* path);

// One line when the file has no section of that name with an entry, else
// one per key the client does not know (at most kMaxUnknownKeyLines, then
// how many more).
inline constexpr int kMaxUnknownKeyLines = 16;
void ReportConfigKeys(const wchar_t* path, const wchar_t* section);

// A folder whose SimBus.cfg cannot be named (which as in ConfigFilePath).
void ReportUnformedConfigPath(int which);

// The presence test found the numbered section in no file: one line per
// file it looked in, so that a user sees where it was looked for.
void ReportSectionNowhere(const wchar_t* const (&paths)[3], const wchar_t* section);

}  // namespace simbus
