// Opening a session: SimBus_Open's steps behind the export, the protocol
// fallback chain that finds the simulator, and the connect of one transport.
#pragma once

#include <cstddef>
#include <cstdint>

#include "simbus/link_config.h"
#include "simbus/simbus_api.h"

namespace simbus {

class ClientConnection;

// EstablishConnection's answers.
enum class EstablishResult : std::uint32_t { Connected = 0, NoAttemptConnected = 1, SectionMissing = 3 };
inline constexpr EstablishResult kConnected = EstablishResult::Connected;
inline constexpr EstablishResult kNoAttemptConnected = EstablishResult::NoAttemptConnected;
inline constexpr EstablishResult kSectionMissing = EstablishResult::SectionMissing;

// Pipe names are formatted into this many characters, cut to one less.
inline constexpr std::size_t kPipeNameCapacity = 260;
// How long one wait for a free instance of a busy pipe may take.
inline constexpr std::uint32_t kPipeBusyWaitMs = 5000;

// Connects along the chain that the configuration index selects. The slot
// holds the connection only when the answer is kConnected.
[[nodiscard]] EstablishResult EstablishConnection(ClientConnection** slot, std::uint32_t configIndex);

// Opens the transport of the connection's kind and hands it to its channel:
// attached, reset into Connected, first receive posted. family is
// LinkProtocol::IPv4 or IPv6 for a socket, unused for a pipe. Nothing is
// left open when it fails.
enum class ConnectResult { Connected, Failed };
[[nodiscard]] ConnectResult ConnectTransport(ClientConnection& connection, int family, const wchar_t* address,
                      const wchar_t* port, std::uint32_t maxReceiveSize, bool disableNagle);

// "\\server\pipe\name", with "." for an empty server and the simulator's
// default name for an empty port; cut to kPipeNameCapacity - 1.
void FormatPipeName(const wchar_t* address, const wchar_t* port,
                    wchar_t (&name)[kPipeNameCapacity]);

}  // namespace simbus
