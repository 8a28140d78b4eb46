// The in-process link's pieces that the rest of the client calls: the host's
// buffer functions, the link state, and the Open-reply hook of dispatch.
#pragma once

#include <cstdint>

#include "simbus/simbus_api.h"

namespace simbus {

class ClientConnection;

enum class HostLinkState : std::uint32_t { Unlinked = 0, HostFound = 1, Registered = 2 };

// The simulator's functions, as the client calls them.
typedef void*(KVO_CALL* HostAllocateFn)(std::uint32_t linkId, std::uint32_t serial, std::uint32_t size);
typedef void(KVO_CALL* HostDiscardFn)(std::uint32_t linkId, std::uint32_t serial, void* buffer);
typedef void(KVO_CALL* HostSendFn)(std::uint32_t linkId, std::uint32_t serial, std::uint32_t length,
                                   void* buffer);
typedef void(KVO_CALL* HostReleaseFn)(std::uint32_t linkId, std::uint32_t serial, void* buffer);
typedef void(KVO_CALL* HostTeardownFn)(void* dispatchEntry);

// Called by dispatch for every record of at least 12 bytes, before the
// application's procedure.
void OnOpenReply(ClientConnection& connection, const std::uint8_t* record, std::uint32_t length);

}  // namespace simbus
