// Posting the application's notification message.
#include <windows.h>

#include "simbus/os/os_seam.h"

namespace simbus::os {

bool PostMessageW(WindowHandle window, std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam) {
  return ::PostMessageW(static_cast<HWND>(window), message, wParam, lParam) != FALSE;
}

}  // namespace simbus::os
