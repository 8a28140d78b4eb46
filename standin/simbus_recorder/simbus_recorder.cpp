/*
 * Stands in for SimBus.dll: it logs each SimBus call as text, answers it from a simple session
 * state and feeds records from the host to the gauge's dispatch procedure. SimBus_Open sets the
 * session, SimBus_CallDispatch stores the procedure, and Recorder_Deliver queues records that
 * Drain passes to it. Records delivered before the first dispatch wait in the queue. All of this
 * state sits in one Recorder behind one mutex, which is released before the gauge's procedure is
 * called.
 */
#include "simbus_recorder.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Idle: not opened since load or reset; records wait for the first dispatch.
enum class Session { Idle, Open, Failed, Closed };

// A null proc means that no dispatch has been accepted in this session, and queued records wait
// until one is.
struct Recorder {
  std::mutex lock;
  std::vector<std::string> calls;
  SimBusResult openResult = kSimBusOk;
  Session session = Session::Idle;
  DispatchProc proc = nullptr;
  void* context = nullptr;
  std::deque<std::vector<std::uint8_t>> queued;
};

Recorder& R() {
  static Recorder r;
  return r;
}

// Only its address is used: it is the one handle SimBus_Open gives out, and Answer compares
// against it.
int gSessionObject;
constexpr std::size_t kWholeEventRecord = 24;

SimBusResult OpenResultFromEnvironment() {
  wchar_t text[32];
  const DWORD n = GetEnvironmentVariableW(kRecorderOpenResultVariable, text, 32);
  // 0 means unset or empty, and 32 or more means the text did not fit. These cases, like text that
  // is no number or exceeds 32 bits, fall back to kSimBusOk.
  if (n == 0 || n >= 32) return kSimBusOk;
  wchar_t* end = nullptr;
  const unsigned long long v = std::wcstoull(text, &end, 0);
  if (end == text || *end != L'\0' || v > 0xFFFFFFFFull) return kSimBusOk;
  return static_cast<SimBusResult>(static_cast<std::uint32_t>(v));
}

std::string Hex(std::uintptr_t v) {
  char s[24];
  std::snprintf(s, sizeof s, "0x%llx", static_cast<unsigned long long>(v));
  return s;
}

// The session handle is logged as a word because its address can differ from run to run, which
// would make logs hard to compare.
std::string HandleText(SimBusHandle h) {
  if (h == nullptr) return "null";
  if (h == &gSessionObject) return "session";
  return Hex(reinterpret_cast<std::uintptr_t>(h));
}

std::string PointerText(const void* p, const char* nonNull) {
  return p == nullptr ? "0" : nonNull;
}

std::string Quoted(const char* s) { return s == nullptr ? "null" : "\"" + std::string(s) + "\""; }

// Takes the lock itself, and std::mutex is not recursive, so a caller must not hold it.
void Log(std::string text) {
  std::lock_guard g(R().lock);
  R().calls.push_back(std::move(text));
}

// Succeeds only for the session handle while the session is open. It takes the lock, so it too
// must be called without it.
SimBusResult Answer(SimBusHandle h) {
  std::lock_guard g(R().lock);
  return h == &gSessionObject && R().session == Session::Open ? kSimBusOk : kSimBusFail;
}

// Runs queued records through the procedure, outside the lock, as SimBus
// does inside a dispatch.
void Drain() {
  // Each round takes one record under the lock and calls the procedure without it, so the
  // procedure may itself call SimBus functions. State is read afresh each time: a SimBus_Close
  // from inside the procedure clears proc and the queue, and the loop ends.
  for (;;) {
    std::vector<std::uint8_t> record;
    DispatchProc proc;
    void* context;
    {
      std::lock_guard g(R().lock);
      if (R().queued.empty() || R().proc == nullptr) return;
      record = std::move(R().queued.front());
      R().queued.pop_front();
      proc = R().proc;
      context = R().context;
    }
    // The simulator's library hands a record over in a buffer that holds a
    // whole record, whatever size it passes: one too short for an event
    // record is padded with zeros, and its own length is what is passed.
    const auto length = static_cast<std::uint32_t>(record.size());
    // A 12-byte record gets a 24-byte buffer, yet length, taken beforehand, still says 12.
    if (record.size() < kWholeEventRecord) record.resize(kWholeEventRecord, 0);
    proc(record.data(), length, context);
  }
}

}  // namespace

