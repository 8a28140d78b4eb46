// std::mutex as MinGW's thread library builds it starts statically
// initialised, so its destructor does nothing: the lock's state, allocated
// at its first use, and the system event made the first time two threads
// meet on it are never freed. The stand-in runs in processes that count
// their own handles case by case, and makes and drops locks with each
// connection; OwnedMutex gives back what its lock took.
#pragma once

#include <mutex>

#if defined(__MINGW32__) && defined(__GTHREAD_MUTEX_INIT)
#include <pthread.h>
#endif

namespace simstandin {

class OwnedMutex : public std::mutex {
 public:
  OwnedMutex() = default;
  OwnedMutex(const OwnedMutex&) = delete;
  OwnedMutex& operator=(const OwnedMutex&) = delete;
#if defined(__MINGW32__) && defined(__GTHREAD_MUTEX_INIT)
  ~OwnedMutex() { pthread_mutex_destroy(native_handle()); }
#endif
};

}  // namespace simstandin
