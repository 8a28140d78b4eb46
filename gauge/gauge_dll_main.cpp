// Process attach and detach of an x64 gauge: the SimBus client it carries
// keeps a module-wide lock that must exist before the host calls anything.
#include <windows.h>

#if __has_include("simbus/client_module.h")
#include "simbus/client_module.h"
#define KVO_HAVE_CLIENT_MODULE 1
#endif

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
#ifdef KVO_HAVE_CLIENT_MODULE
  if (reason == DLL_PROCESS_ATTACH) SimBusClientAttach();
  if (reason == DLL_PROCESS_DETACH) SimBusClientDetach();
#else
  (void)reason;
#endif
  return TRUE;
}
