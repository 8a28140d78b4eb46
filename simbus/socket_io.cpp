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

}  // namespace

const Transport kSocketTransport{&SocketRead,           &SocketWrite,     &SocketClose,
                                 &SocketCompletionPasses, &SocketConnected, false,
                                 true, false};

}  // namespace simbus
