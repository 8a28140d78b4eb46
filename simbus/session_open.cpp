#include "simbus/session_open.h"

#include <cstring>

#include "simbus/client_connection.h"
#include "simbus/client_globals.h"
#include "simbus/diagnostics.h"
#include "simbus/error_text.h"
#include "simbus/os/os_seam.h"
#include "simbus/protocol_names.h"
#include "simbus/send_batch.h"
#include "simbus/session_close.h"
#include "simbus/wire_records.h"

namespace simbus {
namespace {

constexpr std::uint32_t kOpenRecordSize = sizeof(OpenRecord);
constexpr std::uint32_t kFamilyTag = 0x50334400;
constexpr std::uint32_t kClientVersion[4] = {4, 2, 0, 0};

// The server at the far end of a pipe may be another machine ("Address"):
// it may identify this client but never act as it.
constexpr std::uint32_t kPipeOpenFlags =
    os::kFileFlagOverlapped | os::kSecuritySqosPresent | os::kSecurityIdentification;

// Appends text at `at`, never past the last character before the terminator.
template <std::size_t N>
void Append(wchar_t (&out)[N], std::size_t& at, const wchar_t* text) {
  for (; *text != 0 && at + 1 < N; ++text) out[at++] = *text;
  out[at] = 0;
}

bool ConnectPipe(ClientConnection& connection, const wchar_t* address, const wchar_t* port,
                 std::uint32_t maxReceiveSize, bool disableNagle) {
  wchar_t name[kPipeNameCapacity];
  FormatPipeName(address, port, name);
  char shown[kPipeNameCapacity];
  Narrow(name, shown);
  os::OsHandle pipe;
  for (;;) {
    pipe = os::CreateFileW(name, os::kGenericRead | os::kGenericWrite, 0, os::kOpenExisting,
                           kPipeOpenFlags);
    if (pipe != os::kInvalidHandle) break;
    const std::uint32_t error = os::GetLastError();
    if (error != os::kErrorPipeBusy) {
      char why[kErrorTextCapacity];
      Diagnose("open: pipe %s: error %s", shown, ErrorText(error, why));
      return true;
    }
    if (!os::WaitNamedPipeW(name, kPipeBusyWaitMs)) {
      Diagnose("open: pipe %s: busy, no instance came free", shown);
      return true;
    }
  }
  if (!connection.Attach(pipe, maxReceiveSize, disableNagle)) {
    char why[kErrorTextCapacity];
    Diagnose("open: pipe %s: could not be set up, error %s", shown, ErrorText(os::GetLastError(), why));
    os::CloseHandle(pipe);
    return true;
  }
  Diagnose("open: pipe %s: connected", shown);
  connection.Reset();
  connection.PostReceive();
  return false;
}

bool ConnectSocket(ClientConnection& connection, int family, const wchar_t* address,
                   const wchar_t* port, std::uint32_t maxReceiveSize, bool disableNagle) {
  os::AddrInfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = os::kSockStream;
  hints.ai_protocol = os::kIpProtoTcp;
  os::AddrInfo* found = nullptr;
  char host[96], service[32];
  Narrow(address, host);
  Narrow(port, service);
  const char* const version = family == static_cast<int>(LinkProtocol::IPv6) ? "IPv6" : "IPv4";
  if (const int error = os::GetAddrInfoW(address, port, &hints, &found); error != 0 || found == nullptr) {
    if (found != nullptr) os::FreeAddrInfoW(found);
    char why[kErrorTextCapacity];
    Diagnose("open: %s %s port %s: the address or port does not resolve, error %s", version, host, service,
             ErrorText(static_cast<std::uint32_t>(error), why));
    return true;
  }
  // Only the first address is tried; connect blocks with the system's time-out.
  const os::AddrInfo& first = *found;
  const os::OsHandle s = os::socket(first.ai_family, first.ai_socktype, first.ai_protocol);
  bool failed = s == os::kInvalidHandle;
  if (!failed &&
      os::connect(s, first.ai_addr, static_cast<int>(first.ai_addrlen)) == os::kSocketError)
    failed = true;
  if (!failed && !connection.Attach(s, maxReceiveSize, disableNagle)) failed = true;
  os::FreeAddrInfoW(found);
  if (failed) {
    char why[kErrorTextCapacity];
    Diagnose("open: %s %s port %s: error %s", version, host, service,
             ErrorText(static_cast<std::uint32_t>(os::WSAGetLastError()), why));
    if (s != os::kInvalidHandle) os::closesocket(s);
    return true;
  }
  Diagnose("open: %s %s port %s: connected", version, host, service);
  connection.Reset();
  connection.PostReceive();
  return false;
}

// One attempt of the chain, on a connection of its own that is closed again
// when it fails. A TCP attempt without a port is made and fails; so is one
// whose port is a number no port has, which resolution might otherwise
// take modulo 65536 and connect somewhere nobody configured.
bool Attempt(ClientConnection** slot, ChannelKind kind, int family, const EndpointConfig& config,
             const wchar_t* address, const wchar_t* port) {
  ClientConnection* connection = ClientConnection::Create(kind);
  const bool noPort = kind == ChannelKind::Socket && port[0] == 0;
  const bool badPort = kind == ChannelKind::Socket && PortOutOfRange(port);
  if (noPort || badPort) {
    char host[96], service[32];
    const char* const version = family == static_cast<int>(LinkProtocol::IPv6) ? "IPv6" : "IPv4";
    if (noPort)
      Diagnose("open: %s %s: no port (none configured, none published in the registry)", version,
               Narrow(address, host));
    else
      Diagnose("open: %s %s port %s: not a port number (1 to %u); not tried", version, Narrow(address, host),
               Narrow(port, service), static_cast<unsigned>(kHighestPort));
  }
  const bool failed = connection == nullptr || noPort || badPort ||
                      ConnectTransport(*connection, family, address, port, config.MaxReceiveSize,
                                       config.DisableNagle) == ConnectResult::Failed;
  if (failed) {
    static_cast<void>(CloseConnection(connection));
    return false;
  }
  *slot = connection;
  return true;
}

}  // namespace

void FormatPipeName(const wchar_t* address, const wchar_t* port,
                    wchar_t (&name)[kPipeNameCapacity]) {
  std::size_t at = 0;
  name[0] = 0;
  Append(name, at, L"\\\\");
  Append(name, at, address[0] != 0 ? address : L".");
  Append(name, at, L"\\pipe\\");
  Append(name, at, port[0] != 0 ? port : SIMBUS_WIDE(SIMBUS_DEFAULT_PIPE_NAME));
}

ConnectResult ConnectTransport(ClientConnection& connection, int family, const wchar_t* address,
                               const wchar_t* port, std::uint32_t maxReceiveSize, bool disableNagle) {
  const bool failed = connection.Kind() == ChannelKind::Pipe
                          ? ConnectPipe(connection, address, port, maxReceiveSize, disableNagle)
                          : ConnectSocket(connection, family, address, port, maxReceiveSize, disableNagle);
  return failed ? ConnectResult::Failed : ConnectResult::Connected;
}

EstablishResult EstablishConnection(ClientConnection** slot, std::uint32_t configIndex) {
  *slot = nullptr;
  if (!ConfigSectionPresent(configIndex)) return kSectionMissing;
  EndpointConfig config;
  LoadEndpointConfig(configIndex, config);
  {
    char address[96], port[96];
    Diagnose("configuration used: protocol %s, address \"%s\", port \"%s\", records up to %u bytes, Nagle %s",
             config.Protocol == LinkProtocol::IPv4   ? "IPv4"
             : config.Protocol == LinkProtocol::IPv6 ? "IPv6"
                                                     : "pipe",
             Narrow(config.Address, address), Narrow(config.Port, port),
             static_cast<unsigned>(config.MaxReceiveSize), config.DisableNagle ? "off" : "on");
  }

  enum class Step { Pipe, IPv6, IPv4, LastPipe, Connected } step;
  switch (config.Protocol) {
    case LinkProtocol::IPv6: step = Step::IPv6; break;
    case LinkProtocol::IPv4: step = Step::IPv4; break;
    default: step = Step::Pipe; break;
  }

  while (step != Step::Connected) {
    switch (step) {
      case Step::Pipe:
        if (Attempt(slot, ChannelKind::Pipe, 0, config, config.Address, config.Port)) {
          step = Step::Connected;
          break;
        }
        if (config.Address[0] != 0 && !SameText(config.Address, L".")) return kNoAttemptConnected;
        CopyCut(config.Address, L"::1");
        ReadRegistryPort(true, config.Port);
        step = Step::IPv6;
        break;
      case Step::IPv6:
      case Step::IPv4: {
        const bool ipv6 = step == Step::IPv6;
        // WinSock stops whenever the module's last connection closes, failed
        // attempts included, so every TCP attempt starts it again.
        const int family = static_cast<int>(ipv6 ? LinkProtocol::IPv6 : LinkProtocol::IPv4);
        bool connected;
        {
          WinsockAttempt attempt;
          if (!StartWinsockOnce()) return kNoAttemptConnected;
          connected = Attempt(slot, ChannelKind::Socket, family, config, config.Address, config.Port);
        }
        if (connected) {
          step = Step::Connected;
          break;
        }
        if (ipv6) {
          if (!SameText(config.Address, L"::1")) return kNoAttemptConnected;
          CopyCut(config.Address, L"127.0.0.1");
          ReadRegistryPort(false, config.Port);
          step = Step::IPv4;
        } else {
          if (!SameText(config.Address, L"127.0.0.1")) return kNoAttemptConnected;
          CopyCut(config.Address, L".");
          config.Port[0] = 0;
          step = Step::LastPipe;
        }
        break;
      }
      case Step::LastPipe:
        if (!Attempt(slot, ChannelKind::Pipe, 0, config, L".", L"")) return kNoAttemptConnected;
        step = Step::Connected;
        break;
      case Step::Connected:
        break;
    }
  }
  // Inside the simulator's process the connection registers with its main
  // window; the outcome never changes what SimBus_Open answers.
  RegisterWithHost(**slot);
  return kConnected;
}

}  // namespace simbus

