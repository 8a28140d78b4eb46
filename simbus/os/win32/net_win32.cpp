// Win32 backend of the seam: WinSock start and stop, name resolution, and a
// TCP socket's creation and connect.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstddef>

#include "simbus/os/os_seam.h"

namespace simbus::os {

// Address lists and hints cross the seam by pointer cast, not by copy, so these checks keep both
// declarations in the same layout.
static_assert(sizeof(AddrInfo) == sizeof(ADDRINFOW));
static_assert(offsetof(AddrInfo, ai_family) == offsetof(ADDRINFOW, ai_family));
static_assert(offsetof(AddrInfo, ai_addrlen) == offsetof(ADDRINFOW, ai_addrlen));
static_assert(offsetof(AddrInfo, ai_addr) == offsetof(ADDRINFOW, ai_addr));
static_assert(offsetof(AddrInfo, ai_next) == offsetof(ADDRINFOW, ai_next));

// The result is the error number itself, as WSAGetLastError cannot be relied on when startup
// fails. Each successful start needs its own WSACleanup.
int WSAStartup(std::uint16_t version) {
  WSADATA data;
  return ::WSAStartup(version, &data);
}

int WSACleanup() { return ::WSACleanup(); }

// The list in result belongs to the caller until FreeAddrInfoW; on failure result is null and the
// return value is the error number.
int GetAddrInfoW(const wchar_t* node, const wchar_t* service, const AddrInfo* hints,
                 AddrInfo** result) {
  ADDRINFOW* found = nullptr;
  const int rc = ::GetAddrInfoW(node, service, reinterpret_cast<const ADDRINFOW*>(hints), &found);
  *result = reinterpret_cast<AddrInfo*>(found);
  return rc;
}

void FreeAddrInfoW(AddrInfo* info) { ::FreeAddrInfoW(reinterpret_cast<ADDRINFOW*>(info)); }

// socket() makes sockets that can do overlapped I/O.
OsHandle socket(int family, int type, int protocol) {
  const SOCKET s = ::socket(family, type, protocol);
  // The failure value is translated, so callers compare with kInvalidHandle only.
  return s == INVALID_SOCKET ? kInvalidHandle : static_cast<OsHandle>(s);
}

// Answers 0 or SOCKET_ERROR, with the reason left in WSAGetLastError.
int connect(OsHandle socket, const void* address, int addressLength) {
  return ::connect(static_cast<SOCKET>(socket), static_cast<const sockaddr*>(address),
                   addressLength);
}

}  // namespace simbus::os
