// The text of the Win32 and WinSock errors this backend reports, as the
// system's message table would give it.
#include <cstring>

#include "simbus/os/os_seam.h"
#include "simbus/os/posix/posix_errors.h"

namespace simbus::os {
namespace {

// Turns an error number into a fixed English sentence. FormatMessageA walks a constant table of
// number and text pairs from the top and copies the first match into the caller's buffer. The
// numbers are the ones that FileErrorOf, SocketFailureOf and the name resolution produce, together
// with a few pipe and overlapped I/O errors. Since the table never changes and no state is kept,
// threads can call this at the same time without a lock.
struct Text {
  std::uint32_t Error;
  const char* Message;
};

// File, pipe, socket and resolver errors share this one table, because the caller passes only a
// number and not where it came from. A number without a row yields an empty text, so a new result
// in FileErrorOf, SocketFailureOf or ResolveErrorOf needs a row here as well. Row order matters
// only if two rows carry the same number: the first one would win.
constexpr Text kTexts[] = {
    {kErrorFileNotFound, "The system cannot find the file specified."},
    {kErrorPathNotFound, "The system cannot find the path specified."},
    {posix::kErrorAccessDenied, "Access is denied."},
    {kErrorInvalidHandle, "The handle is invalid."},
    {posix::kErrorNotEnoughMemory, "Not enough memory resources are available to process this command."},
    {posix::kErrorNotSupported, "The request is not supported."},
    {posix::kErrorInvalidParameter, "The parameter is incorrect."},
    {kErrorBrokenPipe, "The pipe has been ended."},
    {kErrorSemTimeout, "The semaphore timeout period has expired."},
    {posix::kErrorFilenameExcedRange, "The filename or extension is too long."},
    {kErrorPipeBusy, "All pipe instances are busy."},
    {kErrorPipeNotConnected, "No process is on the other end of the pipe."},
    {kErrorMoreData, "More data is available."},
    {kErrorIoPending, "Overlapped I/O operation is in progress."},
    {posix::kWsaEIntr, "A blocking operation was interrupted."},
    {posix::kWsaEAcces, "An attempt was made to access a socket in a way forbidden by its access permissions."},
    {posix::kWsaEFault, "The system detected an invalid pointer address in attempting to use a pointer argument in a call."},
    {posix::kWsaEInval, "An invalid argument was supplied."},
    {posix::kWsaEMFile, "Too many open sockets."},
    {posix::kWsaEWouldBlock, "A non-blocking socket operation could not be completed immediately."},
    {posix::kWsaEInProgress, "A blocking operation is currently executing."},
    {posix::kWsaEAlready, "An operation was attempted on a non-blocking socket that already had an operation in progress."},
    {posix::kWsaENotSock, "An operation was attempted on something that is not a socket."},
    {posix::kWsaEMsgSize, "A message sent on a datagram socket was larger than the internal message buffer."},
    {posix::kWsaENoProtoOpt, "An unknown, invalid, or unsupported option or level was specified."},
    {posix::kWsaEProtoNoSupport, "The requested protocol has not been configured into the system."},
    {posix::kWsaESockTNoSupport, "The support for the specified socket type does not exist in this address family."},
    {posix::kWsaEOpNotSupp, "The attempted operation is not supported for the type of object referenced."},
    {posix::kWsaEAfNoSupport, "An address incompatible with the requested protocol was used."},
    {posix::kWsaEAddrInUse, "Only one usage of each socket address is normally permitted."},
    {posix::kWsaEAddrNotAvail, "The requested address is not valid in its context."},
    {posix::kWsaENetDown, "A socket operation encountered a dead network."},
    {posix::kWsaENetUnreach, "A socket operation was attempted to an unreachable network."},
    {posix::kWsaENetReset, "The connection has been broken due to keep-alive activity detecting a failure."},
    {kWsaConnAborted, "An established connection was aborted by the software in your host machine."},
    {kWsaConnReset, "An existing connection was forcibly closed by the remote host."},
    {posix::kWsaENoBufs, "An operation on a socket could not be performed because the system lacked sufficient buffer space."},
    {posix::kWsaEIsConn, "A connect request was made on an already connected socket."},
    {posix::kWsaENotConn, "A request to send or receive data was disallowed because the socket is not connected."},
    {posix::kWsaEShutdown, "A request to send or receive data was disallowed because the socket had already been shut down."},
    {posix::kWsaETimedOut, "A connection attempt failed because the connected party did not properly respond after a period of time."},
    {kWsaConnRefused, "No connection could be made because the target machine actively refused it."},
    {posix::kWsaEHostUnreach, "A socket operation was attempted to an unreachable host."},
    {posix::kWsaNotInitialised, "Either the application has not called WSAStartup, or WSAStartup failed."},
    {posix::kWsaTypeNotFound, "The specified class was not found."},
    {posix::kWsaHostNotFound, "No such host is known."},
    {posix::kWsaTryAgain, "This is usually a temporary error during hostname resolution."},
    {posix::kWsaNoRecovery, "A non-recoverable error occurred during a database lookup."},
    {posix::kWsaNoData, "The requested name is valid, but no data of the requested type was found."},
};

}  // namespace

// Returns the number of characters written, without the terminator. Zero means that there is no
// text, either because the number is unknown or because the buffer is too small; the caller can't
// tell which from the result.
std::uint32_t FormatMessageA(std::uint32_t error, char* buffer, std::uint32_t capacity) {
  // With no room at all even the terminator can't be written, so the buffer is left untouched and
  // may be null here.
  if (capacity == 0) return 0;
  for (const Text& text : kTexts) {
    if (text.Error != error) continue;
    // The length leaves out the terminator, so a text needs one byte more than n. Access is
    // denied. has 17 characters: a capacity of 18 takes it, while 17 fails the test below.
    const std::size_t n = std::strlen(text.Message);
    // As the system answers a buffer too small: nothing.
    if (n >= capacity) break;
    // The extra byte copies the terminator along with the text.
    std::memcpy(buffer, text.Message, n + 1);
    return static_cast<std::uint32_t>(n);
  }
  // Both an unknown number and a text that doesn't fit end here, so the caller finds a valid empty
  // string and not a cut sentence.
  buffer[0] = 0;
  return 0;
}

}  // namespace simbus::os
