#include "simbus/dispatch.h"

#include "simbus/client_connection.h"
#include "simbus/client_globals.h"
#include "simbus/host_link.h"
#include "simbus/received_records.h"
#include "simbus/wire_records.h"

namespace simbus {

namespace {

// Gives back the host buffers of the entries not yet read, and the blocks.
void DropBlocks(ClientConnection& connection, BlockList& blocks) {
  while (MessageBlock* block = blocks.PopFront()) {
    while (RecordEntry* entry = NextEntry(*block))
      if (entry->HostOwned) GiveBackHostBuffer(connection, entry->Data, HostSerialOf(*entry));
    FreeBlock(block);
  }
}

}  // namespace

DispatchResult DispatchQueued(ClientConnection* connection, DispatchProc procedure, void* context,
                              SimBusResult* answer) {
  if (answer) *answer = kSimBusFail;
  if (!connection) {
    if (procedure == kPumpProcedureMarker && context == kPumpContextMarker) PumpAllConnections();
    return DispatchResult::NothingDispatched;
  }
  if (!procedure) procedure = connection->DefaultDispatch();
  if (!procedure) return DispatchResult::NothingDispatched;
  connection->RememberDispatch(procedure, context);

  // The procedure may close this connection: without a reference of this
  // pass's own, the close could free it under the loop.
  connection->AddRef();
  BlockList consumed;
  // Records queued while the procedure runs are taken by the same loop.
  for (BlockList batch = connection->Received().Exchange(consumed); !batch.Empty();
       batch = connection->Received().Exchange(consumed)) {
    while (MessageBlock* block = batch.Front()) {
      while (RecordEntry* entry = NextEntry(*block)) {
        if (entry->Length >= sizeof(ReceivedRecordHeader) && entry->Data && !connection->Closing()) {
          OnOpenReply(*connection, entry->Data, entry->Length);
          procedure(entry->Data, entry->Length, context);
        }
        if (entry->HostOwned) GiveBackHostBuffer(*connection, entry->Data, HostSerialOf(*entry));
      }
      consumed.PushBack(batch.PopFront());
    }
  }
  const DispatchResult result = connection->IsBroken() ? DispatchResult::DrainedBroken : DispatchResult::Drained;
  if (answer) *answer = result == DispatchResult::Drained ? kSimBusOk : BrokenLinkResult(*connection);
  connection->Release();
  return result;
}

void DropQueuedRecords(ClientConnection& connection) {
  BlockList queued = connection.Received().TakeQueued();
  DropBlocks(connection, queued);
}

void PumpAllConnections() {
  // Each connection is held by a reference of the pump's own while it is
  // drained, and the list lock is not held then: a procedure may open or
  // close connections, and a close on another thread cannot free the
  // connection under the pump.
  std::uint64_t position = 0;
  while (ClientConnection* connection = AcquireConnectionAfter(position)) {
    position = connection->CreationNumber();
    DispatchProc procedure = connection->DispatchCallback();
    if (procedure && !connection->Closing())
      static_cast<void>(DispatchQueued(connection, procedure, connection->DispatchContext()));
    connection->Release();
  }
}

}  // namespace simbus

extern "C" SimBusResult KVO_CALL SimBus_CallDispatch(SimBusHandle handle, DispatchProc procedure, void* context) {
  SimBusResult answer;
  static_cast<void>(
      simbus::DispatchQueued(static_cast<simbus::ClientConnection*>(handle), procedure, context, &answer));
  return answer;
}