extern "C" SimBusResult KVO_CALL SimBus_Open(SimBusHandle* handle, const char* name, void* window,
                                             std::uint32_t windowMessage, void* event,
                                             std::uint32_t configIndex) {
  using namespace simbus;
  // An argument refused leaves the caller's slot as it was.
  if (handle == nullptr || name == nullptr) return kSimBusInvalidArg;
  // Where the system has no window messages a window can never be told of
  // a record: the application must pass its event instead.
  if (window != nullptr && !os::WindowMessagesAvailable()) return kSimBusInvalidArg;
  *handle = nullptr;
  ClientConnection* connection = nullptr;
  const EstablishResult established = EstablishConnection(&connection, configIndex);
  if (established == kSectionMissing) {
    Diagnose("open: no section for configuration index %u in any SimBus.cfg", static_cast<unsigned>(configIndex));
    return kSimBusInvalidArg;
  }
  if (established != kConnected) {
    Diagnose("open: no attempt reached the simulator");
    return kSimBusFail;
  }

  // Records may arrive from here on; their notices wait until the open has
  // succeeded, so that an open that fails tells the application nothing.
  connection->HoldNotices();
  connection->SetNotification(nullptr, static_cast<os::WindowHandle>(window), windowMessage,
                              reinterpret_cast<os::OsHandle>(event));

  SimBusResult result = kSimBusFail;
  std::uint8_t* space = nullptr;
  switch (ReserveRecord(connection, kOpenRecordSize, &space)) {
    case ReserveResult::Reserved: {
      auto* record = reinterpret_cast<OpenRecord*>(space);
      record->Header.Size = kOpenRecordSize;
      record->Header.Version = kRequestVersion;
      record->Header.RecordId = kRecordIdOpen;
      if (!CopyWireName(record->ApplicationName, name)) {
        result = kSimBusNameTooLong;
        break;
      }
      record->Reserved = 0;
      record->FamilyTag = kFamilyTag;
      std::memcpy(record->Version, kClientVersion, sizeof(kClientVersion));
      // A flush the channel refused (it closed after the reservation, or
      // the write failed as it started) sent no Open record: that open
      // failed, with E_FAIL whatever the link recorded.
      if (FlushBatch(connection) == FlushResult::Sent) {
        *handle = connection;
        connection->ReleaseNotices();
        return kSimBusOk;
      }
      break;
    }
    case ReserveResult::Broken:
      result = BrokenLinkResult(*connection);
      break;
    case ReserveResult::Refused:
    case ReserveResult::Backlogged:  // not on a fresh connection
      break;
  }
  CloseConnection(connection);
  return result;
}
