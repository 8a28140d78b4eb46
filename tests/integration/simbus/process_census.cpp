#include "process_census.h"

#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <vector>

namespace census {
namespace {

constexpr ULONG kObjectTypeInformation = 2;

using QueryObjectFn = LONG(WINAPI*)(HANDLE, ULONG, void*, ULONG, ULONG*);

template <typename Fn>
Fn NtEntry(const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), name)));
}

// Handle values are multiples of 4 (the low two bits are ignored), and a
// new handle takes the lowest free slot: a handle at value v means that v/4
// handles were open at once. The probe covers at least this many values,
// and twice the highest value it has ever found open, so that a handle left
// behind by a case that had many open at once is still seen.
constexpr ULONG_PTR kHandleStep = 4;
constexpr ULONG_PTR kLeastProbedValue = 0x2000;  // 2048 handles
std::atomic<ULONG_PTR> g_highest_seen{0};

// This process's handle values, found by asking the process's own table for
// each value's flags. Not the system's table (NtQuerySystemInformation): the
// Wine server crashes when that is queried while a process of the prefix
// starts or exits, and other tests start processes all the time. Nor
// GetProcessHandleCount, which answers 0 under Wine.
bool OwnHandles(std::vector<ULONG_PTR>* handles) {
  handles->clear();
  ULONG_PTR end = std::max(kLeastProbedValue, 2 * g_highest_seen.load());
  for (ULONG_PTR value = kHandleStep; value < end; value += kHandleStep) {
    DWORD flags = 0;
    if (!GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) continue;
    handles->push_back(value);
    end = std::max(end, 2 * value);
  }
  ULONG_PTR seen = g_highest_seen.load();
  const ULONG_PTR highest = handles->empty() ? 0 : handles->back();
  while (highest > seen && !g_highest_seen.compare_exchange_weak(seen, highest)) {
  }
  return true;
}

std::string TypeOf(ULONG_PTR handle) {
  static const auto query = NtEntry<QueryObjectFn>("NtQueryObject");
  if (!query) return "?";
  alignas(8) std::uint8_t buffer[1024];
  ULONG length = 0;
  if (query(reinterpret_cast<HANDLE>(handle), kObjectTypeInformation, buffer, sizeof buffer, &length) != 0) return "?";
  // The record starts with the type's name as a counted wide string.
  struct CountedText {
    USHORT Length;
    USHORT MaximumLength;
    const wchar_t* Buffer;
  };
  const auto* name = reinterpret_cast<const CountedText*>(buffer);
  std::string text;
  for (USHORT i = 0; i < name->Length / sizeof(wchar_t); ++i)
    text.push_back(name->Buffer[i] < 128 ? static_cast<char>(name->Buffer[i]) : '?');
  return text.empty() ? "?" : text;
}

// Where a thread started: its start address and the module holding it.
std::string StartOf(HANDLE thread) {
  using QueryThreadFn = LONG(WINAPI*)(HANDLE, ULONG, void*, ULONG, ULONG*);
  static const auto queryThread = NtEntry<QueryThreadFn>("NtQueryInformationThread");
  constexpr ULONG kThreadStartAddress = 9;
  void* start = nullptr;
  if (queryThread) queryThread(thread, kThreadStartAddress, &start, sizeof start, nullptr);
  HMODULE module = nullptr;
  char name[MAX_PATH] = "?";
  if (GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         static_cast<LPCSTR>(start), &module))
    GetModuleFileNameA(module, name, MAX_PATH);
  char line[MAX_PATH + 64];
  std::snprintf(line, sizeof line, "started at %p in %s", start, name);
  return line;
}

// An event's kind and state: the client's own are manual-reset.
std::string EventKind(HANDLE event) {
  using QueryEventFn = LONG(WINAPI*)(HANDLE, ULONG, void*, ULONG, ULONG*);
  static const auto queryEvent = NtEntry<QueryEventFn>("NtQueryEvent");
  struct {
    ULONG Type;  // 0 manual-reset, 1 auto-reset
    LONG State;
  } info{};
  if (!queryEvent || queryEvent(event, 0, &info, sizeof info, nullptr) != 0) return "";
  return std::string(info.Type == 0 ? " manual-reset" : " auto-reset") + (info.State ? " signalled" : "");
}

// The pool's callback for the measurement's bindings: counts and wakes.
struct BindingProbe {
  std::atomic<int> completions{0};
  HANDLE done = nullptr;
};

