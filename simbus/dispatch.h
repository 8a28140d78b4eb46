// Receive queue and dispatch: records reach the application only inside
// SimBus_CallDispatch, oldest first, on the calling thread; called with a
// null handle and the two markers it pumps every connection instead.
#pragma once

#include <cstdint>

#include "simbus/simbus_api.h"

namespace simbus {

class ClientConnection;

// The pump's markers, given together with a null handle.
inline const DispatchProc kPumpProcedureMarker = reinterpret_cast<DispatchProc>(static_cast<std::intptr_t>(-2));
inline void* const kPumpContextMarker = reinterpret_cast<void*>(static_cast<std::intptr_t>(-3));

// One window message and one event signal, as the application asked for.
void NotifyApplication(ClientConnection& connection);

// 0: queue drained, link sound; 1: nothing dispatched (null connection or
// no procedure); 2: queue drained, link broken.
int DispatchQueued(ClientConnection* connection, DispatchProc procedure, void* context);

// Empties the receive queue without dispatching; host buffers go back.
void DropQueuedRecords(ClientConnection& connection);

// Drains every connection that has a procedure into it, in creation order.
void PumpAllConnections();

}  // namespace simbus
