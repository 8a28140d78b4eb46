// The scripted fake of the seam; see fake_os.h.
#include "tests/fakes/fake_os.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

namespace simbus::fake {

namespace {

constexpr std::uint32_t kWsaNotSocket = 10038;        // WSAENOTSOCK
constexpr std::uint32_t kErrorInvalidParameter = 87;  // ERROR_INVALID_PARAMETER
constexpr std::uint32_t kStatusPending = 0x103;       // STATUS_PENDING
constexpr std::uint8_t kFileSkipSetEventOnHandle = 0x2;

enum class HandleKind { Stream, Event };

struct OpenEntry {
  HandleKind Kind = HandleKind::Stream;
  // Which creation holds the value: a reused value is a new object, so an
  // operation or a binding of the old one never passes for the new one's.
  std::uint64_t Object = 0;
  std::uint8_t Modes = 0;
  // The provider's handles are real file handles (XP1_IFS_HANDLES).
  bool IfsHandles = true;
  // GetNamedPipeHandleState's answer: a client end as CreateFileW opens it
  // reads bytes and waits.
  std::uint32_t PipeState = 0;
};

// The immediate answer scripted for one call: an error, or success at once
// (with the bytes a read returns, when they are given).
struct Script {
  std::uint32_t Error = 0;
  bool HasData = false;
  std::vector<std::uint8_t> Data;
  bool MoreData = false;  // part of a longer message: ERROR_MORE_DATA, and the completion comes
};

// A pending operation with what the fake needs to judge its completion.
struct HeldIo {
  PendingIo Io;
  std::uint64_t Object = 0;
  // The client-owned members as they were at the start.
  os::OsHandle Event = 0;
  std::uint32_t Offset = 0;
  std::uint32_t OffsetHigh = 0;
};

using EntryHook = std::function<void(const char*)>;

// One CreateThreadpoolIo binding.
struct Binding {
  std::uint64_t Object = 0;  // the handle's creation it was made for
  os::OsHandle Handle = 0;
  os::IoCompletionRoutine Routine = nullptr;
  std::size_t Armed = 0;    // StartThreadpoolIo not yet matched by a completion or a cancel
  std::size_t Pending = 0;  // of those, the calls now pending
};

struct State {
  // Guards everything below but the entry hook.
  std::mutex Mutex;
  std::condition_variable PendingChanged;
  os::OsHandle NextHandle = 0x100;
  std::vector<os::OsHandle> FreeValues;  // closed, most recent last
  std::uint64_t NextObject = 1;
  std::map<os::OsHandle, OpenEntry> Open;
  bool LayeredProvider = false;  // new handles lack IFS handles
  bool PipeStateFails = false;   // GetNamedPipeHandleState fails
  std::map<std::uint64_t, os::IoCompletionRoutine> Bound;  // by object
  std::map<os::OsHandle, std::uint32_t> Signals;
  std::map<IoOp, std::deque<Script>> Scripts;
  std::vector<HeldIo> PendingOps;
  std::map<std::uint64_t, std::uint64_t> IoObjects;  // operation id -> object it was started on
  std::vector<std::vector<std::uint8_t>> WriteLog;
  std::uint64_t NextIoId = 1;
  std::vector<std::string> CallLog;
  std::vector<std::string> ViolationLog;
  std::string Output;
  std::vector<std::string> DebugLines;
  std::uint64_t Slept = 0;
  std::function<void(std::uint32_t)> SleepHook;
  std::optional<std::uint32_t> CreateEventFailure;
  std::map<const os::CriticalSection*, std::optional<std::uint32_t>> Sections;
  std::deque<std::pair<os::WorkRoutine, void*>> WorkItems;
  std::optional<std::uint32_t> WorkItemFailure;
  WorkItemMode WorkMode = WorkItemMode::Held;
  // Open bindings by id; an IoBinding is its id. Ids are never reused, and
  // those from before the last Reset are no longer judged.
  std::map<std::uint64_t, Binding> Bindings;
  std::map<std::uint64_t, std::uint64_t> BindingOfObject;  // open bindings by object
  std::uint64_t NextBinding = 1;
  std::uint64_t FirstBindingOfRun = 1;
  std::int64_t ModuleRefs = 0;

