// Overlapped reads and writes on a pipe handle, and their cancellation.
#include <windows.h>

#include <cstddef>

#include "simbus/os/os_seam.h"

namespace simbus::os {

// The calls below pass the seam's structure to the system by casting its pointer, so size and
// member offsets must match exactly; a difference stops the build here.
static_assert(sizeof(Overlapped) == sizeof(OVERLAPPED));
static_assert(offsetof(Overlapped, Internal) == offsetof(OVERLAPPED, Internal));
static_assert(offsetof(Overlapped, InternalHigh) == offsetof(OVERLAPPED, InternalHigh));
static_assert(offsetof(Overlapped, Offset) == offsetof(OVERLAPPED, Offset));
static_assert(offsetof(Overlapped, OffsetHigh) == offsetof(OVERLAPPED, OffsetHigh));
static_assert(offsetof(Overlapped, Event) == offsetof(OVERLAPPED, hEvent));

namespace {
HANDLE AsHandle(OsHandle handle) { return reinterpret_cast<HANDLE>(handle); }
OVERLAPPED* Native(Overlapped* overlapped) { return reinterpret_cast<OVERLAPPED*>(overlapped); }
}  // namespace

// False does not always mean failure: with ERROR_IO_PENDING as the last error the read has
// started, and the buffer and the Overlapped must stay valid until it completes.
bool ReadFile(OsHandle file, void* buffer, std::uint32_t length, std::uint32_t* bytesRead,
              Overlapped* overlapped) {
  return ::ReadFile(AsHandle(file), buffer, length, reinterpret_cast<DWORD*>(bytesRead), Native(overlapped)) !=
         FALSE;
}

bool WriteFile(OsHandle file, const void* buffer, std::uint32_t length, std::uint32_t* bytesWritten,
               Overlapped* overlapped) {
  return ::WriteFile(AsHandle(file), buffer, length, reinterpret_cast<DWORD*>(bytesWritten),
                     Native(overlapped)) != FALSE;
}

// Cancels only what the calling thread issued on this handle. The cancelled operations still
// complete, so their memory cannot be reused as soon as this returns.
bool CancelIo(OsHandle file) { return ::CancelIo(AsHandle(file)) != FALSE; }

}  // namespace simbus::os
