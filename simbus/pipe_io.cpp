// The client end of a named pipe: ReadFile and WriteFile, closed with
// CloseHandle.
#include "simbus/transport_io.h"

namespace simbus {

namespace {

IoStart PipeRead(os::OsHandle handle, const IoCall& call) {
  const bool succeeded = os::ReadFile(handle, call.Buffer->buf, call.Buffer->len, nullptr, call.Overlapped);
  const std::uint32_t error = succeeded ? 0 : os::GetLastError();
  // A read of part of a longer message has its completion queued like any
  // other result that is not a failure.
  if (!succeeded && error == os::kErrorMoreData) return {IoStart::Outcome::Pending, 0};
  return StartedAs(succeeded, call, error);
}

IoStart PipeWrite(os::OsHandle handle, const IoCall& call) {
  const bool succeeded = os::WriteFile(handle, call.Buffer->buf, call.Buffer->len, nullptr, call.Overlapped);
  return StartedAs(succeeded, call, succeeded ? 0 : os::GetLastError());
}

void PipeClose(os::OsHandle handle) { os::CloseHandle(handle); }

bool PipeCompletionPasses(std::uint32_t status) {
  // A pipe read that returned part of a longer message has good bytes.
  return status == os::kStatusSuccess || status == os::kStatusBufferOverflow;
}

void PipeConnected(os::OsHandle, bool) {}

// The skip mode only on a handle that reads bytes, as the client's own end
// does from CreateFileW on (it makes a pipe's reads 1.5 to 1.9 times as fast
// under Wine). A handle switched to reading messages can answer
// ERROR_MORE_DATA at once for part of a longer message: Wine then queues no
// completion for it on a handle in the skip mode, where PipeRead waits for
// one, and whether Windows queues one is not settled; so such a handle keeps
// every completion, as does one whose state cannot be asked.
bool PipeSkipsCompletionOnSuccess(os::OsHandle handle) {
  std::uint32_t state = 0;
  if (!os::GetNamedPipeHandleStateW(handle, &state)) return false;
  return (state & os::kPipeReadModeMessage) == 0;
}

// A pipe's failures that a call may report at once, by the Win32 error it
// gives, and the status their completion reports them with.
std::uint32_t PipeCompletionStatusOf(std::uint32_t error) {
  switch (error) {
    case os::kErrorBrokenPipe: return os::kStatusPipeBroken;  // the server closed its end
    case os::kErrorPipeNotConnected: return os::kStatusPipeDisconnected;  // it disconnected the instance
    default: return 0;
  }
}

}  // namespace

const Transport kPipeTransport{
    .StartRead = &PipeRead,
    .StartWrite = &PipeWrite,
    .CloseHandle = &PipeClose,
    .CompletionPasses = &PipeCompletionPasses,
    .OnConnected = &PipeConnected,
    .SkipsCompletionOnSuccess = &PipeSkipsCompletionOnSuccess,
    .CompletionStatusOf = &PipeCompletionStatusOf,
    .UsesEvents = true,
    .KeepsWriteBoundaries = true,
};

}  // namespace simbus
