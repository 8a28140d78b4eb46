/*
 * Space for a request comes from one of two places: a buffer allocated by the host when the
 * connection has a host function table, else the tail of the connection's batch block.
 * ReserveRecord hands out that space zeroed and already numbered, the caller encodes the request
 * in it, and then FlushBatch sends it on or ReturnRecord withdraws it. Both places draw send
 * numbers from the batch's one counter, under ClientLock. A flush hands over the listed host
 * buffers first, then the block.
 */
#include "simbus/send_batch.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "simbus/allocation.h"
#include "simbus/client_connection.h"
#include "simbus/client_globals.h"
#include "simbus/diagnostics.h"
#include "simbus/wire_records.h"

namespace simbus {

// Grows by doubling from 8 entries (8, 16, 32). The new storage is filled before the old is freed,
// so a failed allocation leaves the list as it was.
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
  // `index` must be below Count, or the unsigned length wraps. With Count 4 and index 1, two
  // entries move down.
  std::memmove(Items + index, Items + index + 1, sizeof(HostBuffer) * (Count - index - 1));
  --Count;
}

void HostBufferList::TakeFrom(HostBufferList& other) {
  FreeStorage();
  Items = std::exchange(other.Items, nullptr);
  Count = std::exchange(other.Count, 0);
  Capacity = std::exchange(other.Capacity, 0);
}

void HostBufferList::FreeStorage() {
  Free(Items);
  Items = nullptr;
  Count = Capacity = 0;
}

namespace {

std::uint32_t TakeSendNumber(SendBatch& batch) {
  std::uint32_t number = batch.LastSendNumber + 1;
  // 0 is skipped when the counter wraps: after 0xFFFFFFFF comes 1.
  if (number == 0) number = 1;
  batch.LastSendNumber = number;
  return number;
}

void StampSendNumber(std::uint8_t* record, std::uint32_t number) {
  std::memcpy(record + offsetof(RequestHeader, SendNumber), &number, sizeof number);
}

// Room for `size` more bytes in the batch's block, which grows (keeping what
// it holds) or comes from the written ones; false without memory.
bool MakeRoom(ClientConnection& connection, std::uint32_t size) {
  SendBatch& batch = connection.Batch();
  const std::uint32_t used = batch.Block ? batch.Block->Length : 0;
  // With 41000 bytes used, a request of 100 is refused, since 41100 is over 41088; a flush has to
  // empty the batch first.
  if (used + size > kSendBatchCapacity) return false;
  if (batch.Block && batch.Block->Room() >= size) return true;
  // 500 bytes used and 100 more give 600, rounded up to 1024; a first request of 100 gets the
  // minimum, 512.
  const std::uint32_t capacity = std::max(kSendBatchInitial, std::bit_ceil(used + size));
  BlockPtr bigger = connection.TakeSendBlock(capacity);
  if (!bigger) return false;
  if (used) std::memcpy(bigger->Bytes(), batch.Block->Bytes(), used);
  bigger->Length = used;
  // Records reserved earlier now live in the new block, so a pointer handed out before this no
  // longer leads into the batch. Each record must be encoded before the next reservation.
  batch.Block = std::move(bigger);
  return true;
}

}  // namespace