VOID CALLBACK ProbeCompleted(PTP_CALLBACK_INSTANCE, PVOID context, PVOID, ULONG, ULONG_PTR, PTP_IO) {
  auto* const probe = static_cast<BindingProbe*>(context);
  ++probe->completions;
  SetEvent(probe->done);
}

std::atomic<int> g_probe_pipes{0};

// One figure of what a binding's life leaves on the heap, taken only from
// runs with the same threads before and after (a pool thread that comes or
// goes brings or takes blocks of its own), three runs alike; negative when
// none came.
std::int64_t SteadyGrowth(int completions, int cancelled) {
  std::int64_t steady = -1;
  int agreeing = 0;
  for (int attempt = 0; attempt < 12 && agreeing < 3; ++attempt) {
    const std::vector<unsigned long> threads = ThreadIds();
    const HeapFigure before = WalkProcessHeap();
    if (!ExerciseBinding(completions, cancelled)) return -1;
    const HeapFigure after = WalkProcessHeap();
    if (ThreadIds() != threads || before.bytes < 0 || after.bytes < 0) {
      agreeing = 0;
      continue;
    }
    const std::int64_t grew = after.bytes - before.bytes;
    agreeing = grew == steady ? agreeing + 1 : 1;
    steady = grew;
  }
  return agreeing >= 3 && steady >= 0 ? steady : -1;
}

PoolRetention MeasureRetention() {
  // The first binding of a process may start pool threads and the pool's
  // own state; they stay, and are not the binding's.
  if (!ExerciseBinding(2, 0)) return {-1, -1};
  // As the client's: a read and a write through the pool; or calls that all
  // finished or failed at once, each cancelled.
  return {SteadyGrowth(2, 0), SteadyGrowth(0, 1)};
}

}  // namespace

bool ExerciseBinding(int completions, int cancelled) {
  const std::wstring name = L"\\\\.\\pipe\\kvo census " + std::to_wstring(GetCurrentProcessId()) + L" " +
                            std::to_wstring(++g_probe_pipes);
  const HANDLE server =
      CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                       PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 4096, 4096, 0,
                       nullptr);
  if (server == INVALID_HANDLE_VALUE) return false;
  const HANDLE client =
      CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  // What an outstanding call and its callback use; left alone for good
  // should a completion never come.
  struct Calls {
    BindingProbe probe;
    OVERLAPPED overlapped{};
    char buffer[16] = {};
  };
  auto* const calls = new Calls;
  calls->probe.done = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  const HANDLE serverDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  PTP_IO io = nullptr;
  bool ok = client != INVALID_HANDLE_VALUE && calls->probe.done && serverDone;
  if (ok) io = CreateThreadpoolIo(client, &ProbeCompleted, &calls->probe, nullptr);
  ok = ok && io;
  for (int i = 0; ok && i < cancelled; ++i) {
    StartThreadpoolIo(io);
    CancelThreadpoolIo(io);
  }
  char byte = 'k';
  for (int i = 0; ok && i < completions; ++i) {
    calls->overlapped = OVERLAPPED{};
    StartThreadpoolIo(io);
    const bool reading = i % 2 == 0;
    const BOOL atOnce = reading ? ReadFile(client, calls->buffer, sizeof calls->buffer, nullptr, &calls->overlapped)
                                : WriteFile(client, &byte, 1, nullptr, &calls->overlapped);
    if (!atOnce && GetLastError() != ERROR_IO_PENDING) {
      CancelThreadpoolIo(io);
      ok = false;
      break;
    }
    // The server's side: a byte for the read, the written byte taken.
    OVERLAPPED other{};
    other.hEvent = serverDone;
    DWORD moved = 0;
    char taken = 0;
    const BOOL served =
        reading ? WriteFile(server, &byte, 1, nullptr, &other) : ReadFile(server, &taken, 1, nullptr, &other);
    if (!served && GetLastError() != ERROR_IO_PENDING) ok = false;
    if (!GetOverlappedResult(server, &other, &moved, TRUE)) ok = false;
    // Without the skip mode a call done at once completes through the pool
    // too; each completion is awaited before the next call.
    while (calls->probe.completions.load() < i + 1) {
      if (WaitForSingleObject(calls->probe.done, 30000) != WAIT_OBJECT_0) return false;
    }
  }
  // The client's order: the handle closed first, the binding when the
  // channel's last reference goes.
  if (client != INVALID_HANDLE_VALUE) CloseHandle(client);
  CloseHandle(server);
  if (io) {
    WaitForThreadpoolIoCallbacks(io, FALSE);
    CloseThreadpoolIo(io);
  }
  if (calls->probe.done) CloseHandle(calls->probe.done);
  if (serverDone) CloseHandle(serverDone);
  delete calls;
  return ok;
}