  // The entry hook has a lock of its own: it runs before a call takes Mutex,
  // and it may call the fake itself.
  std::mutex HookMutex;
  std::shared_ptr<const EntryHook> Hook;
  std::atomic<bool> HasHook{false};
  // The one-shot hook at a critical section's entry, under HookMutex too.
  const os::CriticalSection* EnterHookSection = nullptr;
  std::function<void()> EnterHook;
  std::atomic<bool> HasEnterHook{false};
};

State& S() {
  static State* state = new State;  // outlives every test thread
  return *state;
}

std::atomic<std::uint64_t> g_allocations{0};
std::atomic<std::uint64_t> g_failAt{0};
std::atomic<bool> g_failFired{false};
std::atomic<std::int64_t> g_live{0};
std::atomic<std::int64_t> g_liveBytes{0};
// Each allocation's size, kept in front of it so that a free can count it;
// this far, so the caller's bytes stay aligned as malloc aligns them.
constexpr std::size_t kSizePrefix = alignof(std::max_align_t) < 16 ? 16 : alignof(std::max_align_t);
thread_local std::uint32_t t_lastError = 0;
// Critical sections this thread holds, counted over nesting: a debug line
// written while it is not 0 is a violation.
thread_local int t_sectionsHeld = 0;
// Per-thread storage slots: which are allocated, and this thread's values.
constexpr std::uint32_t kTlsSlots = 64;
std::atomic<bool> g_tlsTaken[kTlsSlots] = {};
thread_local void* t_tls[kTlsSlots] = {};

void Log(std::string entry) {
  std::lock_guard lock(S().Mutex);
  S().CallLog.push_back(std::move(entry));
}

std::string N(std::uint64_t value) { return std::to_string(value); }

const char* NameOf(IoOp op) {
  switch (op) {
    case IoOp::ReadFile: return "ReadFile";
    case IoOp::WriteFile: return "WriteFile";
    case IoOp::WSARecv: return "WSARecv";
    case IoOp::WSASend: return "WSASend";
  }
  return "?";
}

bool IsWrite(IoOp op) { return op == IoOp::WriteFile || op == IoOp::WSASend; }

std::recursive_mutex* MutexOf(os::CriticalSection* section) {
  return std::launder(reinterpret_cast<std::recursive_mutex*>(section->Storage));
}
static_assert(sizeof(std::recursive_mutex) <= sizeof(os::CriticalSection::Storage));
static_assert(alignof(std::recursive_mutex) <= alignof(os::CriticalSection));

[[noreturn]] void Misuse(const char* what) {
  std::fprintf(stderr, "fake OS misuse: %s\n", what);
  std::abort();
}

// Under the lock.
void Violation(State& s, std::string what) {
  std::fprintf(stderr, "fake OS violation: %s\n", what.c_str());
  s.ViolationLog.push_back(std::move(what));
}

// The binding an overlapped call or completion on this creation goes
// through, or null for a handle bound the older way. Under the lock.
Binding* BindingOf(State& s, std::uint64_t object) {
  auto found = s.BindingOfObject.find(object);
  return found == s.BindingOfObject.end() ? nullptr : &s.Bindings[found->second];
}

// The binding an IoBinding names, or null (after a violation) when it is
// none of this run's. Under the lock.
Binding* RequireBinding(State& s, const char* call, os::IoBinding io) {
  const auto id = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(io));
  if (id != 0 && id < s.FirstBindingOfRun) return nullptr;  // made before the last Reset
  auto found = s.Bindings.find(id);
  if (found == s.Bindings.end()) {
    Violation(s, std::string(call) + "(" + N(id) + "): not a binding (closed, or never made)");
    return nullptr;
  }
  return &found->second;
}

// One module reference given back. Under the lock.
void GiveBackModule(State& s, const char* by) {
  if (s.ModuleRefs == 0) {
    Violation(s, std::string(by) + ": a module reference given back that was not held");
    return;
  }
  --s.ModuleRefs;
}

// What a value is now, for a violation's text. Under the lock.
const char* Describe(const State& s, os::OsHandle value) {
  auto open = s.Open.find(value);
  if (open != s.Open.end()) return open->second.Kind == HandleKind::Event ? "an event" : "a pipe or socket";
  if (std::find(s.FreeValues.begin(), s.FreeValues.end(), value) != s.FreeValues.end()) return "closed";
  return "never a handle";
}

// A call that needs an open pipe or socket; otherwise a violation, and the
// call fails as the system fails it. Under the lock.
OpenEntry* RequireStream(State& s, const char* call, os::OsHandle handle, bool isSocket) {
  auto open = s.Open.find(handle);
  if (open != s.Open.end() && open->second.Kind == HandleKind::Stream) return &open->second;
  Violation(s, std::string(call) + "(" + N(handle) + "): not an open pipe or socket (" + Describe(s, handle) + ")");
  t_lastError = isSocket ? kWsaNotSocket : os::kErrorInvalidHandle;
  return nullptr;
}

// The system hands out the most recently closed value first. Under the lock.
os::OsHandle NewHandle(State& s, HandleKind kind) {
  os::OsHandle value;
  if (!s.FreeValues.empty()) {
    value = s.FreeValues.back();
    s.FreeValues.pop_back();
  } else {
    value = s.NextHandle;
    s.NextHandle += 4;
  }
  s.Open[value] = OpenEntry{kind, s.NextObject++, 0, !s.LayeredProvider};
  s.Signals.erase(value);
  return value;
}

// Under the lock; false when the value was not open.
bool CloseValue(State& s, const char* call, os::OsHandle value, std::uint32_t error) {
  if (s.Open.erase(value)) {
    s.FreeValues.push_back(value);
    return true;
  }
  Violation(s, std::string(call) + "(" + N(value) + "): not open (" + Describe(s, value) + ")");
  t_lastError = error;
  return false;
}

void AtEntry(const char* call) {
  State& s = S();
  if (!s.HasHook.load(std::memory_order_acquire)) return;
  std::shared_ptr<const EntryHook> hook;
  {
    std::lock_guard lock(s.HookMutex);
    hook = s.Hook;
  }
  if (hook && *hook) (*hook)(call);
}

void SetEnterHook(const os::CriticalSection* section, std::function<void()> hook) {
  State& s = S();
  std::lock_guard lock(s.HookMutex);
  s.EnterHookSection = hook ? section : nullptr;
  s.EnterHook = section ? std::move(hook) : nullptr;
  s.HasEnterHook.store(s.EnterHook != nullptr, std::memory_order_release);
}

void RunEnterHook(const os::CriticalSection* section) {
  State& s = S();
  std::function<void()> hook;
  {
    std::lock_guard lock(s.HookMutex);
    if (s.EnterHookSection != section || !s.EnterHook) return;
    hook = std::move(s.EnterHook);
    s.EnterHook = nullptr;
    s.EnterHookSection = nullptr;
    s.HasEnterHook.store(false, std::memory_order_release);
  }
  hook();
}

void SetHook(std::function<void(const char*)> hook) {
  State& s = S();
  std::lock_guard lock(s.HookMutex);
  s.Hook = hook ? std::make_shared<const EntryHook>(std::move(hook)) : nullptr;
  s.HasHook.store(s.Hook != nullptr, std::memory_order_release);
}

// Starts an overlapped operation; answers what the call answers.
bool StartIo(IoOp op, os::OsHandle handle, void* buffer, std::uint32_t length, std::uint32_t* bytesOut,
             os::Overlapped* overlapped, bool isSocket) {
  const char* call = NameOf(op);
  AtEntry(call);
  if (overlapped == nullptr) Misuse("overlapped I/O without an OVERLAPPED");
  State& s = S();
  std::unique_lock lock(s.Mutex);
  OpenEntry* entry = RequireStream(s, call, handle, isSocket);
  if (!entry) return false;
  for (const HeldIo& held : s.PendingOps) {
    if (held.Io.Overlapped == overlapped) {
      Violation(s, std::string(call) + "(" + N(handle) + "): started with an OVERLAPPED that " + NameOf(held.Io.Op) +
                       " #" + N(held.Io.Id) + " still holds");
      break;
    }
  }
  // A handle that is not a real file handle takes the mode and ignores it.
  const bool skipOnSuccess = (entry->Modes & os::kFileSkipCompletionPortOnSuccess) != 0 && entry->IfsHandles;
  Binding* binding = BindingOf(s, entry->Object);
  if (binding && binding->Armed <= binding->Pending)
    Violation(s, std::string(call) + "(" + N(handle) + "): on a handle bound to the pool without StartThreadpoolIo");

  bool atOnce = false;
  Script next;
  auto& script = s.Scripts[op];
  if (!script.empty()) {
    next = std::move(script.front());
    script.pop_front();
    if (next.MoreData) {
      if (next.Data.size() > length) Misuse("more bytes scripted than the read asked for");
      if (!next.Data.empty()) std::memcpy(buffer, next.Data.data(), next.Data.size());
      overlapped->Internal = os::kStatusBufferOverflow;
      overlapped->InternalHigh = next.Data.size();
      if (bytesOut) *bytesOut = static_cast<std::uint32_t>(next.Data.size());
      t_lastError = os::kErrorMoreData;
    } else if (next.Error != 0) {
      t_lastError = next.Error;
      return false;
    }
    atOnce = !next.MoreData;
  }

  if (IsWrite(op)) {
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    s.WriteLog.emplace_back(bytes, bytes + length);
  }
  if (atOnce) {
    // What the call itself reports; a read done at once without scripted
    // bytes on a handle that still gets its completion learns its count there.
    std::optional<std::uint32_t> done;
    if (IsWrite(op)) {
      done = length;
    } else if (next.HasData) {
      if (next.Data.size() > length) Misuse("more bytes scripted than the read asked for");
      if (!next.Data.empty()) std::memcpy(buffer, next.Data.data(), next.Data.size());
      done = static_cast<std::uint32_t>(next.Data.size());
    } else if (skipOnSuccess) {
      done = 0;
    }
    if (done) {
      overlapped->Internal = os::kStatusSuccess;
      overlapped->InternalHigh = *done;
      if (bytesOut) *bytesOut = *done;
    }
    if (skipOnSuccess) return true;  // no completion is queued: the caller handles it
  } else if (!next.MoreData) {
    overlapped->Internal = kStatusPending;
    t_lastError = os::kErrorIoPending;
  }

  HeldIo held;
  held.Io.Id = s.NextIoId++;
  held.Io.Op = op;
  held.Io.Handle = handle;
  held.Io.Overlapped = overlapped;
  held.Io.Buffer = buffer;
  held.Io.Length = length;
  if (IsWrite(op)) held.Io.Written = s.WriteLog.back();
  held.Object = entry->Object;
  held.Event = overlapped->Event;
  held.Offset = overlapped->Offset;
  held.OffsetHigh = overlapped->OffsetHigh;
  s.IoObjects[held.Io.Id] = held.Object;
  if (binding) ++binding->Pending;
  s.PendingOps.push_back(std::move(held));
  lock.unlock();
  s.PendingChanged.notify_all();
  return atOnce;  // false with ERROR_MORE_DATA for part of a message
}

void PushScript(IoOp op, Script script) {
  std::lock_guard lock(S().Mutex);
  S().Scripts[op].push_back(std::move(script));
}

}  // namespace

