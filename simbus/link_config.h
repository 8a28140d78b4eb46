// How one SimBus_Open reaches the simulator: the endpoint chosen by a
// configuration index from the "SimBus.cfg" files and the registry's ports,
// and the client's one-time start of WinSock.
#pragma once

#include <cstddef>
#include <cstdint>

namespace simbus {

// The TCP values are the system's address-family numbers, handed on as such
// to name resolution.
enum class LinkProtocol : std::uint32_t { Pipe = 1, IPv4 = 2, IPv6 = 23 };

inline constexpr std::size_t kEndpointTextCapacity = 1024;  // with the terminator
inline constexpr std::uint32_t kConfiguredReceiveSizeDefault = 41088;
// The index that reads no file at all.
inline constexpr std::uint32_t kNoConfigIndex = 0xFFFFFFFFu;
inline constexpr std::size_t kSectionNameCapacity = 40;
inline constexpr std::size_t kConfigPathCapacity = 260;
// Profile values are seen through a buffer of this many characters.
inline constexpr std::size_t kConfigValueCapacity = 2048;
// The presence test only needs to know that a section has one entry.
inline constexpr std::size_t kSectionProbeCapacity = 60;
// A registry port is read into 20 bytes: 10 wide characters with the terminator.
inline constexpr std::size_t kRegistryPortChars = 10;

struct EndpointConfig {
  LinkProtocol Protocol = LinkProtocol::Pipe;
  // Pipe: the server (empty means "."); TCP: host name or numeric address.
  wchar_t Address[kEndpointTextCapacity] = {};
  // Pipe: the pipe's own name (empty means the default); TCP: the service.
  wchar_t Port[kEndpointTextCapacity] = {};
  std::uint32_t MaxReceiveSize = kConfiguredReceiveSizeDefault;
  bool DisableNagle = false;
};

// The section an index selects: "SimBus" for 0, "SimBus.N" otherwise.
// Meaningless for kNoConfigIndex, which reads no section.
void ConfigSectionName(std::uint32_t index, wchar_t (&name)[kSectionNameCapacity]);

// True for 0 and kNoConfigIndex; for a numbered index, true when one of the
// three files holds that section with at least one entry.
bool ConfigSectionPresent(std::uint32_t index);

// Defaults, then (unless kNoConfigIndex) each of the three files in order.
void LoadEndpointConfig(std::uint32_t index, EndpointConfig& config);

// Applies one file's section to the configuration, key by key.
void ReadConfigSection(const wchar_t* path, std::uint32_t index, EndpointConfig& config);

// Empties the port, then reads the simulator's published port for the
// protocol; true when a value was read. The port is always terminated.
bool ReadRegistryPort(bool ipv6, wchar_t (&port)[kEndpointTextCapacity]);

// A TCP port written as a number (decimal digits, or a minus and digits)
// that no port has: 0, negative, or above 65535. Other text is a service
// name, left to name resolution; an empty port is not out of range.
inline constexpr std::uint32_t kHighestPort = 65535;
bool PortOutOfRange(const wchar_t* port);

// True when WinSock is started for the client; tries again after a failure.
// Under WinsockLock, against a close stopping it.
bool StartWinsockOnce();

// WinSock starts with a TCP attempt and stops when the module's last
// connection has closed. A close on one thread and an open on another must
// not stop it under the open: the attempt counts itself for its whole life
// (start, connect, its connection counted or closed), and stopping looks
// at connections and attempts under the same lock.
class WinsockAttempt {
 public:
  WinsockAttempt();
  ~WinsockAttempt();  // the last use gone: WinSock stops, as after a close
  WinsockAttempt(const WinsockAttempt&) = delete;
  WinsockAttempt& operator=(const WinsockAttempt&) = delete;
};

// Stops WinSock when it is started and no connection and no attempt is left.
void StopWinsockIfUnused();

// The three configuration files, in the order they are applied: 0 public
// documents, 1 the user's documents, 2 the current directory. False when that
// file's path cannot be formed.
inline constexpr int kConfigFileCount = 3;
bool ConfigFilePath(int which, wchar_t (&path)[kConfigPathCapacity]);

// Copies text into a fixed buffer, cut and terminated.
template <std::size_t N>
void CopyCut(wchar_t (&out)[N], const wchar_t* text) {
  std::size_t i = 0;
  for (; i + 1 < N && text[i] != 0; ++i) out[i] = text[i];
  out[i] = 0;
}

// Whole-string comparison without regard to case, as the system compares.
bool SameText(const wchar_t* a, const wchar_t* b);

// The decimal conversion of profile values, as the C run-time's _wtoi:
// leading blanks, a sign, digits up to the first other character, 0 for none.
std::int32_t TextToInt(const wchar_t* text);

}  // namespace simbus
