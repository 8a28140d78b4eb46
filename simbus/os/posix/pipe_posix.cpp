// Named pipes do not exist on this platform: an open or a wait fails at
// once with its own error, and the client's chain goes on as when no
// server's pipe is there.
#include "simbus/os/os_seam.h"
#include "simbus/os/posix/posix_errors.h"

namespace simbus::os {

OsHandle CreateFileW(const wchar_t*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {
  posix::SetLastError(posix::kErrorNotSupported);
  return kInvalidHandle;
}

bool WaitNamedPipeW(const wchar_t*, std::uint32_t) {
  posix::SetLastError(posix::kErrorNotSupported);
  return false;
}

// No pipe handle is ever made here, so there is none to ask about.
bool GetNamedPipeHandleStateW(OsHandle, std::uint32_t*) {
  posix::SetLastError(kErrorInvalidHandle);
  return false;
}

}  // namespace simbus::os
