// WinSock's start and stop, name resolution, and a TCP socket's creation,
// connect, options, shutdown and close, over POSIX sockets. The seam speaks
// Windows' numbers (families 2 and 23, its option levels and names); they
// are turned into this system's here.
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "simbus/os/os_seam.h"
#include "simbus/os/posix/posix_errors.h"
#include "simbus/os/posix/socket_io.h"
#include "simbus/os/posix/socket_table.h"
#include "simbus/os/posix/wide_text.h"

namespace simbus::os {
namespace posix {
namespace {

// Provides the WinSock calls that set up and tear down a TCP socket, translating numbers on the
// way in and errors on the way out. WSAStartup holds the reactor until the matching WSACleanup. A
// socket handle is the descriptor itself, entered in the socket table by socket, looked up there
// by the later calls, and taken out by closesocket. Socket calls that fail store a WinSock number
// as the thread's last error. Descriptors are non-blocking, so connect has to wait for its outcome
// itself.
constexpr int kWinInet = 2;
constexpr int kWinInet6 = 23;
constexpr int kWinUnspec = 0;
constexpr int kWinAiPassive = 0x1;
constexpr int kWinAiCanonName = 0x2;
constexpr int kWinAiNumericHost = 0x4;
constexpr int kWinAiNumericServ = 0x8;
constexpr int kWinSdReceive = 0;
constexpr int kWinSdSend = 1;
constexpr int kWinSoReuseAddr = 0x0004;
constexpr int kWinSoKeepAlive = 0x0008;
constexpr int kWinSoLinger = 0x0080;
constexpr int kWinSoSndBuf = 0x1001;
constexpr int kWinSoRcvBuf = 0x1002;
constexpr int kWinSoError = 0x1007;

// WSAStartup calls not yet matched by WSACleanup, and the reactor they hold.
std::mutex g_startMutex;
// Guarded by g_startMutex, like the reactor pointer, which is held only while this count is above
// zero.
int g_startups = 0;
Reactor* g_startReactor = nullptr;

// A result of -1 marks a family the seam doesn't know; callers have to test for it before using
// the value.
int FamilyToPosix(int family) {
  switch (family) {
    case kWinInet: return AF_INET;
    case kWinInet6: return AF_INET6;
    case kWinUnspec: return AF_UNSPEC;
    default: return -1;
  }
}

// On Linux AF_INET6 is 10 and becomes 23. Families other than the two IP ones pass through
// unchanged.
int FamilyFromPosix(int family) {
  switch (family) {
    case AF_INET: return kWinInet;
    case AF_INET6: return kWinInet6;
    default: return family;
  }
}

// Bits not listed here are dropped, since the same bit can mean something else to this system's
// resolver.
int AddressFlagsToPosix(int flags) {
  int out = 0;
  if (flags & kWinAiPassive) out |= AI_PASSIVE;
  if (flags & kWinAiCanonName) out |= AI_CANONNAME;
  if (flags & kWinAiNumericHost) out |= AI_NUMERICHOST;
  if (flags & kWinAiNumericServ) out |= AI_NUMERICSERV;
  return out;
}

int ResolveErrorOf(int error) {
  switch (error) {
    case EAI_NONAME: return static_cast<int>(kWsaHostNotFound);
#ifdef EAI_NODATA
    // Not every system's headers define this code, hence the guard; the same goes for the next
    // one.
    case EAI_NODATA: return static_cast<int>(kWsaNoData);
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY: return static_cast<int>(kWsaNoData);
#endif
    case EAI_AGAIN: return static_cast<int>(kWsaTryAgain);
    case EAI_FAIL: return static_cast<int>(kWsaNoRecovery);
    case EAI_SERVICE: return static_cast<int>(kWsaTypeNotFound);
    case EAI_FAMILY: return static_cast<int>(kWsaEAfNoSupport);
    case EAI_SOCKTYPE: return static_cast<int>(kWsaESockTNoSupport);
    case EAI_BADFLAGS: return static_cast<int>(kWsaEInval);
    case EAI_MEMORY: return static_cast<int>(kErrorNotEnoughMemory);
    // The real cause is in errno, so this must run before another call can change it.
    case EAI_SYSTEM: return static_cast<int>(SocketFailureOf(errno).WsaError);
    default: return static_cast<int>(kWsaNoRecovery);
  }
}

// A socket address as the seam gives it (Windows' family number in its
// first member, which is where both systems keep it) in this system's form.
bool AddressToPosix(const void* address, int length, sockaddr_storage& out, socklen_t& outLength) {
  // The lower bound makes the family readable; the upper one keeps the copy inside out.
  if (!address || length < static_cast<int>(sizeof(sa_family_t)) ||
      length > static_cast<int>(sizeof(sockaddr_storage)))
    return false;
  std::memcpy(&out, address, static_cast<std::size_t>(length));
  const int family = FamilyToPosix(out.ss_family);
  // A longer buffer is accepted and the length cut to the exact size: on Linux a 128-byte storage
  // with family 2 comes out as 16 bytes. A shorter one is refused, as its address would be
  // incomplete.
  if (family == AF_INET && length >= static_cast<int>(sizeof(sockaddr_in))) {
    out.ss_family = AF_INET;
    outLength = sizeof(sockaddr_in);
    return true;
  }
  if (family == AF_INET6 && length >= static_cast<int>(sizeof(sockaddr_in6))) {
    out.ss_family = AF_INET6;
    outLength = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

// Translates only the option numbers. SO_LINGER carries a structure and not an int, so both
// callers treat it separately.
bool OptionToPosix(int level, int name, int& posixLevel, int& posixName) {
  if (level == kIpProtoTcp && name == kTcpNoDelay) {
    posixLevel = IPPROTO_TCP;
    posixName = TCP_NODELAY;
    return true;
  }
  if (level != kSolSocket) return false;
  posixLevel = SOL_SOCKET;
  switch (name) {
    case kWinSoReuseAddr: posixName = SO_REUSEADDR; return true;
    case kWinSoKeepAlive: posixName = SO_KEEPALIVE; return true;
    case kWinSoLinger: posixName = SO_LINGER; return true;
    case kWinSoSndBuf: posixName = SO_SNDBUF; return true;
    case kWinSoRcvBuf: posixName = SO_RCVBUF; return true;
    case kWinSoError: posixName = SO_ERROR; return true;
    default: return false;
  }
}

int FailWith(std::uint32_t error) {
  SetLastError(error);
  return kSocketError;
}

}  // namespace
}  // namespace posix

using posix::FailWith;
using posix::SetLastError;

// Returns the error number itself, unlike most calls here, which return kSocketError. A failed
// first start leaves the count at zero, so the next call tries again.
int WSAStartup(std::uint16_t) {
  std::lock_guard lock(posix::g_startMutex);
  if (posix::g_startups == 0) {
    if (!posix::HoldReactor(&posix::g_startReactor)) return static_cast<int>(GetLastError());
  }
  ++posix::g_startups;
  return 0;
}

// Only the call that brings the count to zero gives up the reactor; after two starts the first
// cleanup just counts down.
int WSACleanup() {
  posix::Reactor* release = nullptr;
  {
    std::lock_guard lock(posix::g_startMutex);
    if (posix::g_startups == 0) return FailWith(posix::kWsaNotInitialised);
    if (--posix::g_startups == 0) {
      // Taken out under the lock but released after it, so that g_startMutex isn't held during the
      // release.
      release = posix::g_startReactor;
      posix::g_startReactor = nullptr;
    }
  }
  // Possibly on the reactor's own thread: the release never waits for it.
  if (release) posix::ReleaseReactor(release);
  return 0;
}

// Builds a list in the seam's own layout, with separate allocations, which the caller frees with
// FreeAddrInfoW. On failure the result stays null and the error is returned.
int GetAddrInfoW(const wchar_t* node, const wchar_t* service, const AddrInfo* hints, AddrInfo** result) {
  *result = nullptr;
  const std::string host = posix::ToUtf8(node);
  const std::string port = posix::ToUtf8(service);
  addrinfo want{};
  if (hints) {
    want.ai_family = posix::FamilyToPosix(hints->ai_family);
    if (want.ai_family < 0) return static_cast<int>(posix::kWsaEAfNoSupport);
    want.ai_socktype = hints->ai_socktype == kSockStream ? SOCK_STREAM : hints->ai_socktype;
    want.ai_protocol = hints->ai_protocol == kIpProtoTcp ? IPPROTO_TCP : hints->ai_protocol;
    want.ai_flags = posix::AddressFlagsToPosix(hints->ai_flags);
  }
  addrinfo* found = nullptr;
  // The pointers are tested again because a null name and an empty one are different requests, and
  // the converted strings can't show which it was.
  const int rc = ::getaddrinfo(node ? host.c_str() : nullptr, service ? port.c_str() : nullptr,
                               hints ? &want : nullptr, &found);
  if (rc != 0) {
    const int error = posix::ResolveErrorOf(rc);
    SetLastError(static_cast<std::uint32_t>(error));
    return error;
  }
  // Points at the link to fill next, so entries keep the resolver's order, which is its order of
  // preference.
  AddrInfo** tail = result;
  for (const addrinfo* at = found; at; at = at->ai_next) {
    if (at->ai_family != AF_INET && at->ai_family != AF_INET6) continue;
    // Zeroed, so the next link and the canonical name are null until set and FreeAddrInfoW can
    // walk a list that was only partly built.
    auto* entry = static_cast<AddrInfo*>(std::calloc(1, sizeof(AddrInfo)));
    void* address = entry ? std::malloc(at->ai_addrlen) : nullptr;
    if (!address) {
      // This entry isn't linked yet, so it is freed on its own; FreeAddrInfoW then frees those
      // already in the list.
      std::free(entry);
      ::freeaddrinfo(found);
      FreeAddrInfoW(*result);
      *result = nullptr;
      SetLastError(posix::kErrorNotEnoughMemory);
      return static_cast<int>(posix::kErrorNotEnoughMemory);
    }
    std::memcpy(address, at->ai_addr, at->ai_addrlen);
    // Windows' family number, also inside the address, as Windows has it.
    static_cast<sockaddr*>(address)->sa_family = static_cast<sa_family_t>(posix::FamilyFromPosix(at->ai_family));
    entry->ai_flags = hints ? hints->ai_flags : 0;
    entry->ai_family = posix::FamilyFromPosix(at->ai_family);
    entry->ai_socktype = at->ai_socktype == SOCK_STREAM ? kSockStream : at->ai_socktype;
    entry->ai_protocol = at->ai_protocol == IPPROTO_TCP ? kIpProtoTcp : at->ai_protocol;
    entry->ai_addrlen = at->ai_addrlen;
    entry->ai_addr = address;
    if (at->ai_canonname) {
      const std::wstring name = posix::FromUtf8(at->ai_canonname);
      entry->ai_canonname = static_cast<wchar_t*>(std::malloc((name.size() + 1) * sizeof(wchar_t)));
      // Running out of memory for the name alone doesn't fail the call: the entry just has no
      // canonical name.
      if (entry->ai_canonname) std::memcpy(entry->ai_canonname, name.c_str(), (name.size() + 1) * sizeof(wchar_t));
    }
    *tail = entry;
    tail = &entry->ai_next;
  }
  ::freeaddrinfo(found);
  // The resolver may have succeeded with nothing but families that were skipped above.
  if (!*result) {
    SetLastError(posix::kWsaNoData);
    return static_cast<int>(posix::kWsaNoData);
  }
  return 0;
}

void FreeAddrInfoW(AddrInfo* info) {
  while (info) {
    // Read before the entry is freed.
    AddrInfo* next = info->ai_next;
    std::free(info->ai_addr);
    std::free(info->ai_canonname);
    std::free(info);
    info = next;
  }
}

OsHandle socket(int family, int type, int protocol) {
  const int posixFamily = posix::FamilyToPosix(family);
  // An unspecified family is refused too: it is valid for a lookup but not for a socket.
  if (posixFamily != AF_INET && posixFamily != AF_INET6) {
    SetLastError(posix::kWsaEAfNoSupport);
    return kInvalidHandle;
  }
  if (type != kSockStream) {
    SetLastError(posix::kWsaESockTNoSupport);
    return kInvalidHandle;
  }
  const int posixProtocol = protocol == kIpProtoTcp ? IPPROTO_TCP : protocol;
  const int fd = ::socket(posixFamily, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, posixProtocol);
  if (fd < 0) {
    SetLastError(posix::SocketFailureOf(errno).WsaError);
    return kInvalidHandle;
  }
  // The table keeps the family in Windows' number, which getsockopt later compares and reports. If
  // the entry fails, the descriptor is still ours to close.
  if (!posix::AddSocket(fd, family)) {
    ::close(fd);
    return kInvalidHandle;
  }
  return static_cast<OsHandle>(fd);
}

// Blocking, as the client expects of connect, with the system's own
// time-out; the socket stays non-blocking for its I/O.
int connect(OsHandle socket, const void* address, int addressLength) {
  const auto record = posix::FindSocket(socket);
  if (!record) return FailWith(posix::kWsaENotSock);
  sockaddr_storage target;
  socklen_t length = 0;
  if (!posix::AddressToPosix(address, addressLength, target, length)) return FailWith(posix::kWsaEFault);
  int rc;
  do {
    rc = ::connect(record->Fd, reinterpret_cast<const sockaddr*>(&target), length);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return 0;
  // The usual answer of a non-blocking socket: the connection attempt has started and goes on in
  // the background.
  if (errno != EINPROGRESS) return FailWith(posix::SocketFailureOf(errno).WsaError);
  // The socket becomes writable when the attempt ends, whether it succeeded or failed, so SO_ERROR
  // has to be asked afterwards. The wait has no limit of its own.
  pollfd wait{record->Fd, POLLOUT, 0};
  while (::poll(&wait, 1, -1) < 0) {
    if (errno != EINTR) return FailWith(posix::SocketFailureOf(errno).WsaError);
  }
  int error = 0;
  socklen_t size = sizeof error;
  if (::getsockopt(record->Fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
  if (error != 0) return FailWith(posix::SocketFailureOf(error).WsaError);
  return 0;
}

int setsockopt(OsHandle socket, int level, int name, const void* value, int valueLength) {
  const auto record = posix::FindSocket(socket);
  if (!record) return FailWith(posix::kWsaENotSock);
  int posixLevel = 0, posixName = 0;
  if (!posix::OptionToPosix(level, name, posixLevel, posixName)) return FailWith(posix::kWsaENoProtoOpt);
  if (!value || valueLength < 0) return FailWith(posix::kWsaEFault);
  if (posixName == SO_LINGER) {
    // Windows' linger is two 16-bit members.
    if (valueLength < 4) return FailWith(posix::kWsaEFault);
    std::uint16_t windows[2];
    std::memcpy(windows, value, sizeof windows);
    // The members are wider here, so the two are converted one by one: {1, 5} means linger on, for
    // five seconds.
    const linger native{windows[0], windows[1]};
    if (::setsockopt(record->Fd, SOL_SOCKET, SO_LINGER, &native, sizeof native) != 0)
      return FailWith(posix::SocketFailureOf(errno).WsaError);
    return 0;
  }
  // Windows takes a BOOL option of any length from one byte up.
  int number = 0;
  // Starts from zero so that a short value leaves the other bytes clear: a single byte 1 gives the
  // int 1 on a little-endian machine. Bytes beyond the fourth are ignored.
  std::memcpy(&number, value, valueLength < 4 ? static_cast<std::size_t>(valueLength) : 4);
  if (::setsockopt(record->Fd, posixLevel, posixName, &number, sizeof number) != 0)
    return FailWith(posix::SocketFailureOf(errno).WsaError);
  return 0;
}

int getsockopt(OsHandle socket, int level, int name, void* value, int* valueLength) {
  const auto record = posix::FindSocket(socket);
  if (!record) return FailWith(posix::kWsaENotSock);
  if (!value || !valueLength) return FailWith(posix::kWsaEFault);
  // Answered from the socket's record alone; this system has no such option to ask.
  if (level == kSolSocket && name == kSoProtocolInfoW) {
    if (*valueLength < static_cast<int>(sizeof(ProtocolInfo))) return FailWith(posix::kWsaEFault);
    // A base provider whose sockets are this system's own descriptors: the
    // completion modes hold for them.
    ProtocolInfo info{};
    info.dwServiceFlags1 = kXp1IfsHandles;
    info.ProtocolChain.ChainLen = 1;
    info.iVersion = 2;
    info.iAddressFamily = record->Family;
    info.iMaxSockAddr = record->Family == posix::kWinInet6 ? static_cast<int>(sizeof(sockaddr_in6))
                                                           : static_cast<int>(sizeof(sockaddr_in));
    info.iMinSockAddr = static_cast<int>(sizeof(sockaddr_in));
    info.iSocketType = kSockStream;
    info.iProtocol = kIpProtoTcp;
    info.iNetworkByteOrder = 0;  // BIGENDIAN
    const char16_t name16[] = u"TCP/IP";
    // The size includes the terminator: 7 units of two bytes make 14.
    std::memcpy(info.szProtocol, name16, sizeof name16);
    std::memcpy(value, &info, sizeof info);
    *valueLength = sizeof info;
    return 0;
  }
  int posixLevel = 0, posixName = 0;
  if (!posix::OptionToPosix(level, name, posixLevel, posixName) || posixName == SO_LINGER)
    return FailWith(posix::kWsaENoProtoOpt);
  int number = 0;
  socklen_t size = sizeof number;
  if (::getsockopt(record->Fd, posixLevel, posixName, &number, &size) != 0)
    return FailWith(posix::SocketFailureOf(errno).WsaError);
  // The pending error arrives as an errno value and is turned into a WinSock number; zero stays
  // zero and means no error.
  if (posixName == SO_ERROR && number != 0) number = static_cast<int>(posix::SocketFailureOf(number).WsaError);
  if (*valueLength < 1) return FailWith(posix::kWsaEFault);
  const int copied = *valueLength < 4 ? *valueLength : 4;
  std::memcpy(value, &number, static_cast<std::size_t>(copied));
  *valueLength = copied;
  return 0;
}

int shutdown(OsHandle socket, int how) {
  const auto record = posix::FindSocket(socket);
  if (!record) return FailWith(posix::kWsaENotSock);
  const int posixHow = how == posix::kWinSdReceive ? SHUT_RD : how == posix::kWinSdSend ? SHUT_WR : SHUT_RDWR;
  // An unknown value was mapped to SHUT_RDWR above, so it must be refused before the system call.
  if (how != posix::kWinSdReceive && how != posix::kWinSdSend && how != kSdBoth) return FailWith(posix::kWsaEInval);
  if (::shutdown(record->Fd, posixHow) != 0) return FailWith(posix::SocketFailureOf(errno).WsaError);
  return 0;
}

// What is pending completes as cancelled, from the reactor; the descriptor
// is closed at once.
int closesocket(OsHandle socket) {
  // Descriptors are ints; without this test a larger handle could be cut down to the number of
  // another socket.
  if (socket > 0x7FFFFFFF) return FailWith(posix::kWsaENotSock);
  // Out of the table first, so new lookups fail from here on and a second close gets kWsaENotSock.
  // The record itself lives on while someone holds it.
  const auto record = posix::RemoveSocket(static_cast<int>(socket));
  if (!record) return FailWith(posix::kWsaENotSock);
  std::vector<posix::Completion> cancelled;
  {
    std::lock_guard lock(record->Mutex);
    cancelled = posix::CancelPending(*record);
    // Must come before close: the system may give the same number to a new socket at once, and the
    // reactor would then drop the wrong one.
    posix::ForgetDescriptor(record->Owner, record->Fd);
    ::close(record->Fd);
    // Whoever still holds the record now gets an error instead of reaching a new socket with the
    // same number.
    record->Fd = -1;
  }
  // Posted after the record's lock is released, and before the hold on the reactor is given up,
  // since posting still needs it.
  posix::PostCompletions(record->Owner, std::move(cancelled));
  posix::ReleaseReactor(record->Owner);
  return 0;
}

}  // namespace simbus::os
