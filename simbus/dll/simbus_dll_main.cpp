// Process attach and detach of the stand-alone SimBus.dll: the client's
// module-wide locks exist before any caller can reach an operation.
#include <windows.h>

#include "simbus/client_module.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) SimBusClientAttach();
  if (reason == DLL_PROCESS_DETACH) SimBusClientDetach();
  return TRUE;
}