void Reset() {
  State& s = S();
  {
    std::lock_guard lock(s.Mutex);
    s.NextHandle = 0x100;
    s.LayeredProvider = false;
    s.PipeStateFails = false;
    s.FreeValues.clear();
    s.Open.clear();
    s.Bound.clear();
    s.Signals.clear();
    s.Scripts.clear();
    s.PendingOps.clear();
    s.IoObjects.clear();
    s.WriteLog.clear();
    s.CallLog.clear();
    s.ViolationLog.clear();
    s.Output.clear();
    s.DebugLines.clear();
    s.Slept = 0;
    s.SleepHook = nullptr;
    s.CreateEventFailure.reset();
    s.WorkItems.clear();
    s.WorkItemFailure.reset();
    s.WorkMode = WorkItemMode::Held;
    s.Bindings.clear();
    s.BindingOfObject.clear();
    s.FirstBindingOfRun = s.NextBinding;
    s.ModuleRefs = 0;
    g_failAt = 0;
    g_failFired = false;
    // Critical sections and live allocations are real objects of the program
    // (ClientLock among them): they outlive a Reset and are counted on.
  }
  SetHook(nullptr);
  SetEnterHook(nullptr, nullptr);
}

void ClearLogs() {
  std::lock_guard lock(S().Mutex);
  S().CallLog.clear();
  S().WriteLog.clear();
  S().Output.clear();
  S().DebugLines.clear();
}

