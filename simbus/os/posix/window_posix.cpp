// Windows and their messages do not exist on this platform: no simulator
// window is ever found (so there is no in-process link), and an
// application cannot be told of records by a message (SimBus_Open refuses
// a window).
#include "simbus/os/os_seam.h"
#include "simbus/os/posix/posix_errors.h"

namespace simbus::os {

WindowHandle FindWindowW(const wchar_t*, const wchar_t*) {
  posix::SetLastError(posix::kErrorNotSupported);
  return nullptr;
}

std::uint32_t GetWindowThreadProcessId(WindowHandle, std::uint32_t* processId) {
  if (processId) *processId = 0;
  posix::SetLastError(kErrorInvalidHandle);
  return 0;
}

std::intptr_t SendMessageW(WindowHandle, std::uint32_t, std::uintptr_t, std::intptr_t) {
  posix::SetLastError(kErrorInvalidHandle);
  return 0;
}

bool PostMessageW(WindowHandle, std::uint32_t, std::uintptr_t, std::intptr_t) {
  posix::SetLastError(kErrorInvalidHandle);
  return false;
}

bool WindowMessagesAvailable() { return false; }

}  // namespace simbus::os