extern "C" {

SimBusResult KVO_CALL SimBus_Open(SimBusHandle* handle, const char* name, void* window,
                                  std::uint32_t windowMessage, void* event, std::uint32_t configIndex) {
  Log("SimBus_Open(" + PointerText(handle, "out") + "," + Quoted(name) + "," +
      Hex(reinterpret_cast<std::uintptr_t>(window)) + "," + std::to_string(windowMessage) + "," +
      Hex(reinterpret_cast<std::uintptr_t>(event)) + "," + std::to_string(configIndex) + ")");
  SimBusResult result;
  {
    std::lock_guard g(R().lock);
    result = handle == nullptr ? kSimBusInvalidArg : R().openResult;
    // A failed open is remembered as Failed, which makes Recorder_Deliver refuse records instead
    // of queueing them.
    R().session = result == kSimBusOk ? Session::Open : Session::Failed;
  }
  // A failed open leaves null in the caller's handle, and Answer rejects null in later calls.
  if (handle != nullptr) *handle = result == kSimBusOk ? &gSessionObject : nullptr;
  return result;
}

SimBusResult KVO_CALL SimBus_MapClientEventToSimEvent(SimBusHandle handle, std::uint32_t clientEventId,
                                                      const char* simEventName) {
  Log("SimBus_MapClientEventToSimEvent(" + HandleText(handle) + "," + std::to_string(clientEventId) +
      "," + Quoted(simEventName) + ")");
  return Answer(handle);
}

SimBusResult KVO_CALL SimBus_AddClientEventToNotificationGroup(SimBusHandle handle, std::uint32_t groupId,
                                                               std::uint32_t clientEventId,
                                                               std::int32_t maskable) {
  Log("SimBus_AddClientEventToNotificationGroup(" + HandleText(handle) + "," + std::to_string(groupId) +
      "," + std::to_string(clientEventId) + "," + std::to_string(maskable) + ")");
  return Answer(handle);
}

SimBusResult KVO_CALL SimBus_SetNotificationGroupPriority(SimBusHandle handle, std::uint32_t groupId,
                                                          std::uint32_t priority) {
  Log("SimBus_SetNotificationGroupPriority(" + HandleText(handle) + "," + std::to_string(groupId) + "," +
      std::to_string(priority) + ")");
  return Answer(handle);
}

SimBusResult KVO_CALL SimBus_CallDispatch(SimBusHandle handle, DispatchProc procedure, void* context) {
  Log("SimBus_CallDispatch(" + HandleText(handle) + "," + PointerText(reinterpret_cast<void*>(procedure), "proc") +
      "," + Hex(reinterpret_cast<std::uintptr_t>(context)) + ")");
  const SimBusResult result = Answer(handle);
  if (result != kSimBusOk || procedure == nullptr) return result;
  {
    std::lock_guard g(R().lock);
    // Kept after this call returns, so later Recorder_Deliver calls reach the gauge without a new
    // dispatch.
    R().proc = procedure;
    R().context = context;
  }
  // Hands over whatever was queued before the gauge's first dispatch.
  Drain();
  return result;
}

SimBusResult KVO_CALL SimBus_Close(SimBusHandle handle) {
  Log("SimBus_Close(" + HandleText(handle) + ")");
  const SimBusResult result = Answer(handle);
  // A second close fails because the session is no longer Open. Records still waiting are dropped,
  // while the call log stays readable.
  if (result == kSimBusOk) {
    std::lock_guard g(R().lock);
    R().session = Session::Closed;
    R().proc = nullptr;
    R().context = nullptr;
    R().queued.clear();
  }
  return result;
}

void KVO_CALL Recorder_Reset() {
  std::lock_guard g(R().lock);
  R().calls.clear();
  // Read again at each reset, so a result set by Recorder_SetOpenResult lasts only until the next
  // one.
  R().openResult = OpenResultFromEnvironment();
  R().session = Session::Idle;
  R().proc = nullptr;
  R().context = nullptr;
  R().queued.clear();
}

// Affects later SimBus_Open calls; a session already open keeps its state.
void KVO_CALL Recorder_SetOpenResult(std::int32_t result) {
  std::lock_guard g(R().lock);
  R().openResult = result;
}

std::uint32_t KVO_CALL Recorder_CallCount() {
  std::lock_guard g(R().lock);
  return static_cast<std::uint32_t>(R().calls.size());
}

std::uint32_t KVO_CALL Recorder_CallText(std::uint32_t index, char* buffer, std::uint32_t size) {
  std::lock_guard g(R().lock);
  if (index >= R().calls.size()) return 0;
  const std::string& text = R().calls[index];
  if (buffer != nullptr && size > 0) {
    // Leaves room for the terminator: with 10 characters and a size of 5, four are copied. The
    // return value is still 10, so a caller can size its buffer with a first call that passes
    // null. An index out of range returns 0 and leaves the buffer alone.
    const std::size_t n = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
  }
  return static_cast<std::uint32_t>(text.size());
}

std::int32_t KVO_CALL Recorder_Deliver(const void* record, std::uint32_t length) {
  {
    std::lock_guard g(R().lock);
    // Idle is let through on purpose: a record may arrive before the gauge opens its session, and
    // then it waits in the queue.
    if (R().session == Session::Failed || R().session == Session::Closed) return -1;
    const auto* bytes = static_cast<const std::uint8_t*>(record);
    // Copies the bytes, so the caller's buffer need not outlive the call.
    R().queued.emplace_back(bytes, bytes + length);
    if (R().proc == nullptr) return 0;
  }
  // Outside the block above because Drain takes the same lock.
  Drain();
  return 1;
}

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  // Picks up the open result from the environment as the DLL loads, so that it already applies to
  // a SimBus_Open made before the host attaches.
  if (reason == DLL_PROCESS_ATTACH) Recorder_Reset();
  return TRUE;
}

}  // extern "C"
