// Win32 backend of the seam: the system's text for an error number.
#include <windows.h>

#include "simbus/os/os_seam.h"

namespace simbus::os {

std::uint32_t FormatMessageA(std::uint32_t error, char* buffer, std::uint32_t capacity) {
  if (capacity == 0) return 0;
  // The system's messages of WinSock errors live in the same table.
  const DWORD n = ::FormatMessageA(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK, nullptr, error,
      0, buffer, capacity, nullptr);
  if (n == 0 || n >= capacity) {
    buffer[0] = 0;
    return 0;
  }
  buffer[n] = 0;
  return n;
}

}  // namespace simbus::os
