// Per-thread storage slots.
#include <windows.h>

#include "simbus/os/os_seam.h"

namespace simbus::os {

static_assert(kTlsOutOfIndexes == TLS_OUT_OF_INDEXES);

std::uint32_t TlsAlloc() { return ::TlsAlloc(); }

void* TlsGetValue(std::uint32_t index) {
  // TlsGetValue clears the thread's last error when it succeeds; the client
  // reads a slot between a failing call and its GetLastError.
  const DWORD error = ::GetLastError();
  void* value = ::TlsGetValue(index);
  ::SetLastError(error);
  return value;
}

bool TlsSetValue(std::uint32_t index, void* value) { return ::TlsSetValue(index, value) != FALSE; }
bool TlsFree(std::uint32_t index) { return ::TlsFree(index) != FALSE; }

}  // namespace simbus::os