PoolRetention PoolBindingRetention() {
  static const PoolRetention retention = MeasureRetention();
  return retention;
}

std::int64_t PoolKept(std::uint64_t bindings, std::uint64_t completed) {
  const PoolRetention r = PoolBindingRetention();
  return r.completed * static_cast<std::int64_t>(completed) +
         r.idle * (static_cast<std::int64_t>(bindings) - static_cast<std::int64_t>(completed));
}

HeapFigure WalkProcessHeap() {
  const HANDLE heap = GetProcessHeap();
  HeapFigure figure;
  if (!HeapLock(heap)) return {-1, -1};
  PROCESS_HEAP_ENTRY entry{};
  while (HeapWalk(heap, &entry)) {
    if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) {
      figure.bytes += entry.cbData;
      ++figure.blocks;
    }
  }
  const DWORD error = GetLastError();
  HeapUnlock(heap);
  if (error != ERROR_NO_MORE_ITEMS) return {-1, -1};
  return figure;
}

std::vector<std::pair<std::uintptr_t, std::size_t>> HeapBlocks() {
  std::vector<std::pair<std::uintptr_t, std::size_t>> blocks;
  const HANDLE heap = GetProcessHeap();
  // Reserved first: the walk must not allocate from the heap it walks.
  blocks.reserve(static_cast<std::size_t>(WalkProcessHeap().blocks) + 1024);
  if (!HeapLock(heap)) return blocks;
  PROCESS_HEAP_ENTRY entry{};
  while (HeapWalk(heap, &entry)) {
    if ((entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) && blocks.size() < blocks.capacity())
      blocks.emplace_back(reinterpret_cast<std::uintptr_t>(entry.lpData), entry.cbData);
  }
  HeapUnlock(heap);
  std::sort(blocks.begin(), blocks.end());
  return blocks;
}

std::string DescribeNewBlocks(const std::vector<std::pair<std::uintptr_t, std::size_t>>& before, int limit) {
  std::string text;
  for (const auto& block : HeapBlocks()) {
    if (std::binary_search(before.begin(), before.end(), block)) continue;
    if (limit-- <= 0) break;
    char line[160];
    int n = std::snprintf(line, sizeof line,
                          "new block %#llx of %zu bytes:", static_cast<unsigned long long>(block.first), block.second);
    const auto* bytes = reinterpret_cast<const unsigned char*>(block.first);
    for (std::size_t i = 0; i < block.second && i < 32 && n < static_cast<int>(sizeof line) - 4; ++i)
      n += std::snprintf(line + n, sizeof line - n, " %02x", bytes[i]);
    text += line;
    text += "\n";
  }
  return text;
}

std::int64_t CountHandles() {
  std::vector<ULONG_PTR> handles;
  return OwnHandles(&handles) ? static_cast<std::int64_t>(handles.size()) : -1;
}

std::vector<std::uintptr_t> HandleValues() {
  std::vector<ULONG_PTR> handles;
  if (!OwnHandles(&handles)) return {};
  std::vector<std::uintptr_t> values(handles.begin(), handles.end());
  std::sort(values.begin(), values.end());
  return values;
}

std::string DescribeNewHandles(const std::vector<std::uintptr_t>& before) {
  std::string text;
  for (std::uintptr_t v : HandleValues()) {
    if (std::binary_search(before.begin(), before.end(), v)) continue;
    const std::string type = TypeOf(v);
    char line[MAX_PATH + 128];
    std::snprintf(line, sizeof line, "new handle %#llx %s", static_cast<unsigned long long>(v), type.c_str());
    text += line;
    const HANDLE h = reinterpret_cast<HANDLE>(v);
    if (type == "Thread") text += " id " + std::to_string(GetThreadId(h)) + " " + StartOf(h);
    if (type == "Event") text += EventKind(h);
    text += "\n";
  }
  return text;
}

std::map<std::string, int> HandlesByType() {
  std::map<std::string, int> types;
  std::vector<ULONG_PTR> handles;
  if (!OwnHandles(&handles)) return types;
  for (ULONG_PTR h : handles) ++types[TypeOf(h)];
  return types;
}

std::vector<unsigned long> ThreadIds() {
  std::vector<unsigned long> ids;
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return ids;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  const DWORD self = GetCurrentProcessId();
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
    if (entry.th32OwnerProcessID == self) ids.push_back(entry.th32ThreadID);
  CloseHandle(snapshot);
  std::sort(ids.begin(), ids.end());
  return ids;
}

