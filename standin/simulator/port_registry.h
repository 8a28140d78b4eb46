// Where the simulator tells its clients which TCP ports it listens on: text
// values under the current user's key of the simulator.
#pragma once

#include <cstdint>
#include <optional>

namespace simstandin {

inline constexpr wchar_t kPortRegistryKey[] = L"SOFTWARE\\SimVendor\\SimHost v4";
inline constexpr wchar_t kPortValueIPv4[] = L"SimBus_Port_IPv4";
inline constexpr wchar_t kPortValueIPv6[] = L"SimBus_Port_IPv6";

// Writes each given port as decimal text (REG_SZ) and deletes the value of a
// port not given, so that no stale port of an earlier run is left behind.
bool PublishPorts(std::optional<std::uint16_t> ipv4, std::optional<std::uint16_t> ipv6);

// Deletes both values (the key stays). True when neither is left.
bool UnpublishPorts();

}  // namespace simstandin