os::OsHandle OpenHandle() {
  std::lock_guard lock(S().Mutex);
  return NewHandle(S(), HandleKind::Stream);
}

bool IsOpen(os::OsHandle handle) {
  std::lock_guard lock(S().Mutex);
  return S().Open.count(handle) != 0;
}

bool IsStillOpen(const PendingIo& io) {
  State& s = S();
  std::lock_guard lock(s.Mutex);
  auto started = s.IoObjects.find(io.Id);
  if (started == s.IoObjects.end()) Misuse("asking about an operation the fake never started");
  auto open = s.Open.find(io.Handle);
  return open != s.Open.end() && open->second.Object == started->second;
}

std::size_t OpenHandleCount() {
  std::lock_guard lock(S().Mutex);
  return S().Open.size();
}

std::size_t OpenEventCount() {
  std::lock_guard lock(S().Mutex);
  std::size_t n = 0;
  for (const auto& [handle, entry] : S().Open) n += entry.Kind == HandleKind::Event;
  return n;
}

void OfferProviderWithoutIfsHandles(bool on) {
  std::lock_guard lock(S().Mutex);
  S().LayeredProvider = on;
}

std::uint8_t CompletionNotificationModes(os::OsHandle handle) {
  std::lock_guard lock(S().Mutex);
  auto open = S().Open.find(handle);
  return open == S().Open.end() ? 0 : open->second.Modes;
}

void SetPipeHandleState(os::OsHandle handle, std::uint32_t state) {
  std::lock_guard lock(S().Mutex);
  auto open = S().Open.find(handle);
  if (open == S().Open.end() || open->second.Kind != HandleKind::Stream) Misuse("the state of a handle that is no stream");
  open->second.PipeState = state;
}

void FailPipeHandleState(bool on) {
  std::lock_guard lock(S().Mutex);
  S().PipeStateFails = on;
}

void ScriptNextIo(IoOp op, std::uint32_t error) { PushScript(op, Script{error, false, {}}); }

void ScriptNextRead(IoOp op, std::vector<std::uint8_t> data) {
  if (IsWrite(op)) Misuse("ScriptNextRead for a write");
  PushScript(op, Script{0, true, std::move(data)});
}

void ScriptNextReadMoreData(IoOp op, std::vector<std::uint8_t> data) {
  if (IsWrite(op)) Misuse("ScriptNextReadMoreData for a write");
  Script script;
  script.HasData = true;
  script.Data = std::move(data);
  script.MoreData = true;
  PushScript(op, std::move(script));
}

std::vector<PendingIo> Pending() {
  std::lock_guard lock(S().Mutex);
  std::vector<PendingIo> pending;
  for (const HeldIo& held : S().PendingOps) pending.push_back(held.Io);
  return pending;
}

std::size_t PendingCount(IoOp op) {
  std::lock_guard lock(S().Mutex);
  std::size_t n = 0;
  for (const HeldIo& held : S().PendingOps) n += held.Io.Op == op;
  return n;
}

std::optional<PendingIo> Oldest(IoOp op) {
  std::lock_guard lock(S().Mutex);
  for (const HeldIo& held : S().PendingOps)
    if (held.Io.Op == op) return held.Io;
  return std::nullopt;
}

std::optional<PendingIo> WaitForPending(IoOp op, std::chrono::milliseconds timeout) {
  State& s = S();
  std::unique_lock lock(s.Mutex);
  std::optional<PendingIo> found;
  s.PendingChanged.wait_for(lock, timeout, [&] {
    for (const HeldIo& held : s.PendingOps)
      if (held.Io.Op == op) {
        found = held.Io;
        return true;
      }
    return false;
  });
  return found;
}

std::vector<std::vector<std::uint8_t>> Writes() {
  std::lock_guard lock(S().Mutex);
  return S().WriteLog;
}

void Complete(const PendingIo& io, std::uint32_t status, std::uint32_t bytes) {
  State& s = S();
  os::IoCompletionRoutine routine = nullptr;
  bool throughPool = false;
  {
    std::lock_guard lock(s.Mutex);
    auto it = s.PendingOps.begin();
    while (it != s.PendingOps.end() && it->Io.Id != io.Id) ++it;
    if (it == s.PendingOps.end()) Misuse("completing an operation that is not pending");
    if (Binding* binding = BindingOf(s, it->Object)) {
      throughPool = true;
      routine = binding->Routine;
      if (binding->Pending > 0) --binding->Pending;
      if (binding->Armed == 0)
        Violation(s, std::string(NameOf(it->Io.Op)) + "(" + N(it->Io.Handle) + ") #" + N(it->Io.Id) +
                         ": a completion the pool was not told to expect");
      else
        --binding->Armed;
    } else {
      auto bound = s.Bound.find(it->Object);
      if (bound == s.Bound.end()) Misuse("completion for a handle bound to no routine");
      routine = bound->second;
    }
    os::Overlapped* overlapped = it->Io.Overlapped;
    if (overlapped->Event != it->Event || overlapped->Offset != it->Offset ||
        overlapped->OffsetHigh != it->OffsetHigh) {
      Violation(s, std::string(NameOf(it->Io.Op)) + "(" + N(it->Io.Handle) + ") #" + N(it->Io.Id) +
                       ": OVERLAPPED changed while the system held it (Event " + N(it->Event) + "->" +
                       N(overlapped->Event) + ", Offset " + N(it->Offset) + "->" + N(overlapped->Offset) +
                       ", OffsetHigh " + N(it->OffsetHigh) + "->" + N(overlapped->OffsetHigh) + ")");
    }
    // The system reports the outcome in the OVERLAPPED before the routine
    // runs; a client may read it from there.
    overlapped->Internal = status;
    overlapped->InternalHigh = bytes;
    s.PendingOps.erase(it);
  }
  s.PendingChanged.notify_all();
  routine(status, bytes, io.Overlapped);
  // The pool gives the completion's module reference back once the routine
  // has returned.
  if (throughPool) {
    std::lock_guard lock(s.Mutex);
    GiveBackModule(s, "a completion");
  }
}

