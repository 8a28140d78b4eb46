// Win32 backend of the seam: the client end of a named pipe, the wait for a
// free instance, and binding a handle to the thread pool's completions.
#include <windows.h>

#include "simbus/os/os_seam.h"

namespace simbus::os {

OsHandle CreateFileW(const wchar_t* name, std::uint32_t access, std::uint32_t share,
                     std::uint32_t creation, std::uint32_t flagsAndAttributes) {
  const HANDLE h =
      ::CreateFileW(name, access, share, nullptr, creation, flagsAndAttributes, nullptr);
  return h == INVALID_HANDLE_VALUE ? kInvalidHandle : reinterpret_cast<OsHandle>(h);
}

bool WaitNamedPipeW(const wchar_t* name, std::uint32_t timeoutMs) {
  return ::WaitNamedPipeW(name, timeoutMs) != FALSE;
}

// The seam's routine has the system's calling convention and an OVERLAPPED
// of the system's layout, so it is handed over as it is.
bool BindIoCompletionCallback(OsHandle file, IoCompletionRoutine routine, std::uint32_t flags) {
  return ::BindIoCompletionCallback(reinterpret_cast<HANDLE>(file),
                                    reinterpret_cast<LPOVERLAPPED_COMPLETION_ROUTINE>(routine),
                                    flags) != FALSE;
}

}  // namespace simbus::os
