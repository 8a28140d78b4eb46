// Receive queue and dispatch: records reach the application only inside
// SimBus_CallDispatch, oldest first, on the calling thread; called with a
// null handle and the two markers it pumps every connection instead. A pass
// hands out the records queued when it began (nested, after those its outer
// pass had not yet handed) and returns; later ones wait for the next call.
#pragma once

#include <cstdint>

#include "simbus/simbus_api.h"

namespace simbus {

class ClientConnection;

// The pump's markers, given together with a null handle.
inline const DispatchProc kPumpProcedureMarker = reinterpret_cast<DispatchProc>(static_cast<std::intptr_t>(-2));
inline void* const kPumpContextMarker = reinterpret_cast<void*>(static_cast<std::intptr_t>(-3));

enum class DispatchResult : std::uint32_t {
  Drained = 0,            // queue drained, link sound
  NothingDispatched = 1,  // null connection, or no procedure
  DrainedBroken = 2,      // queue drained, link broken
};

// The procedure may close the connection, make requests on it or dispatch
// again: the pass holds a reference of its own, and once a close has begun
// no further record is handed out.
// `answer`, when given, receives what SimBus_CallDispatch answers, worked out
// while the connection is still held.
[[nodiscard]] DispatchResult DispatchQueued(ClientConnection* connection, DispatchProc procedure, void* context,
                                            SimBusResult* answer = nullptr);

// Empties the receive queue without dispatching; host buffers go back.
// What a pass running has taken stays with it.
void DropQueuedRecords(ClientConnection& connection);
// For the destructor: whatever dispatch still holds goes, host buffers back.
void DropDispatchSide(ClientConnection& connection);

// Drains every connection that has a procedure into it, in creation order.
void PumpAllConnections();

}  // namespace simbus
