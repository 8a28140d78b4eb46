// The scripted fake of the operating-system seam. A unit test links it in
// place of the Win32 backend and decides what the OS does: when each
// overlapped operation completes, with which status and byte count and on
// which thread; what an I/O call answers at once; which allocation fails;
// what Sleep does (a test clock); when queued work items run. It records the
// calls that matter so a test can check them, and the client's breaches of
// the system's rules (I/O on a closed handle, an OVERLAPPED touched while the
// system holds it) as violations. Reset() between tests.
//
// Handle values are reused as the system reuses them: a closed value goes on
// a free list and the next handle of any kind takes the most recently closed
// value. A test that keeps a value across a close must not take it for the
// same object; IsStillOpen(io) tells whether an operation's own handle is.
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

// Forgets handles (and the free list of their values), pending operations,
// scripts, skip modes, work items, logs, violations, hooks, the clock and
// the output, and disarms the allocation failure. Critical sections and
// allocations are kept: they are the program's own objects.
void Reset();

// Forgets only the call log, the writes seen and the output.
void ClearLogs();

// ---- handles ----------------------------------------------------------------
// A new open pipe or socket handle, as a connect would give it; its value may
// be one closed before.
os::OsHandle OpenHandle();
// Whether the value is open now, as a handle of any kind.
bool IsOpen(os::OsHandle handle);
// Whether the handle this operation was started on is still open: false once
// it was closed, even when a newer handle has taken its value.
bool IsStillOpen(const PendingIo& io);
// Open handles of any kind (pipes, sockets, events) made through the fake.
std::size_t OpenHandleCount();
std::size_t OpenEventCount();
// Handles made from now on (OpenHandle, socket) come, when `on`, from a
// layered network provider whose sockets are not real file handles:
// getsockopt(SO_PROTOCOL_INFOW) answers a layered entry without
// XP1_IFS_HANDLES, and the skip mode, which such a handle still accepts, is
// not honoured: a call that finishes at once has its completion queued all
// the same (pending for the test to complete). Off (the default, and after
// Reset): a base provider with real handles, where the mode holds.
void OfferProviderWithoutIfsHandles(bool on);
// The modes SetFileCompletionNotificationModes gave this open handle (0: none);
// as on the system, modes once set stay set until the handle is closed.
std::uint8_t CompletionNotificationModes(os::OsHandle handle);
// What GetNamedPipeHandleState answers for this open handle from now on
// (os::kPipeReadModeMessage: it reads messages); a new handle reads bytes,
// as the client end of a pipe does once opened.
void SetPipeHandleState(os::OsHandle handle, std::uint32_t state);
// When `on`, GetNamedPipeHandleState fails (ERROR_INVALID_HANDLE) for every
// handle; off again after Reset.
void FailPipeHandleState(bool on);

// ---- overlapped I/O -----------------------------------------------------------
// Scripts the immediate answer of the next call of that kind: a failure
// with this error (no completion will come), or 0 for "succeeded at once".
// On a handle without kFileSkipCompletionPortOnSuccess (or whose provider
// does not honour it, see OfferProviderWithoutIfsHandles) its completion
// still comes, as on Windows (the operation is pending for the test to complete);
// on a handle with it nothing is queued and the call's own output and the
// OVERLAPPED carry the byte count: all of a write's bytes, none for a read
// (see ScriptNextRead). Default: pending (997).
void ScriptNextIo(IoOp op, std::uint32_t error);
// The next read of that kind (ReadFile or WSARecv) succeeds at once with these
// bytes, copied into the caller's buffer (they must fit) and reported through
// the call's output and the OVERLAPPED. Without the skip mode its completion
// still comes: complete it with Complete(io, 0, data.size()).
void ScriptNextRead(IoOp op, std::vector<std::uint8_t> data);

// The next read of that kind returns part of a longer message, as a
// message-mode pipe does when the message is larger than the buffer: the
// bytes are copied into the caller's buffer (they must fit), the call fails
// with ERROR_MORE_DATA (234), the OVERLAPPED holds STATUS_BUFFER_OVERFLOW
// and the count, and the completion still comes, skip mode or not (the
// status is no plain success): complete it with
// Complete(io, os::kStatusBufferOverflow, data.size()).
void ScriptNextReadMoreData(IoOp op, std::vector<std::uint8_t> data);

// While an operation is pending its OVERLAPPED's Internal holds
// STATUS_PENDING (0x103), as the system leaves it.
std::vector<PendingIo> Pending();
std::size_t PendingCount(IoOp op);
// The oldest pending operation of that kind.
std::optional<PendingIo> Oldest(IoOp op);
// Waits (really) for an operation of that kind to be pending.
std::optional<PendingIo> WaitForPending(IoOp op, std::chrono::milliseconds timeout);
// Every write started, in order, with its bytes (those done at once included).
std::vector<std::vector<std::uint8_t>> Writes();

// Completes an operation on the calling thread. For a read, `data` is
// copied into its buffer first (it must fit) and the byte count is its size
// unless `bytes` is given. The status and byte count are written into the
// OVERLAPPED's Internal and InternalHigh, then the routine bound to the
// handle runs (even if the handle was closed since).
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

