// Overlapped socket I/O and the socket calls of a channel's life.
#include <winsock2.h>
#include <windows.h>

#include <cstddef>

#include "simbus/os/os_seam.h"

namespace simbus::os {

// Passes socket calls straight to Winsock and returns its results unchanged: 0 for success,
// SOCKET_ERROR otherwise, with the reason left for WSAGetLastError. Buffers and structures are
// reinterpreted rather than copied, so these asserts hold the seam's layouts to Winsock's.
static_assert(sizeof(WsaBuf) == sizeof(WSABUF));
static_assert(offsetof(WsaBuf, len) == offsetof(WSABUF, len));
static_assert(offsetof(WsaBuf, buf) == offsetof(WSABUF, buf));
static_assert(sizeof(OsHandle) == sizeof(SOCKET));
// getsockopt with kSoProtocolInfoW writes a whole WSAPROTOCOL_INFOW into the caller's memory, so
// size and field offsets must both match.
static_assert(sizeof(ProtocolInfo) == sizeof(WSAPROTOCOL_INFOW));
static_assert(offsetof(ProtocolInfo, dwServiceFlags1) == offsetof(WSAPROTOCOL_INFOW, dwServiceFlags1));
static_assert(offsetof(ProtocolInfo, ProviderId) == offsetof(WSAPROTOCOL_INFOW, ProviderId));
static_assert(offsetof(ProtocolInfo, ProtocolChain) == offsetof(WSAPROTOCOL_INFOW, ProtocolChain));
static_assert(offsetof(ProtocolInfo, iVersion) == offsetof(WSAPROTOCOL_INFOW, iVersion));
static_assert(offsetof(ProtocolInfo, dwProviderReserved) == offsetof(WSAPROTOCOL_INFOW, dwProviderReserved));
static_assert(offsetof(ProtocolInfo, szProtocol) == offsetof(WSAPROTOCOL_INFOW, szProtocol));
static_assert(kSolSocket == SOL_SOCKET && kSoProtocolInfoW == SO_PROTOCOL_INFOW && kXp1IfsHandles == XP1_IFS_HANDLES);

namespace {
SOCKET AsSocket(OsHandle socket) { return static_cast<SOCKET>(socket); }
LPWSAOVERLAPPED Native(Overlapped* overlapped) { return reinterpret_cast<LPWSAOVERLAPPED>(overlapped); }
}  // namespace

int WSAGetLastError() { return ::WSAGetLastError(); }

// The null last argument means no completion routine. SOCKET_ERROR with WSA_IO_PENDING means the
// read has started: the overlapped and the memory the buffers point to must then stay in place
// until it completes.
int WSARecv(OsHandle socket, WsaBuf* buffers, std::uint32_t count, std::uint32_t* bytes, std::uint32_t* flags,
            Overlapped* overlapped) {
  return ::WSARecv(AsSocket(socket), reinterpret_cast<LPWSABUF>(buffers), count, reinterpret_cast<DWORD*>(bytes),
                   reinterpret_cast<DWORD*>(flags), Native(overlapped), nullptr);
}

// Flags go in by value here, while WSARecv takes a pointer because Winsock also writes them back.
int WSASend(OsHandle socket, WsaBuf* buffers, std::uint32_t count, std::uint32_t* bytes, std::uint32_t flags,
            Overlapped* overlapped) {
  return ::WSASend(AsSocket(socket), reinterpret_cast<LPWSABUF>(buffers), count, reinterpret_cast<DWORD*>(bytes),
                   flags, Native(overlapped), nullptr);
}

int setsockopt(OsHandle socket, int level, int name, const void* value, int valueLength) {
  return ::setsockopt(AsSocket(socket), level, name, static_cast<const char*>(value), valueLength);
}

int getsockopt(OsHandle socket, int level, int name, void* value, int* valueLength) {
  return ::getsockopt(AsSocket(socket), level, name, static_cast<char*>(value), valueLength);
}

int shutdown(OsHandle socket, int how) { return ::shutdown(AsSocket(socket), how); }
// A socket shares the OsHandle type with events, but must be closed here, not with CloseHandle.
int closesocket(OsHandle socket) { return ::closesocket(AsSocket(socket)); }

}  // namespace simbus::os
