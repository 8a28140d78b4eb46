// The thread's last error, and errno in Windows' numbers.
#include <cerrno>

#include "simbus/os/os_seam.h"
#include "simbus/os/posix/posix_errors.h"

namespace simbus::os {
namespace posix {
namespace {
// Keeps one error number for each thread and translates errno values into Windows' numbers. The
// two translators only return their result; a caller that wants it remembered passes it to
// SetLastError. GetLastError and WSAGetLastError read the same slot, so a file error and a socket
// error on one thread replace each other.
thread_local std::uint32_t t_lastError = 0;
}  // namespace

// Nothing here clears the number on success, so it is only meaningful right after a call has
// reported failure.
void SetLastError(std::uint32_t error) { t_lastError = error; }

// Gives both forms of one failure: the WinSock number that socket calls report, and the matching
// status code.
SocketFailure SocketFailureOf(int error) {
  switch (error) {
    case ECONNRESET: return {kWsaConnReset, kStatusConnectionReset};
    // The stack gave the connection up: a send after the peer's reset, or
    // after this end shut its sending side.
    case EPIPE: return {kWsaConnAborted, kStatusConnectionAborted};
    case ECONNABORTED: return {kWsaConnAborted, kStatusConnectionAborted};
    case ECONNREFUSED: return {kWsaConnRefused, kStatusConnectionRefused};
    case ETIMEDOUT: return {kWsaETimedOut, kStatusIoTimeout};
    case ENETUNREACH: return {kWsaENetUnreach, kStatusNetworkUnreachable};
    case EHOSTUNREACH: return {kWsaEHostUnreach, kStatusHostUnreachable};
    case ENETDOWN: return {kWsaENetDown, kStatusUnexpectedNetworkError};
    case ENETRESET: return {kWsaENetReset, kStatusConnectionReset};
    case ENOTCONN: return {kWsaENotConn, kStatusPipeDisconnected};
    case ESHUTDOWN: return {kWsaEShutdown, kStatusPipeDisconnected};
    case ENOBUFS: return {kWsaENoBufs, kStatusNoMemory};
    case ENOMEM: return {kWsaENoBufs, kStatusNoMemory};
    case EMFILE: case ENFILE: return {kWsaEMFile, kStatusNoMemory};
    // A descriptor already closed counts as not a socket. That is also what a call gets when
    // closesocket has set the record's Fd to -1.
    case EBADF: return {kWsaENotSock, kStatusInvalidParameter};
    case ENOTSOCK: return {kWsaENotSock, kStatusInvalidParameter};
    case EFAULT: return {kWsaEFault, kStatusInvalidParameter};
    case EINVAL: return {kWsaEInval, kStatusInvalidParameter};
    case EACCES: case EPERM: return {kWsaEAcces, kStatusInvalidParameter};
    case EADDRINUSE: return {kWsaEAddrInUse, kStatusInvalidParameter};
    case EADDRNOTAVAIL: return {kWsaEAddrNotAvail, kStatusInvalidParameter};
    case EAFNOSUPPORT: return {kWsaEAfNoSupport, kStatusInvalidParameter};
    case EPROTONOSUPPORT: return {kWsaEProtoNoSupport, kStatusInvalidParameter};
    case ESOCKTNOSUPPORT: return {kWsaESockTNoSupport, kStatusInvalidParameter};
    case EOPNOTSUPP: return {kWsaEOpNotSupp, kStatusInvalidParameter};
    case ENOPROTOOPT: return {kWsaENoProtoOpt, kStatusInvalidParameter};
    case EMSGSIZE: return {kWsaEMsgSize, kStatusInvalidParameter};
    case EISCONN: return {kWsaEIsConn, kStatusInvalidParameter};
    case EALREADY: return {kWsaEAlready, kStatusInvalidParameter};
    case EINPROGRESS: return {kWsaEInProgress, kStatusInvalidParameter};
    case EINTR: return {kWsaEIntr, kStatusCancelled};
    default: return {kWsaENetDown, kStatusUnexpectedNetworkError};
  }
}

// Kept apart from SocketFailureOf because the same errno has another number for files: EACCES is
// kErrorAccessDenied here and kWsaEAcces there.
std::uint32_t FileErrorOf(int error) {
  switch (error) {
    case ENOENT: return kErrorFileNotFound;
    case ENOTDIR: return kErrorPathNotFound;
    // Opening a directory for reading succeeds on Linux, so ReadFileHead meets this error only at
    // its first read.
    case EISDIR: return kErrorAccessDenied;
    case EACCES: case EPERM: return kErrorAccessDenied;
    case ENOMEM: return kErrorNotEnoughMemory;
    case ENAMETOOLONG: return kErrorFilenameExcedRange;
    case EBADF: return kErrorInvalidHandle;
    case EINVAL: return kErrorInvalidParameter;
    default: return kErrorInvalidParameter;
  }
}

}  // namespace posix

std::uint32_t GetLastError() { return posix::t_lastError; }
int WSAGetLastError() { return static_cast<int>(posix::t_lastError); }

}  // namespace simbus::os
