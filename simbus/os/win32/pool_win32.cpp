// Win32 backend of the seam: the thread pool's I/O completions and work
// callbacks, each holding a reference on the module that carries this code
// from the moment it is armed until the pool has seen it return.
#include <windows.h>

#include <atomic>
#include <cstdint>

#include "simbus/os/os_seam.h"
#include "simbus/os/win32/pool_bindings.h"

namespace simbus::os {

namespace {

// The module this file is linked into (a gauge DLL, SimBus.dll or a test
// program), found from the address of its own code; no reference is taken.
HMODULE ThisModule() {
  static HMODULE module = [] {
    HMODULE found = nullptr;
    ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         reinterpret_cast<LPCWSTR>(&ThisModule), &found);
    return found;
  }();
  return module;
}

// One reference for one callback to come. Should the system refuse it, the
// module is pinned instead: a release without its reference then does no
// harm, where an unmapped callback would.
void HoldModule() {
  HMODULE held = nullptr;
  if (::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&ThisModule), &held))
    return;
  ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCWSTR>(&ThisModule), &held);
}

// Only for a callback that will not run: the caller is itself on code that
// holds another reference (the host's, or its own callback's), so this one
// is never the last.
void ReleaseModule() { ::FreeLibrary(ThisModule()); }

// A handle's binding as the core holds it. Whether it ever had a completion
// is kept for the heap census of the tests under Wine, whose pool keeps a
// small block for every binding that had one (see PoolBindingsCompleted).
struct Binding {
  PTP_IO Io;
  IoCompletionRoutine Routine;
  std::atomic<bool> Completed;
};

std::atomic<std::uint64_t> g_bindingsMade{0};
std::atomic<std::uint64_t> g_bindingsCompleted{0};

// The routine works on the NTSTATUS of the completion, which the OVERLAPPED's
// Internal member holds; the pool passes the matching Win32 error. The pool
// drops this callback's module reference only after the trampoline has
// returned, so no instruction of the module runs unmapped. The routine may
// close the binding, so the binding is not touched once it has been called.
VOID CALLBACK IoTrampoline(PTP_CALLBACK_INSTANCE instance, PVOID context, PVOID overlapped, ULONG /*result*/,
                           ULONG_PTR bytes, PTP_IO /*io*/) {
  auto* const binding = static_cast<Binding*>(context);
  if (!binding->Completed.load(std::memory_order_relaxed) &&
      !binding->Completed.exchange(true, std::memory_order_relaxed))
    g_bindingsCompleted.fetch_add(1, std::memory_order_relaxed);
  auto* const native = static_cast<OVERLAPPED*>(overlapped);
  if (native) {
    binding->Routine(static_cast<std::uint32_t>(native->Internal), static_cast<std::uint32_t>(bytes),
                     reinterpret_cast<Overlapped*>(native));
  }
  ::FreeLibraryWhenCallbackReturns(instance, ThisModule());
}

struct WorkItem {
  WorkRoutine Routine;
  void* Context;
};

VOID CALLBACK WorkTrampoline(PTP_CALLBACK_INSTANCE instance, PVOID context) {
  auto* const item = static_cast<WorkItem*>(context);
  const WorkItem work = *item;
  ::HeapFree(::GetProcessHeap(), 0, item);
  work.Routine(work.Context);
  ::FreeLibraryWhenCallbackReturns(instance, ThisModule());
}

}  // namespace

IoBinding CreateThreadpoolIo(OsHandle file, IoCompletionRoutine routine) {
  auto* const binding = static_cast<Binding*>(::HeapAlloc(::GetProcessHeap(), 0, sizeof(Binding)));
  if (!binding) {
    ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  binding->Routine = routine;
  binding->Completed.store(false, std::memory_order_relaxed);
  binding->Io = ::CreateThreadpoolIo(reinterpret_cast<HANDLE>(file), &IoTrampoline, binding, nullptr);
  if (!binding->Io) {
    const DWORD error = ::GetLastError();
    ::HeapFree(::GetProcessHeap(), 0, binding);
    ::SetLastError(error);
    return nullptr;
  }
  g_bindingsMade.fetch_add(1, std::memory_order_relaxed);
  return binding;
}

void StartThreadpoolIo(IoBinding io) {
  HoldModule();
  ::StartThreadpoolIo(static_cast<Binding*>(io)->Io);
}

void CancelThreadpoolIo(IoBinding io) {
  ::CancelThreadpoolIo(static_cast<Binding*>(io)->Io);
  ReleaseModule();
}

// Nothing is outstanding on the binding, so no callback of it starts after
// this; one that is running (and closing it) no longer reads the binding.
void CloseThreadpoolIo(IoBinding io) {
  auto* const binding = static_cast<Binding*>(io);
  ::CloseThreadpoolIo(binding->Io);
  ::HeapFree(::GetProcessHeap(), 0, binding);
}

std::uint64_t PoolBindingsMade() { return g_bindingsMade.load(std::memory_order_relaxed); }

std::uint64_t PoolBindingsCompleted() { return g_bindingsCompleted.load(std::memory_order_relaxed); }

bool TrySubmitThreadpoolCallback(WorkRoutine routine, void* context) {
  auto* const item = static_cast<WorkItem*>(::HeapAlloc(::GetProcessHeap(), 0, sizeof(WorkItem)));
  if (!item) {
    ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  *item = {routine, context};
  HoldModule();
  if (::TrySubmitThreadpoolCallback(&WorkTrampoline, item, nullptr)) return true;
  const DWORD error = ::GetLastError();
  ReleaseModule();
  ::HeapFree(::GetProcessHeap(), 0, item);
  ::SetLastError(error);
  return false;
}

}  // namespace simbus::os
