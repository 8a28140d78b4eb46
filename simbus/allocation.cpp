/*
 * Passes the client's heap requests to the os layer, asking for one byte when given zero.
 */
#include "simbus/allocation.h"

#include "simbus/os/os_seam.h"

namespace simbus {

void* Allocate(std::size_t bytes) { return os::HeapAlloc(bytes == 0 ? 1 : bytes); }

void Free(void* memory) {
  if (memory) os::HeapFree(memory);
}

}  // namespace simbus
