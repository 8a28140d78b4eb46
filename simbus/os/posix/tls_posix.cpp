// Per-thread storage slots on pthread keys.
#include <pthread.h>

#include "simbus/os/os_seam.h"

namespace simbus::os {

static_assert(sizeof(pthread_key_t) <= sizeof(std::uint32_t));

std::uint32_t TlsAlloc() {
  pthread_key_t key;
  if (::pthread_key_create(&key, nullptr) != 0) return kTlsOutOfIndexes;
  return static_cast<std::uint32_t>(key);
}

// The thread's last error is a variable of its own: reading a slot never
// touches it.
void* TlsGetValue(std::uint32_t index) { return ::pthread_getspecific(static_cast<pthread_key_t>(index)); }

bool TlsSetValue(std::uint32_t index, void* value) {
  return ::pthread_setspecific(static_cast<pthread_key_t>(index), value) == 0;
}

bool TlsFree(std::uint32_t index) { return ::pthread_key_delete(static_cast<pthread_key_t>(index)) == 0; }

}  // namespace simbus::os
