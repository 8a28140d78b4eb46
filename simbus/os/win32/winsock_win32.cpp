// Overlapped socket I/O and the socket calls of a channel's life.
#include <winsock2.h>
#include <windows.h>

#include <cstddef>

#include "simbus/os/os_seam.h"

namespace simbus::os {

static_assert(sizeof(WsaBuf) == sizeof(WSABUF));
static_assert(offsetof(WsaBuf, len) == offsetof(WSABUF, len));
static_assert(offsetof(WsaBuf, buf) == offsetof(WSABUF, buf));
static_assert(sizeof(OsHandle) == sizeof(SOCKET));

namespace {
SOCKET AsSocket(OsHandle socket) { return static_cast<SOCKET>(socket); }
LPWSAOVERLAPPED Native(Overlapped* overlapped) { return reinterpret_cast<LPWSAOVERLAPPED>(overlapped); }
}  // namespace

int WSAGetLastError() { return ::WSAGetLastError(); }

int WSARecv(OsHandle socket, WsaBuf* buffers, std::uint32_t count, std::uint32_t* bytes, std::uint32_t* flags,
            Overlapped* overlapped) {
  return ::WSARecv(AsSocket(socket), reinterpret_cast<LPWSABUF>(buffers), count, reinterpret_cast<DWORD*>(bytes),
                   reinterpret_cast<DWORD*>(flags), Native(overlapped), nullptr);
}

int WSASend(OsHandle socket, WsaBuf* buffers, std::uint32_t count, std::uint32_t* bytes, std::uint32_t flags,
            Overlapped* overlapped) {
  return ::WSASend(AsSocket(socket), reinterpret_cast<LPWSABUF>(buffers), count, reinterpret_cast<DWORD*>(bytes),
                   flags, Native(overlapped), nullptr);
}

int setsockopt(OsHandle socket, int level, int name, const void* value, int valueLength) {
  return ::setsockopt(AsSocket(socket), level, name, static_cast<const char*>(value), valueLength);
}

int shutdown(OsHandle socket, int how) { return ::shutdown(AsSocket(socket), how); }
int closesocket(OsHandle socket) { return ::closesocket(AsSocket(socket)); }

}  // namespace simbus::os
