// Win32 backend of the seam: the thread pool's I/O completions and work
// callbacks, each holding a reference on the module that carries this code
// from the moment it is armed until the pool has seen it return.
#include <windows.h>

#include "simbus/os/os_seam.h"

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

// The routine works on the NTSTATUS of the completion, which the OVERLAPPED's
// Internal member holds; the pool passes the matching Win32 error. The pool
// drops this callback's module reference only after the trampoline has
// returned, so no instruction of the module runs unmapped.
VOID CALLBACK IoTrampoline(PTP_CALLBACK_INSTANCE instance, PVOID context, PVOID overlapped, ULONG /*result*/,
                           ULONG_PTR bytes, PTP_IO /*io*/) {
  auto* const native = static_cast<OVERLAPPED*>(overlapped);
  if (native) {
    const auto routine = reinterpret_cast<IoCompletionRoutine>(context);
    routine(static_cast<std::uint32_t>(native->Internal), static_cast<std::uint32_t>(bytes),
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
  return ::CreateThreadpoolIo(reinterpret_cast<HANDLE>(file), &IoTrampoline, reinterpret_cast<void*>(routine),
                              nullptr);
}

void StartThreadpoolIo(IoBinding io) {
  HoldModule();
  ::StartThreadpoolIo(static_cast<PTP_IO>(io));
}

void CancelThreadpoolIo(IoBinding io) {
  ::CancelThreadpoolIo(static_cast<PTP_IO>(io));
  ReleaseModule();
}

void CloseThreadpoolIo(IoBinding io) { ::CloseThreadpoolIo(static_cast<PTP_IO>(io)); }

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
