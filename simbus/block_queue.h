// BlockQueue: a connection's receive queue. Producers (the receive side, the
// in-process host) hand it the blocks of one read at a time and take spare
// blocks back in the same step; a dispatch pass takes everything queued in
// one step and, when it ends, hands back what it consumed in another. So
// its lock is taken once per read and at most twice per dispatch pass,
// never once per record, and held only for pointer moves: nothing is
// allocated, freed or called under it.
#pragma once

#include <atomic>
#include <cstdint>

#include "simbus/message_block.h"
#include "simbus/os/os_seam.h"

namespace simbus {

class BlockQueue {
 public:
  BlockQueue();
  ~BlockQueue();
  BlockQueue(const BlockQueue&) = delete;
  BlockQueue& operator=(const BlockQueue&) = delete;

  // Queues `filled` (left empty); when `spares` is given and empty it
  // receives the spare blocks, for the producer's next reads.
  void Publish(BlockList& filled, BlockList* spares);
  // One spare block of at least that capacity, or null.
  [[nodiscard]] MessageBlock* TakeSpare(std::uint32_t capacity);
  // Keeps `consumed` (left empty) as spares and answers every queued block.
  [[nodiscard]] BlockList Exchange(BlockList& consumed);
  // Keeps `consumed` (left empty) as spares; takes the lock only when there
  // is something to keep.
  void GiveBack(BlockList& consumed);
  // Every queued block, for a close; the spares stay.
  [[nodiscard]] BlockList TakeQueued();
  bool Empty();
  const os::CriticalSection* LockObject() const { return &lock_; }

  // Spares beyond these are freed: a burst must not keep its peak for ever.
  // Two of the largest blocks a busy link fills must fit, so that they go
  // round between its reads and its dispatch.
  static constexpr std::uint64_t kMaxSpareBytes = 512 * 1024;
  static constexpr std::uint32_t kMaxSpareBlocks = 32;

 private:
  // Moves `consumed` to the spares, beyond their bound to `excess`; under lock_.
  void KeepAsSparesLocked(BlockList& consumed, BlockList& excess);

  os::CriticalSection lock_{};
  // Whether queued_ holds anything, readable without the lock: a dispatch
  // that finds nothing to do and nothing to hand back never takes it.
  std::atomic<bool> hasQueued_{false};
  BlockList queued_;  // under lock_
  BlockList spare_;   // under lock_
};

}  // namespace simbus
