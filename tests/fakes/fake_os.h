// The scripted fake of the operating-system seam. A unit test links it in
// place of the Win32 backend and decides what the OS does: when each
// overlapped operation completes, with which status and byte count and on
// which thread; what an I/O call answers at once; which allocation fails;
// what Sleep does (a test clock). It records the calls that matter so a test
// can check them. Reset() between tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "simbus/os/os_seam.h"

namespace simbus::fake {

enum class IoOp { ReadFile, WriteFile, WSARecv, WSASend };

// An overlapped operation started and not yet completed by the test.
struct PendingIo {
  std::uint64_t Id = 0;
  IoOp Op = IoOp::ReadFile;
  os::OsHandle Handle = 0;
  os::Overlapped* Overlapped = nullptr;
  void* Buffer = nullptr;  // reads: where the bytes go
  std::uint32_t Length = 0;
  std::vector<std::uint8_t> Written;  // writes: the bytes as they were at the call
};

// Forgets handles, pending operations, scripts, logs, the clock and the
// output. Critical sections and allocations are kept: they are the
// program's own objects.
void Reset();

// Forgets only the call log, the writes seen and the output.
void ClearLogs();

// ---- handles ----------------------------------------------------------------
// A new open pipe or socket handle, as a connect would give it.
os::OsHandle OpenHandle();
bool IsOpen(os::OsHandle handle);
// Open handles of any kind (pipes, sockets, events) made through the fake.
std::size_t OpenHandleCount();
std::size_t OpenEventCount();

// ---- overlapped I/O -----------------------------------------------------------
// Scripts the immediate answer of the next call of that kind: a failure
// with this error (no completion will come), or 0 for "succeeded at once"
// (its completion still comes, as on Windows). Default: pending (997).
void ScriptNextIo(IoOp op, std::uint32_t error);

std::vector<PendingIo> Pending();
std::size_t PendingCount(IoOp op);
// The oldest pending operation of that kind.
std::optional<PendingIo> Oldest(IoOp op);
// Waits (really) for an operation of that kind to be pending.
std::optional<PendingIo> WaitForPending(IoOp op, std::chrono::milliseconds timeout);
// Every write started, in order, with its bytes.
std::vector<std::vector<std::uint8_t>> Writes();

// Completes an operation on the calling thread. For a read, `data` is
// copied into its buffer first (it must fit) and the byte count is its size
// unless `bytes` is given. The routine bound to the handle then runs.
void Complete(const PendingIo& io, std::uint32_t status, std::uint32_t bytes);
void CompleteRead(const PendingIo& io, std::uint32_t status, const std::vector<std::uint8_t>& data);
// The same on a thread of its own, joined before returning.
void CompleteOnNewThread(const PendingIo& io, std::uint32_t status, std::uint32_t bytes);
void CompleteReadOnNewThread(const PendingIo& io, std::uint32_t status, const std::vector<std::uint8_t>& data);

// The error GetLastError answers next on this thread (for the fake's other
// services, which fail as the system does).
void SetLastError(std::uint32_t error);
// The next WSAStartup answers this error (0 cancels).
void FailNextWsaStartup(int error);

// ---- memory -------------------------------------------------------------------
// The n-th allocation from now fails (1: the next one); 0 cancels.
void FailAllocation(std::uint64_t nth);
std::uint64_t AllocationCount();    // since the program started
std::int64_t LiveAllocations();     // taken and not given back

// ---- events, messages, output, time -------------------------------------------
// The next CreateEventW fails with this error.
void FailNextCreateEvent(std::uint32_t error);
std::uint32_t SignalCount(os::OsHandle event);
std::string StandardOutput();
// The test clock: what Sleep has "slept" in total, and a hook that runs on
// every Sleep (on the sleeping thread), e.g. to complete an operation then.
std::uint64_t SleptMilliseconds();
void OnSleep(std::function<void(std::uint32_t)> hook);

// ---- critical sections --------------------------------------------------------
std::optional<std::uint32_t> SpinCountOf(const os::CriticalSection* section);  // none: plain Initialize
std::size_t LiveCriticalSections();

// ---- the call log -------------------------------------------------------------
// Calls with effects outside the client, as "name(arg,...)", numbers in
// decimal: CreateEventW, CloseHandle, closesocket, shutdown, CancelIo,
// setsockopt, SetEvent, PostMessageW, WSAStartup, WSACleanup.
std::vector<std::string> Calls();
std::size_t CountCalls(const std::string& prefix);

}  // namespace simbus::fake
