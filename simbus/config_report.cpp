/*
 * Writes debug lines about configuration files: whether each could be read and looks like text,
 * which keys in a section are unknown, and where a missing section was looked for.
 * ReportSectionNowhere goes through the candidate paths and builds on ReportConfigFile, which in
 * turn judges the file's first bytes with FindNonText. NumberFormOf writes nothing; it only
 * classifies a number's text for its caller. No state is kept between calls.
 */
#include "simbus/config_report.h"

#include "simbus/diagnostics.h"
#include "simbus/error_text.h"
#include "simbus/link_config.h"
#include "simbus/os/os_seam.h"

namespace simbus {
namespace {

// The unknown-key message in ReportConfigKeys spells out the same names, so a new key has to be
// added in both places.
constexpr const wchar_t* kKnownKeys[] = {L"Protocol", L"Address", L"Port", L"MaxReceiveSize", L"DisableNagle"};

// How the diagnostics name a slot's folder; null for one this system lacks.
const char* FolderName(int which) {
  switch (which) {
    case 0: return os::KnownFolderName(os::KnownFolder::PublicDocuments);
    case 1: return os::KnownFolderName(os::KnownFolder::Documents);
    default: return "current directory";
  }
}

bool AllowedControl(std::uint32_t c) { return (c >= 0x09 && c <= 0x0D) || c == 0x1A; }

bool Blank(wchar_t c) { return c == L' ' || (c >= L'\t' && c <= L'\r'); }

bool Known(const wchar_t* key) {
  for (const wchar_t* known : kKnownKeys)
    if (SameText(key, known)) return true;
  return false;
}

}  // namespace

namespace {

// The first character no text holds, with its value.
struct NonText {
  // Counted in bytes from the start of the file, a byte-order mark included; -1 when nothing was
  // found.
  std::ptrdiff_t Offset = -1;
  std::uint32_t Value = 0;
};

// With a UTF-16 mark the test goes by two-byte units, since the zero half of an ordinary letter
// would otherwise count as NUL. The bytes FF FE 41 00 00 00 give unit 0x41 at 2, then 0 at 4, so
// the answer is offset 4, value 0. An odd last byte is not looked at.
NonText FindNonText(const std::uint8_t* bytes, std::size_t size) {
  const bool little = size >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE;
  const bool big = size >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF;
  if (little || big) {
    for (std::size_t at = 2; at + 1 < size; at += 2) {
      const std::uint32_t unit = little ? bytes[at] | bytes[at + 1] << 8 : bytes[at] << 8 | bytes[at + 1];
      if (unit < 0x20 && !AllowedControl(unit)) return {static_cast<std::ptrdiff_t>(at), unit};
    }
    return {};
  }
  // UTF-8, with or without its mark, and the ANSI page: only the bytes
  // below 0x20 tell.
  for (std::size_t at = 0; at < size; ++at)
    if (bytes[at] < 0x20 && !AllowedControl(bytes[at])) return {static_cast<std::ptrdiff_t>(at), bytes[at]};
  return {};
}

}  // namespace

std::ptrdiff_t FirstNonTextOffset(const std::uint8_t* bytes, std::size_t size) {
  return FindNonText(bytes, size).Offset;
}

NumberForm NumberFormOf(const wchar_t* text) {
  while (Blank(*text)) ++text;
  bool negative = false;
  // Steps over either sign, but only a minus sets negative. A second sign is no digit, so "+-5" is
  // NotANumber.
  if (*text == L'-' || *text == L'+') negative = *text++ == L'-';
  if (*text < L'0' || *text > L'9') return NumberForm::NotANumber;
  std::int64_t value = 0;
  for (; *text >= L'0' && *text <= L'9'; ++text) {
    value = value * 10 + (*text - L'0');
    // Holds the value just above both limits, so a long row of digits cannot overflow: the next
    // digit makes it larger again and it is cut back here.
    if (value > 0x80000000LL) value = 0x80000001LL;
  }
  while (Blank(*text)) ++text;
  // Tested before the range, so a number too large with text after it is TrailingText, not Beyond.
  if (*text != 0) return NumberForm::TrailingText;
  // The negative side reaches one further: 2147483648 is Beyond, while -2147483648 is Negative.
  if (value > (negative ? 0x80000000LL : 0x7FFFFFFFLL)) return NumberForm::Beyond;
  // "-0" counts as Whole.
  return negative && value != 0 ? NumberForm::Negative : NumberForm::Whole;
}

bool ReportConfigFile(const wchar_t* path) {
  char file[kConfigPathCapacity];
  Narrow(path, file);
  std::uint8_t head[kConfigHeadBytes];
  std::uint32_t size = 0;
  const std::uint32_t error = os::ReadFileHead(path, head, sizeof head, &size);
  if (error == os::kErrorFileNotFound || error == os::kErrorPathNotFound) {
    Diagnose("configuration file %s: not found", file);
    return false;
  }
  if (error != 0) {
    char why[kErrorTextCapacity];
    Diagnose("configuration file %s: cannot be read, error %s", file, ErrorText(error, why));
    return false;
  }
  if (size == 0) {
    Diagnose("configuration file %s: read; it is empty", file);
    return false;
  }
  const NonText found = FindNonText(head, size);
  // Only the head was read, so a stray character further on goes unnoticed. Either way the answer
  // is true: odd content is reported, not refused.
  if (found.Offset < 0) {
    Diagnose("configuration file %s: read", file);
  } else {
    Diagnose("configuration file %s: read, but it does not look like text (character 0x%02X at byte %u); "
             "a profile file is text in sections",
             file, static_cast<unsigned>(found.Value), static_cast<unsigned>(found.Offset));
  }
  return true;
}

void ReportConfigKeys(const wchar_t* path, const wchar_t* section) {
  char file[kConfigPathCapacity];
  char where[kSectionNameCapacity];
  Narrow(path, file);
  Narrow(section, where);
  wchar_t keys[kConfigValueCapacity];
  // Leaves an empty list should the call below write nothing.
  keys[0] = keys[1] = 0;
  // A null key name asks for the names of all keys in the section, each with its own terminator.
  const std::uint32_t n = os::GetPrivateProfileStringW(section, nullptr, L"", keys, kConfigValueCapacity, path);
  // The list ends in two terminators; a cut list's last key may be a part.
  keys[kConfigValueCapacity - 2] = keys[kConfigValueCapacity - 1] = 0;
  if (n == 0 || keys[0] == 0) {
    Diagnose("configuration file %s: no section [%s] with entries; nothing taken from it", file, where);
    return;
  }
  int unknown = 0;
  // "Port", 0, "Foo", 0, 0 is walked from index 0 to 5 to 9, where the empty name ends it. The two
  // terminators forced above keep the inner scan inside the buffer even for a cut list.
  for (const wchar_t* key = keys; key < keys + kConfigValueCapacity && *key != 0;) {
    const wchar_t* next = key;
    while (*next != 0) ++next;
    if (!Known(key)) {
      // Counting goes on past the limit for the closing line: 20 unknown keys give 16 lines and "4
      // further".
      if (++unknown <= kMaxUnknownKeyLines) {
        char name[96];
        Diagnose("configuration %s [%s]: unknown key %s; ignored (the keys are Protocol, Address, Port, "
                 "MaxReceiveSize and DisableNagle)",
                 file, where, Narrow(key, name));
      }
    }
    key = next + 1;
  }
  if (unknown > kMaxUnknownKeyLines)
    Diagnose("configuration %s [%s]: and %d further unknown keys", file, where, unknown - kMaxUnknownKeyLines);
}

void ReportUnformedConfigPath(int which) {
  if (which < 0 || which >= kConfigFileCount) return;
  // A folder the system does not have is no configuration that was skipped.
  const char* folder = FolderName(which);
  if (folder == nullptr) return;
  Diagnose("configuration file in the %s: skipped, the folder is not known or its path is too long", folder);
}

// Does not look for the section itself; the caller must have found it missing from these files.
// The loop runs to kConfigFileCount, which must therefore not exceed the array's three entries.
void ReportSectionNowhere(const wchar_t* const (&paths)[3], const wchar_t* section) {
  char where[kSectionNameCapacity];
  Narrow(section, where);
  for (int which = 0; which < kConfigFileCount; ++which) {
    if (paths[which] == nullptr) {
      ReportUnformedConfigPath(which);
      continue;
    }
    // A file that is missing, unreadable or empty has had its one line already.
    if (!ReportConfigFile(paths[which])) continue;
    char file[kConfigPathCapacity];
    Diagnose("configuration file %s: no section [%s] with entries", Narrow(paths[which], file), where);
  }
}

}  // namespace simbus
