// The socket table and the reactor thread; see socket_table.h.
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>

#include "simbus/os/posix/posix_errors.h"
#include "simbus/os/posix/socket_io.h"
#include "simbus/os/posix/socket_table.h"

namespace simbus::os::posix {

// One epoll set with its own thread, shared by the sockets that hold it through Users. Epoll and
// Wake are set before the thread starts and stay fixed, so they are read without the mutex. Once
// started, the thread itself closes both and deletes the object.
class Reactor {
 public:
  int Epoll = -1;
  int Wake = -1;
  std::mutex Mutex;  // guards Users, Stopping, Queue
  int Users = 0;
  bool Stopping = false;
  std::vector<Completion> Queue;
};

namespace {

// Cannot equal a socket's key: its low half would be descriptor -1.
constexpr std::uint64_t kWakeKey = ~std::uint64_t{0};

// Taken before a reactor's Mutex where both are needed; the reverse order could deadlock.
std::mutex g_tableMutex;  // guards the table and the current reactor
std::map<int, std::shared_ptr<SocketRecord>> g_table;
Reactor* g_current = nullptr;
std::uint32_t g_nextGeneration = 1;
std::atomic<int> g_threadsAlive{0};

// Generation 2 and descriptor 5 give 0x0000000200000005. The system reuses descriptor numbers, so
// the generation tells a late event for an old socket from one for its successor.
std::uint64_t KeyOf(int fd, std::uint32_t generation) {
  return static_cast<std::uint64_t>(generation) << 32 | static_cast<std::uint32_t>(fd);
}

void WakeUp(Reactor& reactor) {
  const std::uint64_t one = 1;
  while (::write(reactor.Wake, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

// A socket is ready: whatever it has pending is tried again.
void OnReady(std::uint64_t key) {
  const int fd = static_cast<int>(key & 0xFFFFFFFFu);
  const auto generation = static_cast<std::uint32_t>(key >> 32);
  std::shared_ptr<SocketRecord> record;
  {
    std::lock_guard lock(g_tableMutex);
    auto found = g_table.find(fd);
    if (found == g_table.end() || found->second->Generation != generation) return;
    // The shared pointer keeps the record alive after the table lock is gone, even if RemoveSocket
    // runs meanwhile.
    record = found->second;
  }
  // Completions are collected under the record's lock and delivered after it, because a routine
  // may start the next operation on the same socket and take that lock again.
  std::vector<Completion> done;
  {
    std::lock_guard lock(record->Mutex);
    Completion completion{};
    if (TryPendingRead(*record, completion)) done.push_back(completion);
    if (TryPendingWrite(*record, completion)) done.push_back(completion);
  }
  for (const Completion& completion : done) Deliver(completion);
}

void* ReactorMain(void* context) {
  auto* reactor = static_cast<Reactor*>(context);
  epoll_event events[64];
  for (;;) {
    const int n = ::epoll_wait(reactor->Epoll, events, 64, -1);
    // An interrupted wait, or a failure that cannot come from a set of its
    // own, is waited again: the thread ends only when asked to.
    if (n < 0) continue;
    bool woken = false;
    for (int i = 0; i < n; ++i) {
      if (events[i].data.u64 == kWakeKey) {
        woken = true;
        continue;
      }
      OnReady(events[i].data.u64);
    }
    if (!woken) continue;
    // Reading resets the eventfd's counter, so several wake-ups merge into one; left unread, it
    // would end every later wait at once.
    std::uint64_t count;
    while (::read(reactor->Wake, &count, sizeof count) < 0 && errno == EINTR) {
    }
    std::vector<Completion> queued;
    bool stop;
    {
      std::lock_guard lock(reactor->Mutex);
      queued.swap(reactor->Queue);
      // Stopping alone is not enough: a round that took completions delivers them first and ends
      // the thread in a later round.
      stop = reactor->Stopping && queued.empty();
    }
    for (const Completion& completion : queued) Deliver(completion);
    if (stop) break;
    if (!queued.empty()) {
      // Delivered ones may have let go of the reactor: look again.
      std::lock_guard lock(reactor->Mutex);
      // The wake-up that announced the stop may already have been read above, so another is
      // written to keep the next wait from sleeping forever.
      if (reactor->Stopping) WakeUp(*reactor);
    }
  }
  ::close(reactor->Epoll);
  ::close(reactor->Wake);
  delete reactor;
  g_threadsAlive.fetch_sub(1, std::memory_order_acq_rel);
  return nullptr;
}

// Under g_tableMutex.
Reactor* StartReactor() {
  auto* reactor = new (std::nothrow) Reactor;
  if (!reactor) {
    SetLastError(kErrorNotEnoughMemory);
    return nullptr;
  }
  reactor->Epoll = ::epoll_create1(EPOLL_CLOEXEC);
  reactor->Wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event wake{};
  wake.events = EPOLLIN;
  wake.data.u64 = kWakeKey;
  bool good = reactor->Epoll >= 0 && reactor->Wake >= 0 &&
              ::epoll_ctl(reactor->Epoll, EPOLL_CTL_ADD, reactor->Wake, &wake) == 0;
  // Saved before later calls can overwrite errno; pthread_create returns its error instead of
  // setting errno.
  int error = errno;
  pthread_t thread;
  if (good) {
    pthread_attr_t attributes;
    ::pthread_attr_init(&attributes);
    ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    // Counted before the thread exists, so that its own decrement cannot come first.
    g_threadsAlive.fetch_add(1, std::memory_order_acq_rel);
    error = ::pthread_create(&thread, &attributes, &ReactorMain, reactor);
    ::pthread_attr_destroy(&attributes);
    if (error != 0) {
      g_threadsAlive.fetch_sub(1, std::memory_order_acq_rel);
      good = false;
    }
  }
  if (!good) {
    if (reactor->Epoll >= 0) ::close(reactor->Epoll);
    if (reactor->Wake >= 0) ::close(reactor->Wake);
    delete reactor;
    SetLastError(SocketFailureOf(error).WsaError);
    return nullptr;
  }
  return reactor;
}

}  // namespace

// The results are stored before the routine runs, since the routine may reuse or free the target.
// Without a routine they are the only sign of completion.
void Deliver(const Completion& completion) {
  completion.Target->Internal = completion.Status;
  completion.Target->InternalHigh = completion.Bytes;
  if (completion.Routine) completion.Routine(completion.Status, completion.Bytes, completion.Target);
}

std::shared_ptr<SocketRecord> FindSocket(OsHandle handle) {
  // A value too large for an int would narrow to some other descriptor's number.
  if (handle > 0x7FFFFFFF) return nullptr;
  std::lock_guard lock(g_tableMutex);
  auto found = g_table.find(static_cast<int>(handle));
  return found == g_table.end() ? nullptr : found->second;
}

bool IsTableSocket(int fd) {
  std::lock_guard lock(g_tableMutex);
  return g_table.count(fd) != 0;
}

// Starts a reactor if none is current. The user is counted while the table lock is held, so a
// concurrent last release cannot retire the reactor in between. On failure *held is untouched and
// the error is set.
bool HoldReactor(Reactor** held) {
  std::lock_guard lock(g_tableMutex);
  if (!g_current) g_current = StartReactor();
  if (!g_current) return false;
  {
    std::lock_guard users(g_current->Mutex);
    ++g_current->Users;
  }
  *held = g_current;
  return true;
}

// Gives back one hold; the caller must not use the pointer afterwards. The last release does not
// wait for the thread, so a completion routine can make it from the reactor's own thread.
void ReleaseReactor(Reactor* reactor) {
  std::lock_guard lock(g_tableMutex);
  std::lock_guard users(reactor->Mutex);
  if (--reactor->Users > 0) return;
  // A later start gets a new reactor; this one delivers what it was given
  // and ends.
  if (g_current == reactor) g_current = nullptr;
  reactor->Stopping = true;
  WakeUp(*reactor);
}

// The caller needs a hold on the reactor, or its thread may already have deleted it.
void PostCompletions(Reactor* reactor, std::vector<Completion> completions) {
  if (completions.empty()) return;
  std::lock_guard lock(reactor->Mutex);
  for (const Completion& completion : completions) reactor->Queue.push_back(completion);
  WakeUp(*reactor);
}

std::shared_ptr<SocketRecord> AddSocket(int fd, int family) {
  auto record = std::make_shared<SocketRecord>();
  record->Fd = fd;
  record->Family = family;
  // HoldReactor locks the table mutex itself, so it must run before the block below;
  // ReleaseReactor likewise runs after it.
  if (!HoldReactor(&record->Owner)) return nullptr;
  int error = 0;
  {
    std::lock_guard lock(g_tableMutex);
    record->Generation = g_nextGeneration++;
    // After 0xFFFFFFFF the counter wraps to 0 and is moved on to 1.
    if (g_nextGeneration == 0) g_nextGeneration = 1;
    // Edge-triggered: an operation tries at once when it starts, and waits
    // for the next edge only after the system said it would block.
    epoll_event watch{};
    watch.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    watch.data.u64 = KeyOf(fd, record->Generation);
    // Watching and table entry happen under one lock: an edge reported at once makes OnReady wait
    // until the record can be found, instead of being dropped.
    if (::epoll_ctl(record->Owner->Epoll, EPOLL_CTL_ADD, fd, &watch) == 0)
      g_table[fd] = record;
    else
      error = errno;
  }
  if (error == 0) return record;
  ReleaseReactor(record->Owner);
  SetLastError(SocketFailureOf(error).WsaError);
  return nullptr;
}

// Only takes the record out of the table, after which OnReady ignores its events. The reactor hold
// stays with the record's Owner for the caller to release.
std::shared_ptr<SocketRecord> RemoveSocket(int fd) {
  std::lock_guard lock(g_tableMutex);
  auto found = g_table.find(fd);
  if (found == g_table.end()) return nullptr;
  auto record = found->second;
  g_table.erase(found);
  return record;
}

// Must run while the descriptor is open and the reactor still held; epoll refuses a closed
// descriptor.
void ForgetDescriptor(Reactor* reactor, int fd) { ::epoll_ctl(reactor->Epoll, EPOLL_CTL_DEL, fd, nullptr); }

int ReactorThreadsAlive() { return g_threadsAlive.load(std::memory_order_acquire); }

}  // namespace simbus::os::posix
