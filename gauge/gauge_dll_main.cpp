// Process attach and detach of an x64 gauge: the SimBus client it carries
// keeps a module-wide lock that must exist before the host calls anything.
#include <windows.h>

#include "simbus/client_module.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) SimBusClientAttach();
  if (reason == DLL_PROCESS_DETACH) SimBusClientDetach();
  return TRUE;
}
