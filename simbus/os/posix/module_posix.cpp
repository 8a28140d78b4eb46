// The library's load and unload on this platform, as DllMain's process
// attach and detach are on Windows. A program that links the static
// archive instead calls SimBusClientAttach itself (it is idempotent).
#include "simbus/client_module.h"

namespace {

__attribute__((constructor)) void AttachOnLoad() { SimBusClientAttach(); }
__attribute__((destructor)) void DetachOnUnload() { SimBusClientDetach(); }

}  // namespace
