#include "simbus/send_batch.h"

#include <cstring>

#include "simbus/allocation.h"
#include "simbus/client_connection.h"
#include "simbus/client_globals.h"
#include "simbus/message_block.h"
#include "simbus/wire_records.h"

namespace simbus {

bool HostBufferList::Append(void* buffer, std::uint32_t length) {
  if (Count == Capacity) {
    const std::uint32_t grown = Capacity ? Capacity * 2 : 8;
    auto* items = static_cast<HostBuffer*>(Allocate(sizeof(HostBuffer) * grown));
    if (!items) return false;
    if (Count) std::memcpy(items, Items, sizeof(HostBuffer) * Count);
    Free(Items);
    Items = items;
    Capacity = grown;
  }
  Items[Count++] = HostBuffer{buffer, length};
  return true;
}

void HostBufferList::RemoveAt(std::uint32_t index) {
  std::memmove(Items + index, Items + index + 1, sizeof(HostBuffer) * (Count - index - 1));
  --Count;
}

void HostBufferList::FreeStorage() {
  Free(Items);
  Items = nullptr;
  Count = Capacity = 0;
}

namespace {

std::uint32_t TakeSendNumber(SendBatch& batch) {
  std::uint32_t number = batch.LastSendNumber + 1;
  if (number == 0) number = 1;
  batch.LastSendNumber = number;
  return number;
}

void StampSendNumber(std::uint8_t* record, std::uint32_t number) {
  std::memcpy(record + offsetof(RequestHeader, SendNumber), &number, sizeof number);
}

}  // namespace

ReserveResult ReserveRecord(ClientConnection* connection, std::uint32_t size, std::uint8_t** record) {
  *record = nullptr;
  if (!connection) return ReserveResult::Refused;
  ClientLockGuard lock;
  if (connection->IsBroken()) return ReserveResult::Broken;
  const std::uint32_t serial = connection->ConnectionSerial.load(std::memory_order_acquire);

  if (connection->HostFunctionsSet) {
    if (auto* buffer = static_cast<std::uint8_t*>(connection->HostAllocate(connection->HostLinkId, serial, size))) {
      if (connection->HostBuffers.Append(buffer, size)) {
        std::memset(buffer, 0, size);
        StampSendNumber(buffer, TakeSendNumber(connection->Batch));
        *record = buffer;
        return ReserveResult::Reserved;
      }
      // No room to remember it: the host takes it back and the batch serves.
      connection->HostDiscard(connection->HostLinkId, serial, buffer);
    }
  }

  SendBatch& batch = connection->Batch;
  const auto used = static_cast<std::uint32_t>(batch.Write - batch.Base);
  if (batch.Capacity - used < size) return ReserveResult::Refused;
  std::uint8_t* at = batch.Write;
  StampSendNumber(at, TakeSendNumber(batch));
  batch.Write += size;
  *record = at;
  return ReserveResult::Reserved;
}

int ReturnRecord(ClientConnection* connection, std::uint8_t* record, std::uint32_t size) {
  if (!connection || !record) return 1;
  ClientLockGuard lock;
  if (connection->HostFunctionsSet) {
    HostBufferList& list = connection->HostBuffers;
    for (std::uint32_t i = 0; i < list.Count; ++i) {
      if (list.Items[i].Buffer == record && list.Items[i].Length == size) {
        connection->HostDiscard(connection->HostLinkId, connection->ConnectionSerial.load(), record);
        list.RemoveAt(i);
        return 0;
      }
    }
  }
  SendBatch& batch = connection->Batch;
  if (record < batch.Base || record + size > batch.Base + batch.Capacity) return 1;
  batch.Write = record;
  std::memset(record, 0, size);
  return 0;
}

int FlushBatch(ClientConnection* connection) {
  if (!connection) return 1;
  ClientLockGuard lock;
  if (connection->HostFunctionsSet) {
    HostBufferList& list = connection->HostBuffers;
    const std::uint32_t serial = connection->ConnectionSerial.load(std::memory_order_acquire);
    for (std::uint32_t i = 0; i < list.Count; ++i)
      connection->HostSend(connection->HostLinkId, serial, list.Items[i].Length, list.Items[i].Buffer);
    list.Clear();
  }

  SendBatch& batch = connection->Batch;
  const auto n = static_cast<std::uint32_t>(batch.Write - batch.Base);
  if (n == 0) return 1;
  // One array, one copy, one block.
  auto* bytes = static_cast<std::uint8_t*>(Allocate(n));
  if (!bytes) return 1;
  std::memcpy(bytes, batch.Base, n);
  BlockSlot slot;
  MakeBlock(slot, bytes, n, 0);
  if (!slot) {
    Free(bytes);
    return 1;
  }
  const EnqueueResult queued = connection->EnqueueSend(slot);
  ReleaseBlock(slot);  // a refused block takes its bytes with it
  if (queued == EnqueueResult::NoMemory) return 1;  // the batch is kept; nothing is lost
  batch.Write = batch.Base;
  std::memset(batch.Base, 0, n);
  return 0;
}

int FlushIfAuto(ClientConnection* connection) {
  if (!connection) return 1;
  return connection->AutoFlush ? FlushBatch(connection) : 0;
}

}  // namespace simbus
