// Critical sections (recursive pthread mutexes), events (eventfds), handles,
// the calling thread and process, pauses, and the debug output.
#include <pthread.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "simbus/os/os_seam.h"
#include "simbus/os/posix/posix_errors.h"
#include "simbus/os/posix/socket_table.h"

namespace simbus::os {

static_assert(sizeof(pthread_mutex_t) <= sizeof(CriticalSection::Storage));
static_assert(alignof(pthread_mutex_t) <= alignof(CriticalSection));

namespace {
pthread_mutex_t* Native(CriticalSection* section) {
  return std::launder(reinterpret_cast<pthread_mutex_t*>(section->Storage));
}
}  // namespace

// A thread that holds a critical section may enter it again, as on Windows.
void InitializeCriticalSection(CriticalSection* section) {
  pthread_mutexattr_t attributes;
  ::pthread_mutexattr_init(&attributes);
  ::pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  ::pthread_mutex_init(new (section->Storage) pthread_mutex_t, &attributes);
  ::pthread_mutexattr_destroy(&attributes);
}

bool InitializeCriticalSectionAndSpinCount(CriticalSection* section, std::uint32_t) {
  InitializeCriticalSection(section);
  return true;
}

void EnterCriticalSection(CriticalSection* section) { ::pthread_mutex_lock(Native(section)); }
void LeaveCriticalSection(CriticalSection* section) { ::pthread_mutex_unlock(Native(section)); }
void DeleteCriticalSection(CriticalSection* section) { ::pthread_mutex_destroy(Native(section)); }

// An eventfd: readable while signalled. The core only signals and closes
// its events (the application waits on and reads its own), so a
// manual-reset event stays signalled until whoever waits on it reads it.
// Descriptor 0 would read as "no event": such a one is moved up.
OsHandle CreateEventW(bool, bool initialState) {
  int fd = ::eventfd(initialState ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd == 0) {
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 1);
    ::close(fd);
    fd = moved;
  }
  if (fd < 0) {
    posix::SetLastError(posix::FileErrorOf(errno));
    return 0;
  }
  return static_cast<OsHandle>(fd);
}

// The event may be the application's own eventfd (SimBus_Open's event
// argument), an integer passed as the pointer.
bool SetEvent(OsHandle event) {
  const std::uint64_t one = 1;
  for (;;) {
    if (::write(static_cast<int>(event), &one, sizeof one) == sizeof one) return true;
    if (errno == EINTR) continue;
    // A counter at its limit is as signalled as it gets.
    if (errno == EAGAIN) return true;
    posix::SetLastError(posix::FileErrorOf(errno));
    return false;
  }
}

bool CloseHandle(OsHandle handle) {
  if (handle == kInvalidHandle || handle > 0x7FFFFFFF) {
    posix::SetLastError(kErrorInvalidHandle);
    return false;
  }
  // A socket goes through closesocket's steps, whatever call closes it.
  if (posix::IsTableSocket(static_cast<int>(handle))) return closesocket(handle) == 0;
  if (::close(static_cast<int>(handle)) != 0 && errno != EINTR) {
    posix::SetLastError(posix::FileErrorOf(errno));
    return false;
  }
  return true;
}

// The kernel's id of the thread (never 0), asked once per thread.
std::uint32_t GetCurrentThreadId() {
  thread_local const auto id = static_cast<std::uint32_t>(::syscall(SYS_gettid));
  return id;
}
std::uint32_t GetCurrentProcessId() { return static_cast<std::uint32_t>(::getpid()); }

void Sleep(std::uint32_t milliseconds) {
  timespec left{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// Standard error when SIMBUS_DEBUG=1 (asked at every line, so a test or a
// user can switch it), else the system log.
void OutputDebugStringA(const char* text) {
  const char* debug = std::getenv("SIMBUS_DEBUG");
  if (debug && std::strcmp(debug, "1") == 0) {
    std::size_t left = std::strlen(text);
    while (left > 0) {
      const ssize_t n = ::write(2, text, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      text += n;
      left -= static_cast<std::size_t>(n);
    }
    return;
  }
  static const bool opened = [] {
    ::openlog("simbus", LOG_NDELAY, LOG_USER);
    return true;
  }();
  static_cast<void>(opened);
  std::size_t n = std::strlen(text);
  while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r')) --n;
  ::syslog(LOG_USER | LOG_DEBUG, "%.*s", static_cast<int>(n), text);
}

}  // namespace simbus::os
