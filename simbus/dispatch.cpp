#include "simbus/dispatch.h"

#include "simbus/client_connection.h"
#include "simbus/client_globals.h"
#include "simbus/host_link.h"
#include "simbus/wire_records.h"

namespace simbus {

void NotifyApplication(ClientConnection& connection) {
  os::WindowHandle window = connection.NotifyWindow.load(std::memory_order_relaxed);
  const std::uint32_t message = connection.NotifyMessage.load(std::memory_order_relaxed);
  if (window && message != 0) os::PostMessageW(window, message, 0, 0);
  const os::OsHandle event = connection.NotifyEvent.load(std::memory_order_relaxed);
  if (event) os::SetEvent(event);
}

int DispatchQueued(ClientConnection* connection, DispatchProc procedure, void* context) {
  if (!connection) {
    if (procedure == kPumpProcedureMarker && context == kPumpContextMarker) PumpAllConnections();
    return 1;
  }
  if (!procedure) procedure = connection->DefaultDispatch.load(std::memory_order_relaxed);
  if (!procedure) return 1;
  connection->DispatchCallback.store(procedure, std::memory_order_relaxed);
  connection->DispatchContext.store(context, std::memory_order_relaxed);

  BlockSlot slot;
  // Records queued while the procedure runs are popped by the same loop.
  while (connection->ReceiveQueue.PopLocked(slot)) {
    MessageBlock& block = *slot.Block;
    if (block.Length >= sizeof(ReceivedRecordHeader) && block.Data) {
      OnOpenReply(*connection, block.Data, block.Length);
      procedure(block.Data, block.Length, context);
    }
    if (block.HostOwned) GiveBackHostBuffer(*connection, block);
  }
  ReleaseBlock(slot);
  return connection->IsBroken() ? 2 : 0;
}

void DropQueuedRecords(ClientConnection& connection) {
  BlockSlot slot;
  while (connection.ReceiveQueue.PopLocked(slot))
    if (slot->HostOwned) GiveBackHostBuffer(connection, *slot.Block);
  ReleaseBlock(slot);
}

void PumpAllConnections() {
  // Each connection is held by a reference of the pump's own while it is
  // drained, and the list lock is not held then: a procedure may open or
  // close connections, and a close on another thread cannot free the
  // connection under the pump.
  std::uint64_t position = 0;
  while (ClientConnection* connection = AcquireConnectionAfter(position)) {
    position = connection->CreationNumber;
    DispatchProc procedure = connection->DispatchCallback.load(std::memory_order_relaxed);
    if (procedure) DispatchQueued(connection, procedure, connection->DispatchContext.load(std::memory_order_relaxed));
    connection->Release();
  }
}

}  // namespace simbus

extern "C" SimBusResult KVO_CALL SimBus_CallDispatch(SimBusHandle handle, DispatchProc procedure, void* context) {
  auto* connection = static_cast<simbus::ClientConnection*>(handle);
  const int r = simbus::DispatchQueued(connection, procedure, context);
  if (r == 0) return kSimBusOk;
  if (r == 2) return simbus::BrokenLinkResult(*connection);
  return kSimBusFail;
}