int CountThreads() {
  const std::vector<unsigned long> ids = ThreadIds();
  return ids.empty() ? -1 : static_cast<int>(ids.size());
}

std::string DescribeThreads() {
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return "";
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  std::string text;
  const DWORD self = GetCurrentProcessId();
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID != self) continue;
    text += "thread " + std::to_string(entry.th32ThreadID);
    if (const HANDLE h = OpenThread(THREAD_QUERY_INFORMATION, FALSE, entry.th32ThreadID)) {
      text += " " + StartOf(h);
      CloseHandle(h);
    }
    text += "\n";
  }
  CloseHandle(snapshot);
  return text;
}

std::string SelfCheck() {
  constexpr int kCount = 16;
  constexpr SIZE_T kSize = 1000;
  const HeapFigure heapBefore = WalkProcessHeap();
  if (heapBefore.bytes < 0) return "HeapWalk over the process heap failed";
  void* blocks[kCount];
  for (void*& b : blocks) b = HeapAlloc(GetProcessHeap(), 0, kSize);
  const HeapFigure heapWith = WalkProcessHeap();
  for (void* b : blocks) HeapFree(GetProcessHeap(), 0, b);
  const HeapFigure heapAfter = WalkProcessHeap();
  if (heapWith.bytes - heapBefore.bytes != static_cast<std::int64_t>(kCount * kSize) ||
      heapWith.blocks - heapBefore.blocks != kCount || heapAfter.bytes != heapBefore.bytes)
    return "HeapWalk does not follow HeapAlloc: +" + std::to_string(heapWith.bytes - heapBefore.bytes) + " bytes for " +
           std::to_string(kCount * kSize) + ", then " + std::to_string(heapAfter.bytes - heapBefore.bytes);

  // The first reading by type keeps handles for good: its first guarded
  // static makes the threading library keep an event and a handle of the
  // thread. Once before the figures, or a program whose first census this
  // is would see two handles more after the events than before them.
  HandlesByType();
  const std::int64_t handlesBefore = CountHandles();
  if (handlesBefore < 0) return "the handles cannot be counted";
  HANDLE events[kCount];
  for (HANDLE& e : events) e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  const std::int64_t handlesWith = CountHandles();
  const int eventsWith = HandlesByType()["Event"];
  for (HANDLE e : events) CloseHandle(e);
  const std::int64_t handlesAfter = CountHandles();
  const int eventsAfter = HandlesByType()["Event"];
  if (handlesWith - handlesBefore != kCount || handlesAfter != handlesBefore || eventsWith - eventsAfter != kCount)
    return "the handle count does not follow CreateEvent: +" + std::to_string(handlesWith - handlesBefore) + " for " +
           std::to_string(kCount) + ", then " + std::to_string(handlesAfter - handlesBefore);
  // Once per process: a handle made while a thousand others were open, kept
  // when they close, is still counted past the gap they leave below it.
  static const std::string spread = [] {
    constexpr int kMany = 1000;
    const std::int64_t before = CountHandles();
    std::vector<HANDLE> many(kMany);
    for (HANDLE& e : many) e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    for (int i = 0; i + 1 < kMany; ++i) CloseHandle(many[i]);
    const std::int64_t with = CountHandles();
    CloseHandle(many.back());
    const std::int64_t after = CountHandles();
    if (with - before != 1 || after != before)
      return "a handle above " + std::to_string(kMany - 1) + " closed ones is not counted: +" +
             std::to_string(with - before) + " for 1, then " + std::to_string(after - before);
    return std::string();
  }();
  if (!spread.empty()) return spread;
  if (CountThreads() < 1) return "this process's threads cannot be listed";
  const PoolRetention kept = PoolBindingRetention();
  if (kept.completed < 0 || kept.idle < 0)
    return "the heap a closed thread-pool binding keeps does not come out steady: " +
           std::to_string(kept.completed) + " bytes with completions, " + std::to_string(kept.idle) + " without";
  return "";
}

std::string TypeDifference(const std::map<std::string, int>& before, const std::map<std::string, int>& after) {
  std::map<std::string, int> change;
  for (const auto& [type, n] : after) change[type] += n;
  for (const auto& [type, n] : before) change[type] -= n;
  std::string text;
  for (const auto& [type, n] : change) {
    if (n == 0) continue;
    if (!text.empty()) text += ", ";
    text += (n > 0 ? "+" : "") + std::to_string(n) + " " + type;
  }
  return text;
}

}  // namespace census
