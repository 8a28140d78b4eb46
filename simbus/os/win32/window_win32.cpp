// Window messages: the application's notification message, and the
// in-process link's records sent to the simulator's main window.
#include <windows.h>

#include "simbus/os/os_seam.h"

namespace simbus::os {

bool PostMessageW(WindowHandle window, std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam) {
  return ::PostMessageW(static_cast<HWND>(window), message, wParam, lParam) != FALSE;
}

std::intptr_t SendMessageW(WindowHandle window, std::uint32_t message, std::uintptr_t wParam,
                           std::intptr_t lParam) {
  return ::SendMessageW(static_cast<HWND>(window), message, wParam, lParam);
}

bool WindowMessagesAvailable() { return true; }

}  // namespace simbus::os
