// libFuzzer target for the registry's port text: ReadRegistryPort over any
// raw value bytes that the scripted fake registry serves under the
// simulator's key, for either protocol, with the key or the value missing.
// The fake registry keeps no value type and the client asks for none (it
// passes no type pointer), so whatever type the simulator wrote, its bytes
// are all the client sees: they are the input.
//
// Checked against a model of the read: the value is taken only when it fits
// the window of kRegistryPortChars characters; a value that fills the window
// without a terminator, or is not there, reads as empty; the text is what
// the bytes hold up to the first zero character, an odd last byte dropped;
// the answer says whether a value was read; the port is terminated within
// the window whatever it held before, and nothing past the window is
// written; the key is closed again, and only the protocol's value is asked
// for.
//
// Input layout:
//   byte 0   bit 0: IPv6 (else IPv4); bit 1: the key is missing; bit 2: the
//            value is missing; bit 3: the value is under the other
//            protocol's name
//   the rest the value's bytes
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "simbus/link_config.h"
#include "simbus/protocol_names.h"
#include "tests/fakes/fake_link_os.h"
#include "tests/fakes/fake_os.h"

namespace {

namespace fake = simbus::fake;

const std::wstring kKey = SIMBUS_WIDE(SIMBUS_REGISTRY_KEY);
const std::wstring kV4 = SIMBUS_WIDE(SIMBUS_PORT_VALUE_IPV4);
const std::wstring kV6 = SIMBUS_WIDE(SIMBUS_PORT_VALUE_IPV6);
constexpr std::size_t kWindowBytes = sizeof(wchar_t) * simbus::kRegistryPortChars;

// What the port must read as, from the bytes alone.
std::wstring ExpectedText(const std::uint8_t* bytes, std::size_t size) {
  std::wstring text;
  const std::size_t chars = size / sizeof(wchar_t);
  for (std::size_t i = 0; i < chars; ++i) {
    wchar_t c;
    std::memcpy(&c, bytes + i * sizeof(wchar_t), sizeof c);
    if (c == 0) return text;
    text += c;
  }
  // No terminator within the window: nothing is taken.
  return chars < simbus::kRegistryPortChars ? text : std::wstring();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t flags = data[0];
  const bool ipv6 = flags & 1;
  const bool keyThere = !(flags & 2);
  const bool valueThere = !(flags & 4);
  const bool otherName = flags & 8;
  const std::uint8_t* value = data + 1;
  const std::size_t valueSize = size - 1;

  fake::ResetLink();
  if (keyThere) {
    fake::Link().Registry[kKey];
    if (valueThere) {
      std::vector<std::uint8_t> bytes(value, value + valueSize);
      // The fake copies even an empty value with memcpy, which must not be
      // given a null source: an empty vector with storage is not null.
      bytes.reserve(1);
      fake::Link().SetRegistryBytes(kKey, (ipv6 != otherName) ? kV6 : kV4, std::move(bytes));
    }
  }

  // Whatever the port held before: text and no terminator anywhere.
  static wchar_t port[simbus::kEndpointTextCapacity];
  std::wmemset(port, L'G', simbus::kEndpointTextCapacity);
  const bool read = simbus::ReadRegistryPort(ipv6, port);

  const bool taken = keyThere && valueThere && !otherName && valueSize <= kWindowBytes;
  FUZZ_CHECK(read == taken);
  const wchar_t* end = std::wmemchr(port, L'\0', simbus::kRegistryPortChars);
  FUZZ_CHECK(end != nullptr);
  const std::wstring text(port, static_cast<std::size_t>(end - port));
  FUZZ_CHECK(text == (taken ? ExpectedText(value, valueSize) : std::wstring()));
  for (std::size_t i = simbus::kRegistryPortChars; i < simbus::kEndpointTextCapacity; ++i)
    FUZZ_CHECK(port[i] == L'G');

  FUZZ_CHECK(fake::Link().OpenRegistryKeys == 0);
  const std::vector<std::wstring> asked = fake::Link().CallsStartingWith(L"reg:");
  if (keyThere)
    FUZZ_CHECK(asked == std::vector<std::wstring>{L"reg:" + (ipv6 ? kV6 : kV4)});
  else
    FUZZ_CHECK(asked.empty());
  fake::ResetLink();
  return 0;
}
