#include "simbus/dispatch.h"

#include <cassert>
#include <cstring>

#include "simbus/client_connection.h"
#include "simbus/client_globals.h"
#include "simbus/host_link.h"
#include "simbus/link_config.h"
#include "simbus/os/os_seam.h"
#include "simbus/received_records.h"
#include "simbus/wire_records.h"

namespace simbus {

namespace {

// Gives back the host buffers of the entries not yet read, and the blocks.
void DropBlocks(ClientConnection& connection, BlockList& blocks) {
  while (MessageBlock* block = blocks.PopFront()) {
    while (RecordEntry* entry = NextEntry(*block))
      if (entry->Kind == kEntryHost) GiveBackHostBuffer(connection, entry->Data, HostSerialOf(*entry));
    FreeBlock(block);
  }
}

// Copies a record of at least 8 bytes by 16-byte pieces, the last one
// overlapping the one before, so every read stays inside the record. A run's
// records are small and many; a general copy of an unknown length costs more
// than the rest of handing one out.
inline void CopyRecord(std::uint8_t* to, const std::uint8_t* from, std::uint32_t length) {
  if (length < 16) {
    std::memcpy(to, from, 8);
    std::memcpy(to + length - 8, from + length - 8, 8);
    return;
  }
  for (std::uint32_t at = 0; at + 16 < length; at += 16) std::memcpy(to + at, from + at, 16);
  std::memcpy(to + length - 16, from + length - 16, 16);
}

// Shows one record unless it is too short or the close has begun; a host
// buffer goes back either way. A record of a run that the stream left off
// the heap's alignment is shown from an aligned copy in `scratch`, of the
// pass's own, so a procedure that reads it as a structure, or a nested pass,
// is unaffected; a host's buffer is shown in place, wherever the host put it.
inline void HandOut(ClientConnection& connection, const ReceivedRecord& record, DispatchProc procedure,
                    void* context, std::uint8_t* scratch) {
  static_assert(sizeof(ReceivedRecordHeader) >= 8, "CopyRecord copies 8 bytes at least");
  if (record.Length >= sizeof(ReceivedRecordHeader) && record.Data && !connection.Closing()) {
    std::uint8_t* data = record.Data;
    if (!record.HostOwned && reinterpret_cast<std::uintptr_t>(data) % kHeapAlignment != 0 &&
        record.Length <= kRunRecordLimit) {
      CopyRecord(scratch, data, record.Length);
      data = scratch;
    }
    if (record.Length == kOpenReplyLength) OnOpenReply(connection, data, record.Length);
    procedure(data, record.Length, context);
  }
  if (record.HostOwned) GiveBackHostBuffer(connection, record.Data, record.Serial);
}

// Hands out the records of the run at the block's reading position, as
// NextRecord and HandOut would one by one, until the run or the pass's
// records end. The walk's state stays in hand between records; the block
// and the pass are brought up to date before each procedure call, so that a
// nested pass inside it goes on from there, and when one did (it handed
// records out) this pass goes on from wherever it left them.
void HandOutRun(ClientConnection& connection, DispatchSide& side, MessageBlock& block, const RecordEntry& run,
                std::uint64_t end, DispatchProc procedure, void* context, std::uint8_t* scratch) {
  std::uint8_t* const data = run.Data;
  const std::uint32_t length = run.Length;
  const std::uint32_t next = block.Position + RunEntrySize(length);
  std::uint32_t offset = block.RunOffset;
  std::uint64_t handed = side.Handed;
  while (handed < end) {
    std::uint8_t* const at = data + offset;
    const std::uint32_t n = ReadRecordLength(at);
    offset += n;
    const bool last = offset >= length;
    if (last) {
      block.Position = next;
      block.RunOffset = 0;
    } else {
      block.RunOffset = offset;
    }
    side.Handed = ++handed;
    HandOut(connection, ReceivedRecord{at, n, false, 0}, procedure, context, scratch);
    if (last || side.Handed != handed) return;
  }
}

// Drops a reference that a pass or the pump held. A procedure that closed
// the module's last connection left this reference as the one keeping it,
// so the close could not stop WinSock; the last reference, going here, does.
void ReleaseHeld(ClientConnection* connection) {
  if (connection->Release() && Globals().ConnectionCount.load(std::memory_order_acquire) == 0)
    StopWinsockIfUnused();
}

// Ends a pass: what it answers is worked out while the connection is still
// held, then the pass's reference goes.
DispatchResult Finish(ClientConnection* connection, SimBusResult* answer) {
  const DispatchResult result = connection->IsBroken() ? DispatchResult::DrainedBroken : DispatchResult::Drained;
  if (answer) *answer = result == DispatchResult::Drained ? kSimBusOk : connection->CloseStatus();
  ReleaseHeld(connection);
  return result;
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
  DispatchSide& side = connection->Dispatching();
  // Another thread's pass is running: this one hands out nothing and answers
  // as for an empty queue, and the records wait for the next call. Waiting
  // for the other pass could deadlock, since its procedure may be waiting
  // for this thread.
  const std::uint32_t self = os::GetCurrentThreadId();
  std::uint32_t owner = 0;
  const bool outermost = side.Owner.compare_exchange_strong(owner, self, std::memory_order_acquire);
  if (!outermost && owner != self) return Finish(connection, answer);
  BlockList nothingConsumed;
  BlockList taken = connection->Received().Exchange(nothingConsumed);
  for (const MessageBlock* block = taken.Front(); block; block = block->Next) side.Taken += block->Records;
  side.InHand.Append(taken);

  // Records queued from here on wait for the next call: a server that keeps
  // sending must not keep the caller (on the pump, the simulator's thread)
  // for ever. A nested pass hands out its outer pass's records first, and
  // the outer one stops where its own records end, so the order holds.
  const std::uint64_t end = side.Taken;
  alignas(16) std::uint8_t scratch[kRunRecordLimit];
  while (side.Handed < end) {
    MessageBlock* block = side.InHand.Front();
    assert(block && "records numbered that no block holds");
    if (!block) break;
    if (block->Position < block->Length) {
      const auto& entry = *reinterpret_cast<const RecordEntry*>(block->Bytes() + block->Position);
      if (entry.Kind == kEntryRun) {
        HandOutRun(*connection, side, *block, entry, end, procedure, context, scratch);
        continue;
      }
    }
    ReceivedRecord record;
    if (!NextRecord(*block, record)) {
      side.Consumed.PushBack(side.InHand.PopFront());
      continue;
    }
    ++side.Handed;
    HandOut(*connection, record, procedure, context, scratch);
  }
  while (side.InHand.Front() && side.InHand.Front()->Position >= side.InHand.Front()->Length)
    side.Consumed.PushBack(side.InHand.PopFront());
  if (outermost) {
    connection->Received().GiveBack(side.Consumed);
    side.Owner.store(0, std::memory_order_release);
  }

  return Finish(connection, answer);
}

void DropQueuedRecords(ClientConnection& connection) {
  BlockList queued = connection.Received().TakeQueued();
  DropBlocks(connection, queued);
}

void DropDispatchSide(ClientConnection& connection) {
  DispatchSide& side = connection.Dispatching();
  DropBlocks(connection, side.InHand);
  side.Consumed.FreeAll();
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
    ReleaseHeld(connection);
  }
}

}  // namespace simbus

extern "C" SimBusResult KVO_CALL SimBus_CallDispatch(SimBusHandle handle, DispatchProc procedure, void* context) {
  SimBusResult answer;
  static_cast<void>(
      simbus::DispatchQueued(static_cast<simbus::ClientConnection*>(handle), procedure, context, &answer));
  return answer;
}
