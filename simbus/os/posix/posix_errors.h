// The POSIX backend's side of the seam's error model: one last-error value
// per thread (GetLastError and WSAGetLastError read the same one, as on
// Windows), and the translation of errno into the Win32 or WinSock number
// and the completion status the core expects.
#pragma once

#include <cstdint>

namespace simbus::os::posix {

void SetLastError(std::uint32_t error);

// WinSock numbers this backend reports (besides the seam's own).
inline constexpr std::uint32_t kWsaEIntr = 10004;
inline constexpr std::uint32_t kWsaEBadF = 10009;
inline constexpr std::uint32_t kWsaEAcces = 10013;
inline constexpr std::uint32_t kWsaEFault = 10014;
inline constexpr std::uint32_t kWsaEInval = 10022;
inline constexpr std::uint32_t kWsaEMFile = 10024;
inline constexpr std::uint32_t kWsaEWouldBlock = 10035;
inline constexpr std::uint32_t kWsaEInProgress = 10036;
inline constexpr std::uint32_t kWsaEAlready = 10037;
inline constexpr std::uint32_t kWsaENotSock = 10038;
inline constexpr std::uint32_t kWsaEMsgSize = 10040;
inline constexpr std::uint32_t kWsaENoProtoOpt = 10042;
inline constexpr std::uint32_t kWsaEProtoNoSupport = 10043;
inline constexpr std::uint32_t kWsaESockTNoSupport = 10044;
inline constexpr std::uint32_t kWsaEOpNotSupp = 10045;
inline constexpr std::uint32_t kWsaEAfNoSupport = 10047;
inline constexpr std::uint32_t kWsaEAddrInUse = 10048;
inline constexpr std::uint32_t kWsaEAddrNotAvail = 10049;
inline constexpr std::uint32_t kWsaENetDown = 10050;
inline constexpr std::uint32_t kWsaENetUnreach = 10051;
inline constexpr std::uint32_t kWsaENetReset = 10052;
inline constexpr std::uint32_t kWsaENoBufs = 10055;
inline constexpr std::uint32_t kWsaEIsConn = 10056;
inline constexpr std::uint32_t kWsaENotConn = 10057;
inline constexpr std::uint32_t kWsaEShutdown = 10058;
inline constexpr std::uint32_t kWsaETimedOut = 10060;
inline constexpr std::uint32_t kWsaEHostUnreach = 10065;
inline constexpr std::uint32_t kWsaNotInitialised = 10093;
inline constexpr std::uint32_t kWsaTypeNotFound = 10109;
inline constexpr std::uint32_t kWsaHostNotFound = 11001;
inline constexpr std::uint32_t kWsaTryAgain = 11002;
inline constexpr std::uint32_t kWsaNoRecovery = 11003;
inline constexpr std::uint32_t kWsaNoData = 11004;

// Win32 numbers this backend reports.
inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorNotEnoughMemory = 8;
inline constexpr std::uint32_t kErrorNotSupported = 50;
inline constexpr std::uint32_t kErrorInvalidParameter = 87;
inline constexpr std::uint32_t kErrorFilenameExcedRange = 206;

// Completion statuses besides the seam's own.
inline constexpr std::uint32_t kStatusInvalidParameter = 0xC000000D;
inline constexpr std::uint32_t kStatusNoMemory = 0xC0000017;
inline constexpr std::uint32_t kStatusIoTimeout = 0xC00000B5;
inline constexpr std::uint32_t kStatusUnexpectedNetworkError = 0xC00000C4;
inline constexpr std::uint32_t kStatusNetworkUnreachable = 0xC000023C;
inline constexpr std::uint32_t kStatusHostUnreachable = 0xC000023D;
inline constexpr std::uint32_t kStatusConnectionRefused = 0xC0000236;
inline constexpr std::uint32_t kStatusLocalDisconnect = 0xC000013B;

// A socket call's errno as the WinSock error the same failure gives on
// Windows, and the status its completion would carry.
struct SocketFailure {
  std::uint32_t WsaError;
  std::uint32_t Status;
};
SocketFailure SocketFailureOf(int error);

// A file call's errno as the Win32 error.
std::uint32_t FileErrorOf(int error);

}  // namespace simbus::os::posix
