// A TCP socket: WSARecv and WSASend, closed with shutdown, CancelIo and
// closesocket.
#include "simbus/transport_io.h"

namespace simbus {

namespace {

IoStart SocketRead(os::OsHandle handle, os::Overlapped* overlapped, std::uint8_t* buffer, std::uint32_t length) {
  os::WsaBuf wsaBuffer{length, reinterpret_cast<char*>(buffer)};
  std::uint32_t bytes = 0;
  std::uint32_t flags = 0;
  const bool succeeded = os::WSARecv(handle, &wsaBuffer, 1, &bytes, &flags, overlapped) == 0;
  return StartedAs(succeeded, bytes, succeeded ? 0 : static_cast<std::uint32_t>(os::WSAGetLastError()));
}

IoStart SocketWrite(os::OsHandle handle, os::Overlapped* overlapped, const std::uint8_t* bytes,
                    std::uint32_t length) {
  // WSASend only reads the buffer.
  os::WsaBuf wsaBuffer{length, reinterpret_cast<char*>(const_cast<std::uint8_t*>(bytes))};
  std::uint32_t sent = 0;
  const bool succeeded = os::WSASend(handle, &wsaBuffer, 1, &sent, 0, overlapped) == 0;
  return StartedAs(succeeded, sent, succeeded ? 0 : static_cast<std::uint32_t>(os::WSAGetLastError()));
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
                                 &SocketCompletionPasses, &SocketConnected, false};

}  // namespace simbus
