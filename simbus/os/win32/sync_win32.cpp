// Critical sections, events, handles, errors and the calling thread's id.
#include <windows.h>

#include <cstddef>

#include "simbus/os/os_seam.h"

namespace simbus::os {

// Forwards each call to the Win32 function of the same name, turning the seam's own types into
// Windows types and BOOL results into bool. Critical sections live inside the caller's Storage, so
// it must be large enough for the real structure.
static_assert(sizeof(CRITICAL_SECTION) <= sizeof(CriticalSection::Storage));
static_assert(alignof(CRITICAL_SECTION) <= alignof(CriticalSection));
static_assert(sizeof(OsHandle) == sizeof(HANDLE));

namespace {
// The system object is used in place, so a section must stay at one address from initialization
// until it is deleted.
CRITICAL_SECTION* Native(CriticalSection* section) { return reinterpret_cast<CRITICAL_SECTION*>(section->Storage); }
HANDLE AsHandle(OsHandle handle) { return reinterpret_cast<HANDLE>(handle); }
}  // namespace

void InitializeCriticalSection(CriticalSection* section) { ::InitializeCriticalSection(Native(section)); }

bool InitializeCriticalSectionAndSpinCount(CriticalSection* section, std::uint32_t spinCount) {
  return ::InitializeCriticalSectionAndSpinCount(Native(section), spinCount) != FALSE;
}

void EnterCriticalSection(CriticalSection* section) { ::EnterCriticalSection(Native(section)); }
void LeaveCriticalSection(CriticalSection* section) { ::LeaveCriticalSection(Native(section)); }
void DeleteCriticalSection(CriticalSection* section) { ::DeleteCriticalSection(Native(section)); }

// The event has no name, so it never opens an existing one; on failure the result is 0, from a
// null HANDLE.
OsHandle CreateEventW(bool manualReset, bool initialState) {
  return reinterpret_cast<OsHandle>(::CreateEventW(nullptr, manualReset, initialState, nullptr));
}

bool SetEvent(OsHandle event) { return ::SetEvent(AsHandle(event)) != FALSE; }
bool CloseHandle(OsHandle handle) { return ::CloseHandle(AsHandle(handle)) != FALSE; }
std::uint32_t GetLastError() { return ::GetLastError(); }
std::uint32_t GetCurrentThreadId() { return ::GetCurrentThreadId(); }

void OutputDebugStringA(const char* text) { ::OutputDebugStringA(text); }

}  // namespace simbus::os
