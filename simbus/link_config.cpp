/*
 * Works out how to reach the simulator and keeps Winsock started while something needs it.
 * Defaults are set first, then one section from up to three profile files is laid over them in a
 * fixed order; an absent or empty key leaves the earlier value, and a later file overrides an
 * earlier one, except that the receive limit can only rise. The registry supplies a port when a
 * file changes the protocol under an earlier port. The Winsock functions share a start flag and an
 * attempt count under one lock.
 */
#include "simbus/link_config.h"

#include <cstdio>
#include <cstring>

#include "simbus/client_globals.h"
#include "simbus/config_report.h"
#include "simbus/diagnostics.h"
#include "simbus/receive_framing.h"
#include "simbus/os/os_seam.h"
#include "simbus/protocol_names.h"

namespace simbus {
namespace {

constexpr std::uint16_t kWinsockVersion = 0x0002;       // 2.0

// " (not a whole number: read as 100)" for a value the conversion reads
// other than it is written; empty for a plain number.
void ReadAs(const wchar_t* value, std::int32_t converted, char (&out)[96]) {
  out[0] = 0;
  switch (NumberFormOf(value)) {
    case NumberForm::TrailingText:
      std::snprintf(out, sizeof out, " (not a whole number: read as %d)", static_cast<int>(converted));
      break;
    case NumberForm::Beyond:
      std::snprintf(out, sizeof out, " (too large: read as %d)", static_cast<int>(converted));
      break;
    case NumberForm::NotANumber:
      std::snprintf(out, sizeof out, " (not a number: read as 0)");
      break;
    // Printed unsigned because the receive limit is used that way: -1 reads as 4294967295.
    case NumberForm::Negative:
      std::snprintf(out, sizeof out, " (negative: read as %u)", static_cast<unsigned>(converted));
      break;
    case NumberForm::Whole:
      break;
  }
}

// An absent key and an empty one both come back as an empty string, which callers take as "not
// set". A value longer than the buffer is cut.
void ReadValue(const wchar_t* path, const wchar_t* section, const wchar_t* key,
               wchar_t (&value)[kConfigValueCapacity]) {
  value[0] = 0;
  os::GetPrivateProfileStringW(section, key, L"", value, kConfigValueCapacity, path);
  value[kConfigValueCapacity - 1] = 0;
}

}  // namespace

// Ignores case, so "ipv4" in a file matches IPv4.
bool SameText(const wchar_t* a, const wchar_t* b) { return os::lstrcmpiW(a, b) == 0; }

// Reads leading white space, one optional sign and the digits up to the first other character: "
// -12ab" gives -12, "abc" gives 0. Callers that must tell a written 0 from text use NumberFormOf.
std::int32_t TextToInt(const wchar_t* text) {
  while (*text == L' ' || (*text >= L'\t' && *text <= L'\r')) ++text;
  bool negative = false;
  if (*text == L'-' || *text == L'+') negative = *text++ == L'-';
  // Clamped as the C run-time clamps an out-of-range conversion.
  std::int64_t value = 0;
  for (; *text >= L'0' && *text <= L'9'; ++text) {
    value = value * 10 + (*text - L'0');
    // Held at 2147483648, one past the largest positive result, so that the same bound serves both
    // signs: "4000000000" ends as 2147483647 and "-4000000000" as -2147483648. Clamping at each
    // digit also keeps the 64-bit product from overflowing, however long the text.
    if (value > 0x80000000LL) value = 0x80000000LL;
  }
  if (negative) return static_cast<std::int32_t>(-value);
  return value > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<std::int32_t>(value);
}

// Index 0 is the plain section name; another index is appended after a dot, so 12 gives the name
// followed by ".12".
void ConfigSectionName(std::uint32_t index, wchar_t (&name)[kSectionNameCapacity]) {
  CopyCut(name, SIMBUS_WIDE(SIMBUS_CONFIG_SECTION));
  if (index == 0) return;
  wchar_t digits[11];
  int n = 0;
  // Yields the lowest digit first, hence the backward copy below: 12 is stored as '2', '1'. Ten
  // digits are the most a 32-bit index can have.
  do {
    digits[n++] = static_cast<wchar_t>(L'0' + index % 10);
    index /= 10;
  } while (index != 0);
  std::size_t at = 0;
  while (name[at] != 0) ++at;
  // Room for the dot, the digits and the terminator is checked before anything is written; if it
  // lacks, the name stays without its suffix.
  if (at + 1 + n + 1 > kSectionNameCapacity) return;
  name[at++] = L'.';
  while (n > 0) name[at++] = digits[--n];
  name[at] = 0;
}

// Maps 0 to the public documents folder, 1 to the user's documents and 2 to the current directory;
// any other number forms no path. This numbering is also the order of precedence, as
// LoadEndpointConfig reads upwards and later files win.
bool ConfigFilePath(int which, wchar_t (&path)[kConfigPathCapacity]) {
  path[0] = 0;
  const wchar_t* file = SIMBUS_WIDE(SIMBUS_CONFIG_FILE);
  if (which == 0 || which == 1) {
    wchar_t* folder = nullptr;
    const os::KnownFolder id =
        which == 0 ? os::KnownFolder::PublicDocuments : os::KnownFolder::Documents;
    // A folder this system does not have holds no file.
    if (os::KnownFolderName(id) == nullptr) return false;
    if (os::SHGetKnownFolderPath(id, &folder) < 0) {
      // The system asks for the pointer to be released whether or not the
      // lookup succeeded.
      os::CoTaskMemFree(folder);
      return false;
    }
    const bool formed = os::PathCombineW(path, folder, file) != nullptr;
    // The combined path is a copy in the caller's buffer, so the folder string can go once
    // PathCombineW has returned.
    os::CoTaskMemFree(folder);
    return formed;
  }
  if (which == 2) {
    wchar_t folder[kConfigPathCapacity];
    const std::uint32_t n = os::GetCurrentDirectoryW(kConfigPathCapacity, folder);
    // Zero is a failure; a count at or above the capacity is the size that would have been needed,
    // and the buffer then holds no usable path.
    if (n == 0 || n >= kConfigPathCapacity) return false;
    return os::PathCombineW(path, folder, file) != nullptr;
  }
  return false;
}

// Index 0 and kNoConfigIndex pass without a look at any file. Otherwise one file with at least one
// entry in the section is enough; a header with nothing below it counts as absent.
bool ConfigSectionPresent(std::uint32_t index) {
  if (index == 0 || index == kNoConfigIndex) return true;
  wchar_t section[kSectionNameCapacity];
  ConfigSectionName(index, section);
  wchar_t paths[kConfigFileCount][kConfigPathCapacity];
  // Starts as nulls, so a path that could not be formed reaches the report as null.
  const wchar_t* formed[kConfigFileCount] = {};
  for (int which = 0; which < kConfigFileCount; ++which) {
    if (!ConfigFilePath(which, paths[which])) continue;
    formed[which] = paths[which];
    wchar_t entries[kSectionProbeCapacity];
    if (os::GetPrivateProfileSectionW(section, entries, kSectionProbeCapacity, paths[which]) > 0)
      return true;
  }
  ReportSectionNowhere(formed, section);
  return false;
}

void LoadEndpointConfig(std::uint32_t index, EndpointConfig& config) {
  // Every field is set before any file is read, because ReadConfigSection writes only what a file
  // names and compares the receive limit with the value already there.
  config.Protocol = LinkProtocol::Pipe;
  config.Address[0] = 0;
  config.Port[0] = 0;
  config.MaxReceiveSize = kConfiguredReceiveSizeDefault;
  config.DisableNagle = false;
  if (index == kNoConfigIndex) {
    Diagnose("configuration: index %u reads no file; the defaults stand", static_cast<unsigned>(index));
    return;
  }
  for (int which = 0; which < kConfigFileCount; ++which) {
    wchar_t path[kConfigPathCapacity];
    if (ConfigFilePath(which, path))
      ReadConfigSection(path, index, config);
    else
      ReportUnformedConfigPath(which);
  }
}

void ReadConfigSection(const wchar_t* path, std::uint32_t index, EndpointConfig& config) {
  wchar_t section[kSectionNameCapacity];
  ConfigSectionName(index, section);
  wchar_t value[kConfigValueCapacity];

  char file[kConfigPathCapacity];
  char where[kSectionNameCapacity];
  char text[96];
  Narrow(path, file);
  Narrow(section, where);
  // A missing file still goes through the profile reader, which gives its
  // keys as empty: only what is said about it differs.
  if (ReportConfigFile(path)) ReportConfigKeys(path, section);

  // Protocol is read before Port on purpose: it may replace the port with the registry's, and a
  // Port in this same file must then have the last word.
  ReadValue(path, section, L"Protocol", value);
  if (SameText(value, L"Auto") || SameText(value, L"Pipe")) {
    config.Protocol = LinkProtocol::Pipe;
  } else if (SameText(value, L"IPv4") || SameText(value, L"IPv6")) {
    const bool ipv6 = SameText(value, L"IPv6");
    config.Protocol = ipv6 ? LinkProtocol::IPv6 : LinkProtocol::IPv4;
    // A port named by an earlier file belonged to the protocol before; the
    // registry knows the simulator's port for the new one.
    if (config.Port[0] != 0) ReadRegistryPort(ipv6, config.Port);
  } else if (value[0] != 0) {
    Diagnose("configuration %s [%s]: Protocol=%s is not Auto, Pipe, IPv4 or IPv6; ignored", file, where,
             Narrow(value, text));
  }

  ReadValue(path, section, L"Address", value);
  if (value[0] != 0) CopyCut(config.Address, value);
  ReadValue(path, section, L"Port", value);
  if (value[0] != 0) CopyCut(config.Port, value);

  ReadValue(path, section, L"MaxReceiveSize", value);
  if (value[0] != 0) {
    const std::int32_t converted = TextToInt(value);
    const auto limit = static_cast<std::uint32_t>(converted);
    char read[96];
    ReadAs(value, converted, read);
    // The largest value over the default and all files wins, whatever their order. The comparison
    // is unsigned, which is why a negative setting passes it.
    if (limit > config.MaxReceiveSize) {
      config.MaxReceiveSize = limit;
      if (converted < 0)
        // The setting is unsigned: a negative number is a very large one,
        // and only the framing's own bound is left.
        Diagnose("configuration %s [%s]: MaxReceiveSize=%s is negative and reads as %u; records up to the %u "
                 "bytes a record may have are accepted",
                 file, where, Narrow(value, text), static_cast<unsigned>(limit),
                 static_cast<unsigned>(kReceiveBufferLimit));
      else if (limit > kReceiveBufferLimit)
        Diagnose("configuration %s [%s]: MaxReceiveSize=%s%s is above the %u bytes a record may have; longer "
                 "records close the link",
                 file, where, Narrow(value, text), read, static_cast<unsigned>(kReceiveBufferLimit));
      else if (read[0] != 0)
        Diagnose("configuration %s [%s]: MaxReceiveSize=%s%s; taken", file, where, Narrow(value, text), read);
    } else if (NumberFormOf(value) == NumberForm::NotANumber) {
      Diagnose("configuration %s [%s]: MaxReceiveSize=%s is not a number; ignored", file, where,
               Narrow(value, text));
    } else {
      Diagnose("configuration %s [%s]: MaxReceiveSize=%s%s does not raise the limit of %u; ignored", file, where,
               Narrow(value, text), read, static_cast<unsigned>(config.MaxReceiveSize));
    }
  }
  ReadValue(path, section, L"DisableNagle", value);
  if (value[0] != 0) {
    const std::int32_t converted = TextToInt(value);
    // Unlike the limit, a later file can turn this back off. Any nonzero number sets it, while
    // "true" reads as 0 and leaves Nagle's algorithm on.
    config.DisableNagle = converted != 0;
    const NumberForm form = NumberFormOf(value);
    if (form == NumberForm::NotANumber || form == NumberForm::TrailingText)
      Diagnose("configuration %s [%s]: DisableNagle=%s is not a number; it reads as %d, so Nagle's algorithm "
               "is %s",
               file, where, Narrow(value, text), static_cast<int>(converted), config.DisableNagle ? "off" : "on");
  }
}

// Judges only text made of digits after an optional minus: "0", "-5" and "70000" are out of range,
// while an empty text or a service name such as "http" answers false and is left to name
// resolution.
bool PortOutOfRange(const wchar_t* port) {
  const bool negative = *port == L'-';
  const wchar_t* digit = negative ? port + 1 : port;
  if (*digit == 0) return false;
  std::uint32_t value = 0;
  for (; *digit != 0; ++digit) {
    if (*digit < L'0' || *digit > L'9') return false;
    // Stops growing once above kHighestPort, so a long run of digits cannot wrap back into range;
    // the loop still goes on to find a character that is not a digit.
    if (value <= kHighestPort) value = value * 10 + static_cast<std::uint32_t>(*digit - L'0');
  }
  return negative || value == 0 || value > kHighestPort;
}

// Overwrites the port even on failure, leaving it empty. True says the value was read, not that it
// was usable: data without a terminator also gives true with an empty port.
bool ReadRegistryPort(bool ipv6, wchar_t (&port)[kEndpointTextCapacity]) {
  // The read may fill its window without a terminator, or with data that is
  // not text at all: start from zeros and accept only a terminated string.
  std::memset(port, 0, sizeof(wchar_t) * kRegistryPortChars);
  os::OsHandle key = os::kInvalidHandle;
  if (os::RegOpenKeyExW(os::RegistryRoot::CurrentUser, SIMBUS_WIDE(SIMBUS_REGISTRY_KEY), 0,
                        os::kKeyRead, &key) != 0)
    return false;
  std::uint32_t bytes = sizeof(wchar_t) * kRegistryPortChars;
  const bool read =
      os::RegQueryValueExW(key,
                           ipv6 ? SIMBUS_WIDE(SIMBUS_PORT_VALUE_IPV6) : SIMBUS_WIDE(SIMBUS_PORT_VALUE_IPV4),
                           nullptr, port, &bytes) == 0;
  os::RegCloseKey(key);
  if (!read) {
    port[0] = 0;
    return false;
  }
  // A value of 10 bytes is 5 characters; an odd last byte is dropped by the division and cleared
  // with the rest.
  const std::size_t chars = bytes / sizeof(wchar_t);
  if (chars < kRegistryPortChars) {
    // Anything past the data is not part of the value.
    for (std::size_t i = chars; i < kRegistryPortChars; ++i) port[i] = 0;
  }
  bool terminated = false;
  for (std::size_t i = 0; i < kRegistryPortChars && !terminated; ++i) terminated = port[i] == 0;
  if (!terminated) port[0] = 0;
  return true;
}

// A failed start leaves the flag clear, so the next call tries again.
bool StartWinsockOnce() {
  ClientGlobals& globals = Globals();
  SectionGuard lock(&globals.WinsockLock);
  if (globals.WinsockStarted) return true;
  if (os::WSAStartup(kWinsockVersion) != 0) return false;
  globals.WinsockStarted = 1;
  return true;
}

// Counted before Winsock is started, an attempt keeps another thread's StopWinsockIfUnused from
// cleaning up under it.
WinsockAttempt::WinsockAttempt() {
  SectionGuard lock(&Globals().WinsockLock);
  ++Globals().WinsockAttempts;
}

WinsockAttempt::~WinsockAttempt() {
  {
    // The inner block ends the lock's scope before StopWinsockIfUnused takes the same lock.
    SectionGuard lock(&Globals().WinsockLock);
    --Globals().WinsockAttempts;
  }
  // A failed attempt's close found the attempt still counted; a channel
  // still alive is left to the close that outlives it.
  if (Globals().LiveChannelCount.load(std::memory_order_acquire) == 0) StopWinsockIfUnused();
}

// The test and the cleanup share the lock with starts and attempt counts, so no attempt can begin
// between them. Clearing the flag lets a later StartWinsockOnce start again, and keeps each
// WSACleanup paired with one successful WSAStartup.
void StopWinsockIfUnused() {
  ClientGlobals& globals = Globals();
  SectionGuard lock(&globals.WinsockLock);
  if (!globals.WinsockStarted || globals.WinsockAttempts != 0 ||
      globals.ConnectionCount.load(std::memory_order_acquire) != 0)
    return;
  os::WSACleanup();
  globals.WinsockStarted = 0;
}

}  // namespace simbus