void CompleteRead(const PendingIo& io, std::uint32_t status, const std::vector<std::uint8_t>& data) {
  if (data.size() > io.Length) Misuse("more bytes than the read asked for");
  if (!data.empty()) std::memcpy(io.Buffer, data.data(), data.size());
  Complete(io, status, static_cast<std::uint32_t>(data.size()));
}

void CompleteOnNewThread(const PendingIo& io, std::uint32_t status, std::uint32_t bytes) {
  std::thread([&] { Complete(io, status, bytes); }).join();
}

void CompleteReadOnNewThread(const PendingIo& io, std::uint32_t status, const std::vector<std::uint8_t>& data) {
  std::thread([&] { CompleteRead(io, status, data); }).join();
}

void SetLastError(std::uint32_t error) { t_lastError = error; }

namespace {
std::atomic<int> g_wsaStartupFailure{0};
}  // namespace
void FailNextWsaStartup(int error) { g_wsaStartupFailure = error; }

std::vector<std::string> Violations() {
  std::lock_guard lock(S().Mutex);
  return S().ViolationLog;
}

void SetCallEntryHook(std::function<void(const char* call)> hook) { SetHook(std::move(hook)); }

void BeforeNextEntry(const os::CriticalSection* section, std::function<void()> hook) {
  SetEnterHook(section, std::move(hook));
}

void YieldAtCallEntry(bool on) {
  if (!on) {
    SetHook(nullptr);
    return;
  }
  SetHook([](const char*) {
    // A varying pause, so that two threads meet at different points of
    // their calls from one run to the next.
    thread_local unsigned calls = 0;
    const unsigned n = ++calls;
    for (unsigned i = 0; i <= n % 4; ++i) std::this_thread::yield();
    if (n % 16 == 0) std::this_thread::sleep_for(std::chrono::microseconds(20));
  });
}

std::size_t RunWorkItems() {
  State& s = S();
  std::size_t ran = 0;
  for (;;) {
    std::pair<os::WorkRoutine, void*> item;
    {
      std::lock_guard lock(s.Mutex);
      if (s.WorkItems.empty()) return ran;
      item = s.WorkItems.front();
      s.WorkItems.pop_front();
    }
    item.first(item.second);
    {
      std::lock_guard lock(s.Mutex);
      GiveBackModule(s, "a work item");
    }
    ++ran;
  }
}

void SetWorkItemMode(WorkItemMode mode) {
  std::lock_guard lock(S().Mutex);
  S().WorkMode = mode;
}

std::size_t QueuedWorkItems() {
  std::lock_guard lock(S().Mutex);
  return S().WorkItems.size();
}

void FailNextWorkItem(std::uint32_t error) {
  std::lock_guard lock(S().Mutex);
  S().WorkItemFailure = error;
}

std::int64_t ModuleReferences() {
  std::lock_guard lock(S().Mutex);
  return S().ModuleRefs;
}

std::size_t ArmedCompletions() {
  std::lock_guard lock(S().Mutex);
  std::size_t n = 0;
  for (const auto& [id, binding] : S().Bindings) n += binding.Armed;
  return n;
}

std::size_t OpenIoBindings() {
  std::lock_guard lock(S().Mutex);
  return S().BindingOfObject.size();
}

void FailAllocation(std::uint64_t nth) {
  if (nth == 0) {
    g_failAt = 0;
    return;
  }
  g_failFired = false;
  g_failAt = g_allocations.load() + nth;
}
bool AllocationFailureFired() { return g_failFired.load(); }
std::uint64_t AllocationCount() { return g_allocations.load(); }
std::int64_t LiveAllocations() { return g_live.load(); }
std::int64_t LiveAllocatedBytes() { return g_liveBytes.load(); }

void FailNextCreateEvent(std::uint32_t error) {
  std::lock_guard lock(S().Mutex);
  S().CreateEventFailure = error;
}

std::uint32_t SignalCount(os::OsHandle event) {
  std::lock_guard lock(S().Mutex);
  auto it = S().Signals.find(event);
  return it == S().Signals.end() ? 0 : it->second;
}

std::vector<std::string> DebugLines() {
  std::lock_guard lock(S().Mutex);
  return S().DebugLines;
}

std::string StandardOutput() {
  std::lock_guard lock(S().Mutex);
  return S().Output;
}

std::uint64_t SleptMilliseconds() {
  std::lock_guard lock(S().Mutex);
  return S().Slept;
}

void OnSleep(std::function<void(std::uint32_t)> hook) {
  std::lock_guard lock(S().Mutex);
  S().SleepHook = std::move(hook);
}

std::optional<std::uint32_t> SpinCountOf(const os::CriticalSection* section) {
  std::lock_guard lock(S().Mutex);
  auto it = S().Sections.find(section);
  if (it == S().Sections.end()) Misuse("asking for a critical section that does not exist");
  return it->second;
}

