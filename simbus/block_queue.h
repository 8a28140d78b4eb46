// BlockQueue: the locked first-in, first-out list of block references used
// for a channel's send queue and a connection's receive queue. Its lock is
// held only for one pointer move; Push and Pop leave taking it to the caller.
#pragma once

#include <cstdint>

#include "simbus/message_block.h"
#include "simbus/os/os_seam.h"

namespace simbus {

struct BlockNode {
  MessageBlock* Block;  // the node's own reference
  BlockNode* Next;
};

class BlockQueue {
 public:
  BlockQueue() = default;
  BlockQueue(const BlockQueue&) = delete;
  BlockQueue& operator=(const BlockQueue&) = delete;

  // The owner creates and deletes the lock (spin count 100).
  void CreateLock();
  void DeleteLock();
  void Lock() { os::EnterCriticalSection(&Lock_); }
  void Unlock() { os::LeaveCriticalSection(&Lock_); }
  const os::CriticalSection* LockObject() const { return &Lock_; }

  // PushLocked and PopLocked take the lock for the pointer move alone: the
  // node is allocated, and a released block freed, outside it.
  // Appends a new reference to the slot's block; the slot keeps its own.
  // Caller holds the lock. False only when no node could be allocated.
  bool Push(const BlockSlot& slot);
  bool PushLocked(const BlockSlot& slot);
  // False when empty (the slot is untouched); otherwise the head's block is
  // in the slot, which first releases what it held. Caller holds the lock.
  bool Pop(BlockSlot& slot);
  bool PopLocked(BlockSlot& slot);
  // Drops every node and its reference. Caller holds the lock, or the queue
  // is being destroyed.
  void Clear();
  void ClearLocked();

  BlockNode* Head = nullptr;
  BlockNode* Tail = nullptr;
  std::int32_t Count = 0;

 private:
  void Link(BlockNode* node);
  BlockNode* Unlink();

  os::CriticalSection Lock_{};
};

}  // namespace simbus