// ---- violations ----------------------------------------------------------------
// The client's breaches of the system's rules, each as "call(value): what",
// in order; the call also fails as the system would fail it:
// - ReadFile, WriteFile, WSARecv, WSASend, CancelIo, shutdown or setsockopt on
//   a value that is not an open pipe or socket (closed, never made, or now an
//   event): ERROR_INVALID_HANDLE or WSAENOTSOCK;
// - SetEvent on a value that is not an open event: ERROR_INVALID_HANDLE;
// - CloseHandle or closesocket of a value that is not open (a second close
//   would close whatever took the value since): ERROR_INVALID_HANDLE or
//   WSAENOTSOCK;
// - an I/O started with an OVERLAPPED a pending operation still holds (the
//   call goes on as if it had its own);
// - at a completion, an OVERLAPPED whose Event, Offset or OffsetHigh differ
//   from what they were when the operation started (the routine still runs).
// Each is also printed to stderr when it happens.
std::vector<std::string> Violations();

// ---- latency at a call's entry ---------------------------------------------------
// Runs at the entry of ReadFile, WriteFile, WSARecv, WSASend, CloseHandle,
// closesocket, shutdown, CancelIo, CreateEventW, SetEvent and PostMessageW, on
// the calling thread, before the call takes the fake's lock (the hook may
// call the fake). Null removes it.
void SetCallEntryHook(std::function<void(const char* call)> hook);
// A hook that yields the thread a few times (now and then sleeping a few
// microseconds) at each of those entries, so that races become likely; it
// replaces any hook, and false removes whatever hook is set.
void YieldAtCallEntry(bool on);

// ---- thread-pool work items -----------------------------------------------------
// How QueueUserWorkItem runs what it is given. Held (the default, and after
// Reset): queued until RunWorkItems. AtOnceOnNewThread: run at once on a
// thread of its own, which QueueUserWorkItem waits for before it returns:
// the pool taking the item before the queuing thread goes on, so anything
// the queuer still does for the item after queuing it comes too late.
enum class WorkItemMode { Held, AtOnceOnNewThread };
void SetWorkItemMode(WorkItemMode mode);
// Runs queued work items, and those they queue, on the calling thread until
// none is left; answers how many ran.
std::size_t RunWorkItems();
std::size_t QueuedWorkItems();
// The next TrySubmitThreadpoolCallback fails with this error (answers false).
void FailNextWorkItem(std::uint32_t error);

// ---- the pool's bindings, and the module they hold ------------------------------
// A handle bound with CreateThreadpoolIo gets its completions through that
// binding; one bound only with BindIoCompletionCallback, as before.
// References on the client's module that the pool holds: one from each
// StartThreadpoolIo until its completion's routine has returned or
// CancelThreadpoolIo gave it back, one from each work item submitted until
// its routine has returned. Never below zero: a second give-back is a
// violation and is not counted.
std::int64_t ModuleReferences();
// Completions armed by StartThreadpoolIo and neither delivered nor cancelled.
std::size_t ArmedCompletions();
// Bindings made and not yet closed with CloseThreadpoolIo.
std::size_t OpenIoBindings();
// Further violations on bindings: an overlapped call on a handle bound to
// the pool without StartThreadpoolIo before it; a completion the pool was
// not told to expect; CancelThreadpoolIo with no call started that lacks
// its completion; CloseThreadpoolIo with completions still armed; a
// binding used after its close; a second binding of one handle.

// ---- memory -------------------------------------------------------------------
// The n-th allocation from now fails (1: the next one); 0 cancels.
void FailAllocation(std::uint64_t nth);
// Whether the failure armed by the last FailAllocation(n > 0) has happened;
// FailAllocation(0) disarms and leaves this answer as it was. See
// fault_sweep.h for the sweep built on it.
bool AllocationFailureFired();
std::uint64_t AllocationCount();    // since the program started
std::int64_t LiveAllocations();     // taken and not given back
std::int64_t LiveAllocatedBytes();  // what those hold, as asked for

// ---- events, messages, output, time -------------------------------------------
// The next CreateEventW fails with this error.
void FailNextCreateEvent(std::uint32_t error);
// SetEvent calls on the event that holds this value (counted from its creation).
std::uint32_t SignalCount(os::OsHandle event);
std::string StandardOutput();
// The lines given to OutputDebugStringA, in order, without their newline.
std::vector<std::string> DebugLines();
// The test clock: what Sleep has "slept" in total, and a hook that runs on
// every Sleep (on the sleeping thread), e.g. to complete an operation then.
std::uint64_t SleptMilliseconds();
void OnSleep(std::function<void(std::uint32_t)> hook);

// ---- critical sections --------------------------------------------------------
std::optional<std::uint32_t> SpinCountOf(const os::CriticalSection* section);  // none: plain Initialize
std::size_t LiveCriticalSections();
// Runs `hook` once, on the thread that next enters this section, just before
// it is entered: a test can put another thread's step exactly between a
// look the client takes and the lock it takes next. The hook may enter the
// section itself. One at a time; null removes it.
void BeforeNextEntry(const os::CriticalSection* section, std::function<void()> hook);

// ---- the call log -------------------------------------------------------------
// Calls with effects outside the client, as "name(arg,...)", numbers in
// decimal: CreateEventW, CloseHandle, closesocket, shutdown, CancelIo,
// setsockopt, SetEvent, PostMessageW, WSAStartup, WSACleanup.
std::vector<std::string> Calls();
std::size_t CountCalls(const std::string& prefix);

}  // namespace simbus::fake