ReserveResult ReserveRecord(ClientConnection* connection, std::uint32_t size, std::uint8_t** record) {
  *record = nullptr;
  if (!connection) return ReserveResult::Refused;
  if (connection->IsBroken()) return ReserveResult::Broken;
  HostLinkSide& host = connection->Host();

  // The simulator is called with no lock of the client held: its function
  // may wait for a thread that is inside one of the client's entries.
  if (const HostFunctionTable* functions = host.Functions()) {
    const std::uint32_t linkId = host.LinkId.load(std::memory_order_acquire);
    const std::uint32_t serial = connection->ConnectionSerial();
    if (auto* buffer = static_cast<std::uint8_t*>(functions->Allocate(linkId, serial, size))) {
      std::uint32_t number = 0;
      bool kept;
      {
        ClientLockGuard lock;
        // Listing the buffer and taking its number under one lock keeps the list in number order;
        // a buffer that could not be listed uses up no number.
        kept = host.Buffers.Append(buffer, size);
        if (kept) number = TakeSendNumber(connection->Batch());
      }
      if (kept) {
        std::memset(buffer, 0, size);
        StampSendNumber(buffer, number);
        *record = buffer;
        return ReserveResult::Reserved;
      }
      // No room to remember it: the host takes it back and the batch serves.
      functions->Discard(linkId, serial, buffer);
    }
  }

  // Reached without a host table, when the host gave no buffer, or when its buffer could not be
  // listed.
  ClientLockGuard lock;
  // Looked at again because the link may have broken since the first test, which ran without the
  // lock.
  if (connection->IsBroken()) return ReserveResult::Broken;
  SendBatch& batch = connection->Batch();
  const std::uint64_t backlog = connection->SendBacklogBytes();
  if (backlog >= kMaxSendBacklog) {
    // Reported only on the change into the refusing state, not for every refused request.
    if (!batch.Backlogged)
      Diagnose("requests refused: %llu bytes wait for a server that is not reading",
               static_cast<unsigned long long>(backlog));
    batch.Backlogged = true;
    return ReserveResult::Backlogged;
  }
  if (batch.Backlogged) Diagnose("requests taken again: the server has read the backlog");
  batch.Backlogged = false;
  if (!MakeRoom(*connection, size)) return ReserveResult::Refused;
  std::uint8_t* at = batch.Block->Bytes() + batch.Block->Length;
  std::memset(at, 0, size);
  StampSendNumber(at, TakeSendNumber(batch));
  batch.Block->Length += size;
  *record = at;
  return ReserveResult::Reserved;
}

int ReturnRecord(ClientConnection* connection, std::uint8_t* record, std::uint32_t size) {
  if (!connection || !record) return 1;
  HostLinkSide& host = connection->Host();
  if (const HostFunctionTable* functions = host.Functions()) {
    bool listed = false;
    {
      ClientLockGuard lock;
      HostBufferList& list = host.Buffers;
      for (std::uint32_t i = 0; i < list.Count && !listed; ++i) {
        if (list.Items[i].Buffer == record && list.Items[i].Length == size) {
          list.RemoveAt(i);
          listed = true;
        }
      }
    }
    if (listed) {
      functions->Discard(host.LinkId.load(std::memory_order_acquire), connection->ConnectionSerial(), record);
      return 0;
    }
  }
  ClientLockGuard lock;
  // Only the latest reservation can be given back.
  SendBatch& batch = connection->Batch();
  if (!batch.Block) return 1;
  std::uint8_t* const base = batch.Block->Bytes();
  // The record must end exactly where the block does: with Length 300 and size 100, only base +
  // 200 passes. Its send number is not taken back, so the next request gets a higher one.
  if (record < base || record + size != base + batch.Block->Length) return 1;
  batch.Block->Length -= size;
  return 0;
}

FlushResult FlushBatch(ClientConnection* connection) {
  if (!connection) return FlushResult::Refused;
  HostLinkSide& host = connection->Host();
  if (const HostFunctionTable* functions = host.Functions()) {
    // Taken out under the lock, handed over without it; the list's storage
    // comes back for the next requests.
    HostBufferList reserved;
    {
      ClientLockGuard lock;
      // Once the list is taken out, neither a second flush nor ReturnRecord can find these
      // buffers, so each is handed over once.
      reserved.TakeFrom(host.Buffers);
    }
    const std::uint32_t linkId = host.LinkId.load(std::memory_order_acquire);
    const std::uint32_t serial = connection->ConnectionSerial();
    for (std::uint32_t i = 0; i < reserved.Count; ++i)
      functions->Send(linkId, serial, reserved.Items[i].Length, reserved.Items[i].Buffer);
    reserved.Clear();
    ClientLockGuard lock;
    // Capacity is 0 only if no request was listed meanwhile. Otherwise the newer list stays, and
    // the old storage is freed with `reserved`.
    if (host.Buffers.Capacity == 0) host.Buffers.TakeFrom(reserved);
  }

  ClientLockGuard lock;
  SendBatch& batch = connection->Batch();
  if (!batch.Block || batch.Block->Length == 0) return FlushResult::Empty;
  // The block itself goes to the channel: one flush, one write, no copy.
  return connection->EnqueueSend(std::move(batch.Block)) == EnqueueResult::Queued ? FlushResult::Sent
                                                                                   : FlushResult::Refused;
}

FlushResult FlushIfAuto(ClientConnection* connection) {
  if (!connection) return FlushResult::Refused;
  // With AutoFlush off, Sent only means that nothing failed: the request stays reserved until
  // FlushBatch is called.
  return connection->Batch().AutoFlush ? FlushBatch(connection) : FlushResult::Sent;
}

}  // namespace simbus
