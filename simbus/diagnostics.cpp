#include "simbus/diagnostics.h"

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "simbus/os/os_seam.h"
#include "simbus/section_guard.h"

namespace simbus {

namespace {

constexpr std::size_t kLineCapacity = 512;
// Lines that may wait for their threads' locks at once; more are counted
// and reported as dropped. Few are ever written under a lock.
constexpr unsigned kWaitingLines = 8;

// Each thread's count of locks held, in a slot of its own (pointer-sized).
// Set at attach, before any other thread runs the client, cleared at detach.
std::atomic<std::uint32_t> g_lockDepthSlot{os::kTlsOutOfIndexes};

// Lines formatted with a lock held, oldest first: written by the first
// thread that holds no lock and lets go of one or writes a line. Guarded by
// a flag of its own rather than a critical section: it is held only to copy
// lines in or out, never while writing, and takes nothing else.
struct WaitingLines {
  std::atomic<bool> Busy{false};
  std::atomic<unsigned> Count{0};
  unsigned Dropped = 0;
  char Text[kWaitingLines][kLineCapacity];
};
WaitingLines g_waiting;

class WaitingGuard {
 public:
  WaitingGuard() {
    while (g_waiting.Busy.exchange(true, std::memory_order_acquire)) {
    }
  }
  ~WaitingGuard() { g_waiting.Busy.store(false, std::memory_order_release); }
  WaitingGuard(const WaitingGuard&) = delete;
  WaitingGuard& operator=(const WaitingGuard&) = delete;
};

std::uintptr_t LockDepth(std::uint32_t slot) {
  return slot == os::kTlsOutOfIndexes ? 0 : reinterpret_cast<std::uintptr_t>(os::TlsGetValue(slot));
}

void Wait(const char* line) {
  WaitingGuard guard;
  const unsigned count = g_waiting.Count.load(std::memory_order_relaxed);
  if (count == kWaitingLines) {
    ++g_waiting.Dropped;
    return;
  }
  std::memcpy(g_waiting.Text[count], line, std::strlen(line) + 1);
  g_waiting.Count.store(count + 1, std::memory_order_release);
}

// Called with no lock of the client held.
void WriteWaiting() {
  if (g_waiting.Count.load(std::memory_order_acquire) == 0) return;
  char lines[kWaitingLines][kLineCapacity];
  unsigned count, dropped;
  {
    WaitingGuard guard;
    count = g_waiting.Count.load(std::memory_order_relaxed);
    for (unsigned i = 0; i < count; ++i) std::memcpy(lines[i], g_waiting.Text[i], std::strlen(g_waiting.Text[i]) + 1);
    dropped = g_waiting.Dropped;
    g_waiting.Dropped = 0;
    g_waiting.Count.store(0, std::memory_order_release);
  }
  for (unsigned i = 0; i < count; ++i) os::OutputDebugStringA(lines[i]);
  if (dropped != 0) {
    char line[kLineCapacity];
    std::snprintf(line, sizeof line, "%s%u lines written while a lock was held were dropped\n", kDiagnosticTag,
                  dropped);
    os::OutputDebugStringA(line);
  }
}

}  // namespace

void NoteLockTaken() {
  const std::uint32_t slot = g_lockDepthSlot.load(std::memory_order_relaxed);
  if (slot == os::kTlsOutOfIndexes) return;
  os::TlsSetValue(slot, reinterpret_cast<void*>(LockDepth(slot) + 1));
}

void NoteLockReleased() {
  const std::uint32_t slot = g_lockDepthSlot.load(std::memory_order_relaxed);
  const std::uintptr_t depth = LockDepth(slot);
  // A guard taken before the slot existed was not counted.
  if (depth == 0) return;
  os::TlsSetValue(slot, reinterpret_cast<void*>(depth - 1));
  if (depth == 1) WriteWaiting();
}

void StartDiagnostics() {
  if (g_lockDepthSlot.load(std::memory_order_relaxed) == os::kTlsOutOfIndexes)
    g_lockDepthSlot.store(os::TlsAlloc(), std::memory_order_relaxed);
}

void StopDiagnostics() {
  const std::uint32_t slot = g_lockDepthSlot.exchange(os::kTlsOutOfIndexes, std::memory_order_relaxed);
  if (slot == os::kTlsOutOfIndexes) return;
  WriteWaiting();
  os::TlsFree(slot);
}

void Diagnose(const char* format, ...) {
  char line[kLineCapacity];
  const std::size_t tag = std::strlen(kDiagnosticTag);
  std::memcpy(line, kDiagnosticTag, tag);
  va_list arguments;
  va_start(arguments, format);
  const int n = std::vsnprintf(line + tag, sizeof line - tag - 1, format, arguments);
  va_end(arguments);
  std::size_t end = tag + (n < 0 ? 0 : static_cast<std::size_t>(n));
  if (end > sizeof line - 2) end = sizeof line - 2;
  line[end] = '\n';
  line[end + 1] = 0;
  if (LockDepth(g_lockDepthSlot.load(std::memory_order_relaxed)) != 0) {
    Wait(line);
    return;
  }
  // Lines that waited for their locks come first, so the order stays.
  WriteWaiting();
  os::OutputDebugStringA(line);
}

const char* CloseReasonName(CloseReason reason) {
  switch (reason) {
    case CloseReason::Orderly: return "closed by the application";
    case CloseReason::RecordTooLarge: return "a record longer than accepted";
    case CloseReason::BadRecordLength: return "a record length of 1 to 3";
    case CloseReason::OutOfMemory: return "out of memory";
    case CloseReason::PeerClosed: return "the simulator closed the link";
    case CloseReason::Disconnected: return "disconnected";
    case CloseReason::Cancelled: return "cancelled";
    case CloseReason::IoFailed: return "a read or write failed";
  }
  return "unknown";
}

}  // namespace simbus
