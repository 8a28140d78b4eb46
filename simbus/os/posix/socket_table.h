// The POSIX backend's sockets: each open socket's record (what is pending on
// it, the completion routine it is bound to, its completion mode), the
// table that finds a record by its descriptor, and the reactor: one thread
// per module that waits on epoll for the sockets with an operation pending,
// does the operation when its socket is ready, and runs the completion
// routine, as the system's completion does on Windows.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "simbus/os/os_seam.h"

namespace simbus::os::posix {

class Reactor;

// The most buffers one call may give.
inline constexpr std::uint32_t kMaxBuffers = 16;

// An overlapped read or write not yet completed; kept in the record
// itself, so a waiting operation costs no allocation.
struct PendingOp {
  bool Active = false;
  Overlapped* Target = nullptr;
  WsaBuf Buffers[kMaxBuffers] = {};  // the caller's buffers, valid until the completion
  std::uint32_t Count = 0;
  std::uint32_t Done = 0;  // a write's bytes already sent
  std::uint32_t Total = 0;
};

struct SocketRecord {
  int Fd = -1;
  std::uint32_t Generation = 0;  // tells a reused descriptor from the one it was
  int Family = 0;                // Windows' number (2, 23)
  Reactor* Owner = nullptr;
  // Guards everything below; never held while a routine runs.
  std::mutex Mutex;
  PendingOp Read;
  PendingOp Write;
  IoCompletionRoutine Routine = nullptr;
  void* Binding = nullptr;  // the CreateThreadpoolIo binding that set Routine
  bool SkipOnSuccess = false;
};

// A completion to deliver: the status and count go into the OVERLAPPED,
// then the routine runs.
struct Completion {
  IoCompletionRoutine Routine;
  Overlapped* Target;
  std::uint32_t Status;
  std::uint32_t Bytes;
};
void Deliver(const Completion& completion);

// Table of open sockets.
std::shared_ptr<SocketRecord> FindSocket(OsHandle handle);
bool IsTableSocket(int fd);
// A new socket's record, registered with the module's reactor (started
// when there is none); false (with the last error set) when it cannot be.
std::shared_ptr<SocketRecord> AddSocket(int fd, int family);
// Takes the record out of the table, so no call finds it any more.
std::shared_ptr<SocketRecord> RemoveSocket(int fd);

// The reactor's life: held by each WSAStartup not yet cleaned up and by
// each open socket; it stops when nothing holds it. It is never joined:
// the last release may come from a completion on its own thread or from a
// thread that holds a lock a completion waits for, so the thread ends by
// itself once it has delivered what was queued.
bool HoldReactor(Reactor** reactor);  // false: it could not be started (last error set)
void ReleaseReactor(Reactor* reactor);
// Queued for the reactor's thread, never run by the caller.
void PostCompletions(Reactor* reactor, std::vector<Completion> completions);
// Stops watching the descriptor (before it is closed).
void ForgetDescriptor(Reactor* reactor, int fd);

// For tests: reactor threads alive now (those stopping included).
int ReactorThreadsAlive();

}  // namespace simbus::os::posix
