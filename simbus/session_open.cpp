// SimBus_Open. The transport chain (configuration, pipe and loopback TCP
// attempts) is not in this build yet: every open answers as when no
// simulator can be reached, with the handle slot null.
#include "simbus/simbus_api.h"

extern "C" SimBusResult KVO_CALL SimBus_Open(SimBusHandle* handle, const char* name, void*, std::uint32_t, void*,
                                             std::uint32_t) {
  if (!handle || !name) return kSimBusInvalidArg;
  *handle = nullptr;
  return kSimBusFail;
}
