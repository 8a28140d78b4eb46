// Win32 backend of the seam: the client end of a named pipe, the wait for a
// free instance, and binding a handle to the thread pool's completions.
#include <windows.h>

#include <atomic>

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

namespace {

// The client binds one routine, StreamChannel::OnIoComplete, to every handle.
std::atomic<IoCompletionRoutine> g_routine{nullptr};

// The routine works on the NTSTATUS of the completion and its byte count.
// Windows passes the status as the error argument of such routines, Wine
// passes the matching Win32 error instead; and for a status that is not a
// plain success (a pipe read that returned part of a longer message, whose
// bytes are good) Wine passes no bytes. The OVERLAPPED holds both as the
// system recorded them, on Windows as on Wine.
VOID CALLBACK CompletionTrampoline(DWORD /*errorCode*/, DWORD /*bytes*/, LPOVERLAPPED overlapped) {
  const auto status = static_cast<std::uint32_t>(overlapped->Internal);
  const auto bytes = static_cast<std::uint32_t>(overlapped->InternalHigh);
  g_routine.load(std::memory_order_acquire)(status, bytes, reinterpret_cast<Overlapped*>(overlapped));
}

}  // namespace

// Handles bound to another routine than the first one would be delivered to
// the wrong place, so such a bind is refused.
bool BindIoCompletionCallback(OsHandle file, IoCompletionRoutine routine, std::uint32_t flags) {
  IoCompletionRoutine expected = nullptr;
  if (!g_routine.compare_exchange_strong(expected, routine, std::memory_order_acq_rel) && expected != routine) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  return ::BindIoCompletionCallback(reinterpret_cast<HANDLE>(file), &CompletionTrampoline, flags) != FALSE;
}

bool SetFileCompletionNotificationModes(OsHandle file, std::uint8_t flags) {
  return ::SetFileCompletionNotificationModes(reinterpret_cast<HANDLE>(file), flags) != FALSE;
}

bool GetNamedPipeHandleStateW(OsHandle pipe, std::uint32_t* state) {
  DWORD value = 0;
  if (!::GetNamedPipeHandleStateW(reinterpret_cast<HANDLE>(pipe), &value, nullptr, nullptr, nullptr, nullptr, 0))
    return false;
  *state = value;
  return true;
}

}  // namespace simbus::os
