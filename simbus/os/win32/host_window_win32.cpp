// Win32 backend of the seam: the simulator's main window and whose process
// it is, this process's id, and pauses.
#include <windows.h>

#include "simbus/os/os_seam.h"

namespace simbus::os {

WindowHandle FindWindowW(const wchar_t* className, const wchar_t* windowName) {
  return ::FindWindowW(className, windowName);
}

std::uint32_t GetWindowThreadProcessId(WindowHandle window, std::uint32_t* processId) {
  DWORD pid = 0;
  const DWORD thread = ::GetWindowThreadProcessId(static_cast<HWND>(window), &pid);
  if (processId) *processId = pid;
  return thread;
}

std::uint32_t GetCurrentProcessId() { return ::GetCurrentProcessId(); }

void Sleep(std::uint32_t milliseconds) { ::Sleep(milliseconds); }

}  // namespace simbus::os
