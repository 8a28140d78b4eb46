// The work items the core queues run on a small pool of threads of this
// backend: made when an item finds no idle thread (up to a bound), ended
// after a while without work. A socket's binding to its completion routine
// is the routine kept in the socket's record: completions run on the
// reactor's thread, and the library stays mapped while any thread of it
// runs (it is linked never to be unloaded), so a binding holds no module.
#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>

#include "simbus/os/os_seam.h"
#include "simbus/os/posix/posix_errors.h"
#include "simbus/os/posix/socket_table.h"

namespace simbus::os {
namespace posix {
namespace {

constexpr int kMaxWorkers = 8;
constexpr auto kIdleEnd = std::chrono::seconds(10);

struct WorkItem {
  WorkRoutine Routine;
  void* Context;
};

struct Pool {
  std::mutex Mutex;  // guards everything below
  std::condition_variable Work;
  std::deque<WorkItem> Items;
  int Threads = 0;
  int Idle = 0;
};

Pool& ThePool() {
  static Pool* pool = new Pool;  // outlives every worker
  return *pool;
}

void* WorkerMain(void*) {
  Pool& pool = ThePool();
  std::unique_lock lock(pool.Mutex);
  for (;;) {
    if (pool.Items.empty()) {
      ++pool.Idle;
      const bool woken = pool.Work.wait_for(lock, kIdleEnd, [&] { return !pool.Items.empty(); });
      --pool.Idle;
      if (!woken) break;
    }
    const WorkItem item = pool.Items.front();
    pool.Items.pop_front();
    lock.unlock();
    item.Routine(item.Context);
    lock.lock();
  }
  --pool.Threads;
  return nullptr;
}

// The routine and the socket a binding is for.
struct Binding {
  std::shared_ptr<SocketRecord> Socket;
};

}  // namespace
}  // namespace posix

using posix::SetLastError;

bool TrySubmitThreadpoolCallback(WorkRoutine routine, void* context) {
  posix::Pool& pool = posix::ThePool();
  std::lock_guard lock(pool.Mutex);
  if (pool.Idle <= static_cast<int>(pool.Items.size()) && pool.Threads < posix::kMaxWorkers) {
    pthread_attr_t attributes;
    ::pthread_attr_init(&attributes);
    ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int error = ::pthread_create(&thread, &attributes, &posix::WorkerMain, nullptr);
    ::pthread_attr_destroy(&attributes);
    if (error == 0) {
      ++pool.Threads;
    } else if (pool.Threads == 0) {
      // Nobody would ever run the item.
      SetLastError(posix::kErrorNotEnoughMemory);
      return false;
    }
  }
  pool.Items.push_back({routine, context});
  pool.Work.notify_one();
  return true;
}

IoBinding CreateThreadpoolIo(OsHandle file, IoCompletionRoutine routine) {
  auto record = posix::FindSocket(file);
  if (!record) {
    SetLastError(kErrorInvalidHandle);
    return nullptr;
  }
  auto* binding = new (std::nothrow) posix::Binding{record};
  if (!binding) {
    SetLastError(posix::kErrorNotEnoughMemory);
    return nullptr;
  }
  std::lock_guard lock(record->Mutex);
  record->Routine = routine;
  record->Binding = binding;
  return binding;
}

// The system counts the completions it expects; here every operation that
// pends has exactly one, so there is nothing to count.
void StartThreadpoolIo(IoBinding) {}
void CancelThreadpoolIo(IoBinding) {}

void CloseThreadpoolIo(IoBinding io) {
  auto* binding = static_cast<posix::Binding*>(io);
  if (!binding) return;
  {
    std::lock_guard lock(binding->Socket->Mutex);
    if (binding->Socket->Binding == binding) {
      binding->Socket->Routine = nullptr;
      binding->Socket->Binding = nullptr;
    }
  }
  delete binding;
}

}  // namespace simbus::os