std::size_t LiveCriticalSections() {
  std::lock_guard lock(S().Mutex);
  return S().Sections.size();
}

std::vector<std::string> Calls() {
  std::lock_guard lock(S().Mutex);
  return S().CallLog;
}

std::size_t CountCalls(const std::string& prefix) {
  std::lock_guard lock(S().Mutex);
  std::size_t n = 0;
  for (const std::string& call : S().CallLog) n += call.rfind(prefix, 0) == 0;
  return n;
}

}  // namespace simbus::fake

// ---- the seam's definitions ---------------------------------------------------
namespace simbus::os {

using namespace simbus::fake;

void* HeapAlloc(std::size_t bytes) {
  const std::uint64_t n = g_allocations.fetch_add(1) + 1;
  std::uint64_t failAt = g_failAt.load();
  if (failAt != 0 && n == failAt && g_failAt.compare_exchange_strong(failAt, 0)) {
    g_failFired = true;
    return nullptr;
  }
  auto* memory = static_cast<unsigned char*>(std::malloc(kSizePrefix + bytes));
  if (!memory) return nullptr;
  std::memcpy(memory, &bytes, sizeof bytes);
  g_live.fetch_add(1);
  g_liveBytes.fetch_add(static_cast<std::int64_t>(bytes));
  return memory + kSizePrefix;
}

void HeapFree(void* memory) {
  g_live.fetch_sub(1);
  if (!memory) return;
  auto* start = static_cast<unsigned char*>(memory) - kSizePrefix;
  std::size_t bytes;
  std::memcpy(&bytes, start, sizeof bytes);
  g_liveBytes.fetch_sub(static_cast<std::int64_t>(bytes));
  std::free(start);
}

namespace {
void NewSection(CriticalSection* section, std::optional<std::uint32_t> spin) {
  {
    std::lock_guard lock(S().Mutex);
    if (!S().Sections.emplace(section, spin).second) Misuse("critical section initialised twice");
  }
  ::new (section->Storage) std::recursive_mutex;
}
}  // namespace

void InitializeCriticalSection(CriticalSection* section) { NewSection(section, std::nullopt); }

bool InitializeCriticalSectionAndSpinCount(CriticalSection* section, std::uint32_t spinCount) {
  NewSection(section, spinCount);
  return true;
}

void EnterCriticalSection(CriticalSection* section) {
  if (fake::S().HasEnterHook.load(std::memory_order_acquire)) fake::RunEnterHook(section);
  MutexOf(section)->lock();
  ++t_sectionsHeld;
}
void LeaveCriticalSection(CriticalSection* section) {
  --t_sectionsHeld;
  MutexOf(section)->unlock();
}

std::uint32_t TlsAlloc() {
  for (std::uint32_t i = 0; i < kTlsSlots; ++i) {
    bool expected = false;
    if (g_tlsTaken[i].compare_exchange_strong(expected, true)) return i;
  }
  return kTlsOutOfIndexes;
}

void* TlsGetValue(std::uint32_t index) {
  if (index >= kTlsSlots || !g_tlsTaken[index].load()) Misuse("TlsGetValue of a slot not allocated");
  return t_tls[index];
}

bool TlsSetValue(std::uint32_t index, void* value) {
  if (index >= kTlsSlots || !g_tlsTaken[index].load()) Misuse("TlsSetValue of a slot not allocated");
  t_tls[index] = value;
  return true;
}

bool TlsFree(std::uint32_t index) {
  if (index >= kTlsSlots || !g_tlsTaken[index].exchange(false)) Misuse("TlsFree of a slot not allocated");
  // Only the freeing thread's value can be cleared here; a slot handed out
  // again starts null on that thread, as Windows guarantees on every one.
  t_tls[index] = nullptr;
  return true;
}

void DeleteCriticalSection(CriticalSection* section) {
  {
    std::lock_guard lock(S().Mutex);
    if (!S().Sections.erase(section)) Misuse("deleting a critical section that does not exist");
  }
  MutexOf(section)->~recursive_mutex();
}

OsHandle CreateEventW(bool manualReset, bool initialState) {
  AtEntry("CreateEventW");
  State& s = S();
  std::lock_guard lock(s.Mutex);
  std::string entry = "CreateEventW(" + N(manualReset) + "," + N(initialState) + ")";
  if (s.CreateEventFailure) {
    t_lastError = *s.CreateEventFailure;
    s.CreateEventFailure.reset();
    s.CallLog.push_back(entry + "->0");
    return 0;
  }
  const OsHandle event = NewHandle(s, HandleKind::Event);
  s.CallLog.push_back(entry + "->" + N(event));
  return event;
}

bool SetEvent(OsHandle event) {
  AtEntry("SetEvent");
  State& s = S();
  std::lock_guard lock(s.Mutex);
  s.CallLog.push_back("SetEvent(" + N(event) + ")");
  auto open = s.Open.find(event);
  if (open == s.Open.end() || open->second.Kind != HandleKind::Event) {
    Violation(s, "SetEvent(" + N(event) + "): not an open event (" + Describe(s, event) + ")");
    t_lastError = kErrorInvalidHandle;
    return false;
  }
  ++s.Signals[event];
  return true;
}

bool CloseHandle(OsHandle handle) {
  AtEntry("CloseHandle");
  State& s = S();
  std::lock_guard lock(s.Mutex);
  s.CallLog.push_back("CloseHandle(" + N(handle) + ")");
  return CloseValue(s, "CloseHandle", handle, kErrorInvalidHandle);
}

void Sleep(std::uint32_t milliseconds) {
  std::function<void(std::uint32_t)> hook;
  {
    std::lock_guard lock(S().Mutex);
    S().Slept += milliseconds;
    hook = S().SleepHook;
  }
  if (hook) hook(milliseconds);
}

std::uint32_t GetLastError() { return t_lastError; }

// Each thread gets the next number the first time it asks, as Windows gives
// each live thread its own; never 0, and never reused within the process.
std::uint32_t GetCurrentThreadId() {
  static std::atomic<std::uint32_t> next{4};
  thread_local const std::uint32_t id = next.fetch_add(4);
  return id;
}
int WSAGetLastError() { return static_cast<int>(t_lastError); }

void WriteStandardOutput(const char* text) {
  std::lock_guard lock(S().Mutex);
  S().Output += text;
}

void OutputDebugStringA(const char* text) {
  std::lock_guard lock(S().Mutex);
  std::string line = text;
  if (!line.empty() && line.back() == '\n') line.pop_back();
  // With a debugger attached the call waits for it, and so would every
  // thread that needs a lock the writer holds.
  if (t_sectionsHeld != 0) Violation(S(), "OutputDebugStringA with a critical section held: " + line);
  S().DebugLines.push_back(std::move(line));
}

bool ReadFile(OsHandle file, void* buffer, std::uint32_t length, std::uint32_t* bytesRead, Overlapped* overlapped) {
  return StartIo(IoOp::ReadFile, file, buffer, length, bytesRead, overlapped, false);
}

bool WriteFile(OsHandle file, const void* buffer, std::uint32_t length, std::uint32_t* bytesWritten,
               Overlapped* overlapped) {
  return StartIo(IoOp::WriteFile, file, const_cast<void*>(buffer), length, bytesWritten, overlapped, false);
}

int WSARecv(OsHandle socket, WsaBuf* buffers, std::uint32_t count, std::uint32_t* bytes, std::uint32_t*,
            Overlapped* overlapped) {
  if (count != 1) Misuse("WSARecv with more than one buffer");
  return StartIo(IoOp::WSARecv, socket, buffers->buf, buffers->len, bytes, overlapped, true) ? 0 : kSocketError;
}

int WSASend(OsHandle socket, WsaBuf* buffers, std::uint32_t count, std::uint32_t* bytes, std::uint32_t,
            Overlapped* overlapped) {
  if (count != 1) Misuse("WSASend with more than one buffer");
  return StartIo(IoOp::WSASend, socket, buffers->buf, buffers->len, bytes, overlapped, true) ? 0 : kSocketError;
}

bool CancelIo(OsHandle file) {
  AtEntry("CancelIo");
  State& s = S();
  std::lock_guard lock(s.Mutex);
  s.CallLog.push_back("CancelIo(" + N(file) + ")");
  // What is outstanding stays pending: the test completes it, cancelled or not.
  return RequireStream(s, "CancelIo", file, false) != nullptr;
}

bool BindIoCompletionCallback(OsHandle file, IoCompletionRoutine routine, std::uint32_t flags) {
  State& s = S();
  std::lock_guard lock(s.Mutex);
  auto open = s.Open.find(file);
  if (open == s.Open.end() || flags != 0) {
    t_lastError = kErrorInvalidHandle;
    return false;
  }
  s.Bound[open->second.Object] = routine;
  return true;
}

bool SetFileCompletionNotificationModes(OsHandle file, std::uint8_t flags) {
  State& s = S();
  std::lock_guard lock(s.Mutex);
  auto open = s.Open.find(file);
  if (open == s.Open.end() || open->second.Kind != HandleKind::Stream) {
    t_lastError = kErrorInvalidHandle;
    return false;
  }
  if (flags & ~(kFileSkipCompletionPortOnSuccess | kFileSkipSetEventOnHandle)) {
    t_lastError = kErrorInvalidParameter;
    return false;
  }
  // The system only adds modes; none can be taken back.
  open->second.Modes |= flags;
  return true;
}

bool GetNamedPipeHandleStateW(OsHandle pipe, std::uint32_t* state) {
  State& s = S();
  std::lock_guard lock(s.Mutex);
  auto open = s.Open.find(pipe);
  if (open == s.Open.end() || open->second.Kind != HandleKind::Stream || s.PipeStateFails) {
    t_lastError = kErrorInvalidHandle;
    return false;
  }
  *state = open->second.PipeState;
  return true;
}

bool TrySubmitThreadpoolCallback(WorkRoutine routine, void* context) {
  if (routine == nullptr) Misuse("a work item without a routine");
  State& s = S();
  {
    std::lock_guard lock(s.Mutex);
    if (s.WorkItemFailure) {
      t_lastError = *s.WorkItemFailure;
      s.WorkItemFailure.reset();
      return false;
    }
    ++s.ModuleRefs;  // the callback's, given back once it has run
    if (s.WorkMode == WorkItemMode::Held) {
      s.WorkItems.emplace_back(routine, context);
      return true;
    }
  }
  // Without the fake's lock: the item calls the fake, and may queue another.
  std::thread([routine, context] {
    routine(context);
    std::lock_guard lock(S().Mutex);
    GiveBackModule(S(), "a work item");
  }).join();
  return true;
}

IoBinding CreateThreadpoolIo(OsHandle file, IoCompletionRoutine routine) {
  State& s = S();
  std::lock_guard lock(s.Mutex);
  auto open = s.Open.find(file);
  if (open == s.Open.end() || open->second.Kind != HandleKind::Stream || routine == nullptr) {
    t_lastError = kErrorInvalidHandle;
    return nullptr;
  }
  if (s.BindingOfObject.count(open->second.Object)) {
    Violation(s, "CreateThreadpoolIo(" + N(file) + "): the handle is bound already");
    t_lastError = kErrorInvalidParameter;
    return nullptr;
  }
  const std::uint64_t id = s.NextBinding++;
  Binding& binding = s.Bindings[id];
  binding.Object = open->second.Object;
  binding.Handle = file;
  binding.Routine = routine;
  s.BindingOfObject[binding.Object] = id;
  return reinterpret_cast<IoBinding>(static_cast<std::uintptr_t>(id));
}

void StartThreadpoolIo(IoBinding io) {
  State& s = S();
  std::lock_guard lock(s.Mutex);
  Binding* binding = RequireBinding(s, "StartThreadpoolIo", io);
  if (!binding) return;
  ++binding->Armed;
  ++s.ModuleRefs;
}

void CancelThreadpoolIo(IoBinding io) {
  State& s = S();
  std::lock_guard lock(s.Mutex);
  Binding* binding = RequireBinding(s, "CancelThreadpoolIo", io);
  if (!binding) return;
  if (binding->Armed <= binding->Pending) {
    Violation(s, "CancelThreadpoolIo(" + N(binding->Handle) + "): no call started that lacks its completion");
    return;
  }
  --binding->Armed;
  GiveBackModule(s, "CancelThreadpoolIo");
}

void CloseThreadpoolIo(IoBinding io) {
  State& s = S();
  std::lock_guard lock(s.Mutex);
  Binding* binding = RequireBinding(s, "CloseThreadpoolIo", io);
  if (!binding) return;
  if (binding->Armed != 0)
    Violation(s, "CloseThreadpoolIo(" + N(binding->Handle) + "): " + N(binding->Armed) +
                     " completions still armed");
  s.BindingOfObject.erase(binding->Object);
  s.Bindings.erase(reinterpret_cast<std::uintptr_t>(io));
}

int WSAStartup(std::uint16_t version) {
  Log("WSAStartup(" + N(version) + ")");
  return fake::g_wsaStartupFailure.exchange(0);
}

int WSACleanup() {
  Log("WSACleanup()");
  return 0;
}

int setsockopt(OsHandle socket, int level, int name, const void* value, int valueLength) {
  int v = 0;
  if (valueLength == sizeof v) std::memcpy(&v, value, sizeof v);
  State& s = S();
  std::lock_guard lock(s.Mutex);
  s.CallLog.push_back("setsockopt(" + N(socket) + "," + N(level) + "," + N(name) + "," + N(v) + ")");
  return RequireStream(s, "setsockopt", socket, true) ? 0 : kSocketError;
}

int getsockopt(OsHandle socket, int level, int name, void* value, int* valueLength) {
  constexpr std::uint32_t kWsaNoProtocolOption = 10042;  // WSAENOPROTOOPT
  constexpr std::uint32_t kWsaFault = 10014;             // WSAEFAULT
  State& s = S();
  std::lock_guard lock(s.Mutex);
  OpenEntry* entry = RequireStream(s, "getsockopt", socket, true);
  if (!entry) return kSocketError;
  if (level != kSolSocket || name != kSoProtocolInfoW) {
    t_lastError = kWsaNoProtocolOption;
    return kSocketError;
  }
  if (valueLength == nullptr || *valueLength < static_cast<int>(sizeof(ProtocolInfo))) {
    t_lastError = kWsaFault;
    return kSocketError;
  }
  // A TCP entry: connection-oriented, ordered, reliable, graceful close;
  // a layered provider's entry sits on the base one in its chain.
  constexpr std::uint32_t kTcpServiceFlags = 0x2 | 0x4 | 0x8 | 0x20 | 0x40;
  ProtocolInfo info{};
  info.dwServiceFlags1 = kTcpServiceFlags | (entry->IfsHandles ? kXp1IfsHandles : 0u);
  info.dwCatalogEntryId = entry->IfsHandles ? 1001 : 2001;
  info.ProtocolChain.ChainLen = entry->IfsHandles ? 1 : 2;
  if (!entry->IfsHandles) {
    info.ProtocolChain.ChainEntries[0] = 2001;
    info.ProtocolChain.ChainEntries[1] = 1001;
  }
  info.iVersion = 2;
  info.iSocketType = kSockStream;
  info.iProtocol = kIpProtoTcp;
  std::memcpy(value, &info, sizeof info);
  *valueLength = sizeof info;
  return 0;
}

int shutdown(OsHandle socket, int how) {
  AtEntry("shutdown");
  State& s = S();
  std::lock_guard lock(s.Mutex);
  s.CallLog.push_back("shutdown(" + N(socket) + "," + N(how) + ")");
  return RequireStream(s, "shutdown", socket, true) ? 0 : kSocketError;
}

int closesocket(OsHandle socket) {
  AtEntry("closesocket");
  State& s = S();
  std::lock_guard lock(s.Mutex);
  s.CallLog.push_back("closesocket(" + N(socket) + ")");
  return CloseValue(s, "closesocket", socket, kWsaNotSocket) ? 0 : kSocketError;
}

bool PostMessageW(WindowHandle window, std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam) {
  AtEntry("PostMessageW");
  Log("PostMessageW(" + N(reinterpret_cast<std::uintptr_t>(window)) + "," + N(message) + "," + N(wParam) + "," +
      std::to_string(lParam) + ")");
  return true;
}

}  // namespace simbus::os
