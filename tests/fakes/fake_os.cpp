// The scripted fake of the seam; see fake_os.h.
#include "tests/fakes/fake_os.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <thread>

namespace simbus::fake {

namespace {

enum class HandleKind { Stream, Event };

struct State {
  std::mutex Mutex;
  std::condition_variable PendingChanged;
  os::OsHandle NextHandle = 0x100;
  std::map<os::OsHandle, HandleKind> Open;
  std::map<os::OsHandle, os::IoCompletionRoutine> Bound;
  std::map<os::OsHandle, std::uint32_t> Signals;
  std::map<IoOp, std::vector<std::uint32_t>> Scripts;
  std::vector<PendingIo> PendingOps;
  std::vector<std::vector<std::uint8_t>> WriteLog;
  std::uint64_t NextIoId = 1;
  std::vector<std::string> CallLog;
  std::string Output;
  std::uint64_t Slept = 0;
  std::function<void(std::uint32_t)> SleepHook;
  std::optional<std::uint32_t> CreateEventFailure;
  std::map<const os::CriticalSection*, std::optional<std::uint32_t>> Sections;
};

State& S() {
  static State* state = new State;  // outlives every test thread
  return *state;
}

std::atomic<std::uint64_t> g_allocations{0};
std::atomic<std::uint64_t> g_failAt{0};
std::atomic<std::int64_t> g_live{0};
thread_local std::uint32_t t_lastError = 0;

void Log(std::string entry) {
  std::lock_guard lock(S().Mutex);
  S().CallLog.push_back(std::move(entry));
}

std::string N(std::uint64_t value) { return std::to_string(value); }

std::recursive_mutex* MutexOf(os::CriticalSection* section) {
  return std::launder(reinterpret_cast<std::recursive_mutex*>(section->Storage));
}
static_assert(sizeof(std::recursive_mutex) <= sizeof(os::CriticalSection::Storage));
static_assert(alignof(std::recursive_mutex) <= alignof(os::CriticalSection));

[[noreturn]] void Misuse(const char* what) {
  std::fprintf(stderr, "fake OS misuse: %s\n", what);
  std::abort();
}

// Starts an overlapped operation; answers what the call answers.
bool StartIo(IoOp op, os::OsHandle handle, void* buffer, std::uint32_t length, os::Overlapped* overlapped,
             bool isSocket) {
  State& s = S();
  std::unique_lock lock(s.Mutex);
  auto& script = s.Scripts[op];
  if (!script.empty()) {
    const std::uint32_t error = script.front();
    script.erase(script.begin());
    if (error != 0) {
      t_lastError = error;
      return false;
    }
  } else {
    if (!s.Open.count(handle)) {
      t_lastError = isSocket ? 10038u /* WSAENOTSOCK */ : os::kErrorInvalidHandle;
      return false;
    }
    t_lastError = os::kErrorIoPending;
  }
  PendingIo io;
  io.Id = s.NextIoId++;
  io.Op = op;
  io.Handle = handle;
  io.Overlapped = overlapped;
  io.Buffer = buffer;
  io.Length = length;
  if (op == IoOp::WriteFile || op == IoOp::WSASend) {
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    io.Written.assign(bytes, bytes + length);
    s.WriteLog.push_back(io.Written);
  }
  s.PendingOps.push_back(std::move(io));
  const bool pending = t_lastError == os::kErrorIoPending;
  lock.unlock();
  s.PendingChanged.notify_all();
  return !pending;
}

}  // namespace

void Reset() {
  State& s = S();
  std::lock_guard lock(s.Mutex);
  s.NextHandle = 0x100;
  s.Open.clear();
  s.Bound.clear();
  s.Signals.clear();
  s.Scripts.clear();
  s.PendingOps.clear();
  s.WriteLog.clear();
  s.CallLog.clear();
  s.Output.clear();
  s.Slept = 0;
  s.SleepHook = nullptr;
  s.CreateEventFailure.reset();
  g_failAt = 0;
  // Critical sections and live allocations are real objects of the program
  // (ClientLock among them): they outlive a Reset and are counted on.
}

void ClearLogs() {
  std::lock_guard lock(S().Mutex);
  S().CallLog.clear();
  S().WriteLog.clear();
  S().Output.clear();
}

os::OsHandle OpenHandle() {
  std::lock_guard lock(S().Mutex);
  const os::OsHandle handle = S().NextHandle;
  S().NextHandle += 4;
  S().Open[handle] = HandleKind::Stream;
  return handle;
}

bool IsOpen(os::OsHandle handle) {
  std::lock_guard lock(S().Mutex);
  return S().Open.count(handle) != 0;
}

std::size_t OpenHandleCount() {
  std::lock_guard lock(S().Mutex);
  return S().Open.size();
}

std::size_t OpenEventCount() {
  std::lock_guard lock(S().Mutex);
  std::size_t n = 0;
  for (const auto& [handle, kind] : S().Open) n += kind == HandleKind::Event;
  return n;
}

void ScriptNextIo(IoOp op, std::uint32_t error) {
  std::lock_guard lock(S().Mutex);
  S().Scripts[op].push_back(error);
}

std::vector<PendingIo> Pending() {
  std::lock_guard lock(S().Mutex);
  return S().PendingOps;
}

std::size_t PendingCount(IoOp op) {
  std::lock_guard lock(S().Mutex);
  std::size_t n = 0;
  for (const PendingIo& io : S().PendingOps) n += io.Op == op;
  return n;
}

std::optional<PendingIo> Oldest(IoOp op) {
  std::lock_guard lock(S().Mutex);
  for (const PendingIo& io : S().PendingOps)
    if (io.Op == op) return io;
  return std::nullopt;
}

std::optional<PendingIo> WaitForPending(IoOp op, std::chrono::milliseconds timeout) {
  State& s = S();
  std::unique_lock lock(s.Mutex);
  std::optional<PendingIo> found;
  s.PendingChanged.wait_for(lock, timeout, [&] {
    for (const PendingIo& io : s.PendingOps)
      if (io.Op == op) {
        found = io;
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
  {
    std::lock_guard lock(s.Mutex);
    auto it = s.PendingOps.begin();
    while (it != s.PendingOps.end() && it->Id != io.Id) ++it;
    if (it == s.PendingOps.end()) Misuse("completing an operation that is not pending");
    s.PendingOps.erase(it);
    auto bound = s.Bound.find(io.Handle);
    if (bound == s.Bound.end()) Misuse("completion for a handle bound to no routine");
    routine = bound->second;
  }
  s.PendingChanged.notify_all();
  routine(status, bytes, io.Overlapped);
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

void FailAllocation(std::uint64_t nth) { g_failAt = nth ? g_allocations.load() + nth : 0; }
std::uint64_t AllocationCount() { return g_allocations.load(); }
std::int64_t LiveAllocations() { return g_live.load(); }

void FailNextCreateEvent(std::uint32_t error) {
  std::lock_guard lock(S().Mutex);
  S().CreateEventFailure = error;
}

std::uint32_t SignalCount(os::OsHandle event) {
  std::lock_guard lock(S().Mutex);
  auto it = S().Signals.find(event);
  return it == S().Signals.end() ? 0 : it->second;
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
  if (failAt != 0 && n == failAt && g_failAt.compare_exchange_strong(failAt, 0)) return nullptr;
  void* memory = std::malloc(bytes);
  if (memory) g_live.fetch_add(1);
  return memory;
}

void HeapFree(void* memory) {
  g_live.fetch_sub(1);
  std::free(memory);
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

void EnterCriticalSection(CriticalSection* section) { MutexOf(section)->lock(); }
void LeaveCriticalSection(CriticalSection* section) { MutexOf(section)->unlock(); }

void DeleteCriticalSection(CriticalSection* section) {
  {
    std::lock_guard lock(S().Mutex);
    if (!S().Sections.erase(section)) Misuse("deleting a critical section that does not exist");
  }
  MutexOf(section)->~recursive_mutex();
}

OsHandle CreateEventW(bool manualReset, bool initialState) {
  State& s = S();
  std::lock_guard lock(s.Mutex);
  std::string entry = "CreateEventW(" + N(manualReset) + "," + N(initialState) + ")";
  if (s.CreateEventFailure) {
    t_lastError = *s.CreateEventFailure;
    s.CreateEventFailure.reset();
    s.CallLog.push_back(entry + "->0");
    return 0;
  }
  const OsHandle event = s.NextHandle;
  s.NextHandle += 4;
  s.Open[event] = HandleKind::Event;
  s.CallLog.push_back(entry + "->" + N(event));
  return event;
}

bool SetEvent(OsHandle event) {
  State& s = S();
  std::lock_guard lock(s.Mutex);
  s.CallLog.push_back("SetEvent(" + N(event) + ")");
  if (!s.Open.count(event)) {
    t_lastError = kErrorInvalidHandle;
    return false;
  }
  ++s.Signals[event];
  return true;
}

bool CloseHandle(OsHandle handle) {
  State& s = S();
  std::lock_guard lock(s.Mutex);
  s.CallLog.push_back("CloseHandle(" + N(handle) + ")");
  if (!s.Open.erase(handle)) {
    t_lastError = kErrorInvalidHandle;
    return false;
  }
  return true;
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
int WSAGetLastError() { return static_cast<int>(t_lastError); }

void WriteStandardOutput(const char* text) {
  std::lock_guard lock(S().Mutex);
  S().Output += text;
}

bool ReadFile(OsHandle file, void* buffer, std::uint32_t length, std::uint32_t*, Overlapped* overlapped) {
  return StartIo(IoOp::ReadFile, file, buffer, length, overlapped, false);
}

bool WriteFile(OsHandle file, const void* buffer, std::uint32_t length, std::uint32_t*, Overlapped* overlapped) {
  return StartIo(IoOp::WriteFile, file, const_cast<void*>(buffer), length, overlapped, false);
}

int WSARecv(OsHandle socket, WsaBuf* buffers, std::uint32_t count, std::uint32_t*, std::uint32_t*,
            Overlapped* overlapped) {
  if (count != 1) Misuse("WSARecv with more than one buffer");
  return StartIo(IoOp::WSARecv, socket, buffers->buf, buffers->len, overlapped, true) ? 0 : kSocketError;
}

int WSASend(OsHandle socket, WsaBuf* buffers, std::uint32_t count, std::uint32_t*, std::uint32_t,
            Overlapped* overlapped) {
  if (count != 1) Misuse("WSASend with more than one buffer");
  return StartIo(IoOp::WSASend, socket, buffers->buf, buffers->len, overlapped, true) ? 0 : kSocketError;
}

bool CancelIo(OsHandle file) {
  Log("CancelIo(" + N(file) + ")");
  return true;
}

bool BindIoCompletionCallback(OsHandle file, IoCompletionRoutine routine, std::uint32_t flags) {
  std::lock_guard lock(S().Mutex);
  if (!S().Open.count(file) || flags != 0) {
    t_lastError = kErrorInvalidHandle;
    return false;
  }
  S().Bound[file] = routine;
  return true;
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
  Log("setsockopt(" + N(socket) + "," + N(level) + "," + N(name) + "," + N(v) + ")");
  return 0;
}

int shutdown(OsHandle socket, int how) {
  Log("shutdown(" + N(socket) + "," + N(how) + ")");
  return 0;
}

int closesocket(OsHandle socket) {
  State& s = S();
  std::lock_guard lock(s.Mutex);
  s.CallLog.push_back("closesocket(" + N(socket) + ")");
  if (!s.Open.erase(socket)) {
    t_lastError = 10038;  // WSAENOTSOCK
    return kSocketError;
  }
  return 0;
}

bool PostMessageW(WindowHandle window, std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam) {
  Log("PostMessageW(" + N(reinterpret_cast<std::uintptr_t>(window)) + "," + N(message) + "," + N(wParam) + "," +
      std::to_string(lParam) + ")");
  return true;
}

}  // namespace simbus::os
