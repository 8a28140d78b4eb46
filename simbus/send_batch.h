// SendBatch: the request buffer of every connection. A request reserves
// zero-filled space, is encoded in place, and the flush hands everything
// reserved to the channel as one block, one write. The buffer is a block that
// grows on demand and is recycled after its write, so an idle connection
// holds a few hundred bytes and a flush allocates nothing. With the
// in-process link, requests go into buffers of the host instead.
#pragma once

#include <cstdint>

#include "simbus/message_block.h"

namespace simbus {

class ClientConnection;

// No request is larger; a batch never holds more.
inline constexpr std::uint32_t kSendBatchCapacity = 41088;
inline constexpr std::uint32_t kSendBatchInitial = 512;
// A pipe's backlog keeps each flush's length in 16 bits.
static_assert(kSendBatchCapacity <= 0xFFFF);
// The request bytes a connection may have waiting to be written (a server
// that stops reading): once they reach it, a request is refused with
// kSimBusSendBacklogFull instead of taking more memory; the request that
// reaches it is still taken. Far above what a live server ever lets wait,
// and far below what would hurt the simulator's process. The blocks holding
// a backlog cost a little more than its bytes (see EnqueueSend).
inline constexpr std::uint64_t kMaxSendBacklog = 8u << 20;

// Under ClientLock.
struct SendBatch {
  BlockPtr Block;  // what was reserved since the last flush; none until the first
  std::uint32_t LastSendNumber = 0;
  bool AutoFlush = true;
  bool Backlogged = false;  // requests are being refused for the backlog
};

// A host buffer that holds a reserved request not yet handed to HostSend.
struct HostBuffer {
  void* Buffer;
  std::uint32_t Length;
};

// The ordered list of HostBuffer entries, on the client's heap.
class HostBufferList {
 public:
  HostBufferList() = default;
  HostBufferList(const HostBufferList&) = delete;
  HostBufferList& operator=(const HostBufferList&) = delete;
  ~HostBufferList() { FreeStorage(); }

  [[nodiscard]] bool Append(void* buffer, std::uint32_t length);  // false without memory
  void RemoveAt(std::uint32_t index);                             // keeps the others' order
  void Clear() { Count = 0; }
  // Takes the other's entries and storage (its own are freed first).
  void TakeFrom(HostBufferList& other);
  void FreeStorage();

  HostBuffer* Items = nullptr;
  std::uint32_t Count = 0;
  std::uint32_t Capacity = 0;
};

// Backlogged: the channel has kMaxSendBacklog request bytes or more not yet written.
enum class ReserveResult : std::uint32_t { Reserved = 0, Refused = 1, Broken = 2, Backlogged = 3 };
enum class FlushResult : std::uint32_t { Sent = 0, Empty = 1, Refused = 2 };

// ClientLock guards the batch and the host buffer list (taken here); the
// simulator's functions are called without it.
[[nodiscard]] ReserveResult ReserveRecord(ClientConnection* connection, std::uint32_t size, std::uint8_t** record);
// 0 when the space was given back, 1 when there was nothing to give back.
int ReturnRecord(ClientConnection* connection, std::uint8_t* record, std::uint32_t size);
// Sent: one block went to the channel. Empty: nothing was reserved. Refused:
// no connection, or its channel is no longer connected (the bytes are gone).
[[nodiscard]] FlushResult FlushBatch(ClientConnection* connection);
// As FlushBatch when the connection flushes every request, else Sent.
FlushResult FlushIfAuto(ClientConnection* connection);

}  // namespace simbus
