// A TCP socket: WSARecv and WSASend, closed with shutdown, CancelIo and
// closesocket.
#include "simbus/transport_io.h"

namespace simbus {

namespace {

IoStart SocketRead(os::OsHandle handle, const IoCall& call) {
  *call.Flags = 0;
  const bool succeeded = os::WSARecv(handle, call.Buffer, 1, nullptr, call.Flags, call.Overlapped) == 0;
  return StartedAs(succeeded, call, succeeded ? 0 : static_cast<std::uint32_t>(os::WSAGetLastError()));
}

IoStart SocketWrite(os::OsHandle handle, const IoCall& call) {
  const bool succeeded = os::WSASend(handle, call.Buffer, 1, nullptr, 0, call.Overlapped) == 0;
  return StartedAs(succeeded, call, succeeded ? 0 : static_cast<std::uint32_t>(os::WSAGetLastError()));
}

void SocketClose(os::OsHandle handle) {
  os::shutdown(handle, os::kSdBoth);
  os::CancelIo(handle);
  os::closesocket(handle);
}

bool SocketCompletionPasses(std::uint32_t status) { return status == os::kStatusSuccess; }

void SocketConnected(os::OsHandle handle, bool disableNagle) {
  if (!disableNagle) return;
  const int on = 1;
  os::setsockopt(handle, os::kIpProtoTcp, os::kTcpNoDelay, &on, sizeof on);  // the result is ignored
}

// A layered provider may hand out sockets that are not real file handles;
// on those the system can still queue a completion for a call that finished
// at once, and the operation would then be handled twice. Only a provider
// that says its handles are real gets the skip mode; a socket whose
// provider cannot be asked keeps every completion.
bool SocketSkipsCompletionOnSuccess(os::OsHandle handle) {
  os::ProtocolInfo info{};
  int length = sizeof info;
  if (os::getsockopt(handle, os::kSolSocket, os::kSoProtocolInfoW, &info, &length) != 0) return false;
  return (info.dwServiceFlags1 & os::kXp1IfsHandles) != 0;
}

// A socket's failures that a call may report at once, by the WinSock error
// it gives, and the status their completion reports them with.
std::uint32_t SocketCompletionStatusOf(std::uint32_t error) {
  switch (error) {
    case os::kWsaConnReset: return os::kStatusConnectionReset;  // the peer reset the connection
    case os::kWsaConnAborted: return os::kStatusConnectionAborted;  // the stack gave it up
    default: return 0;
  }
}

}  // namespace

const Transport kSocketTransport{
    .StartRead = &SocketRead,
    .StartWrite = &SocketWrite,
    .CloseHandle = &SocketClose,
    .CompletionPasses = &SocketCompletionPasses,
    .OnConnected = &SocketConnected,
    .SkipsCompletionOnSuccess = &SocketSkipsCompletionOnSuccess,
    .CompletionStatusOf = &SocketCompletionStatusOf,
    .UsesEvents = false,
    .KeepsWriteBoundaries = false,
};

}  // namespace simbus
