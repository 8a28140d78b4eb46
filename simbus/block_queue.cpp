/*
 * Moves message blocks in a circle: Publish queues filled ones, Exchange takes them for dispatch,
 * and consumed ones return as spares for later reads. One lock guards both lists, while hasQueued_
 * lets an idle Exchange skip it. Blocks beyond the spare bounds are collected under the lock and
 * freed after it is released.
 */
#include "simbus/block_queue.h"

#include "simbus/section_guard.h"

namespace simbus {

namespace {

constexpr std::uint32_t kQueueSpinCount = 100;

}  // namespace

BlockQueue::BlockQueue() { os::InitializeCriticalSectionAndSpinCount(&lock_, kQueueSpinCount); }

BlockQueue::~BlockQueue() {
  // The owner has taken the queued blocks (and given back host buffers).
  queued_.FreeAll();
  spare_.FreeAll();
  os::DeleteCriticalSection(&lock_);
}

void BlockQueue::Publish(BlockList& filled, BlockList* spares) {
  SectionGuard guard(&lock_);
  queued_.Append(filled);
  hasQueued_.store(!queued_.Empty(), std::memory_order_release);
  if (spares && spares->Empty()) spares->Append(spare_);
}

MessageBlock* BlockQueue::TakeSpare(std::uint32_t capacity) {
  SectionGuard guard(&lock_);
  return spare_.TakeFitting(capacity);
}

void BlockQueue::KeepAsSparesLocked(BlockList& consumed, BlockList& excess) {
  while (MessageBlock* block = consumed.PopFront()) {
    block->Rewind();
    // Both bounds must hold for each block by itself: with 500 KiB kept, a 20 KiB block goes to
    // the excess, yet an 8 KiB one after it still fits.
    if (spare_.CapacityBytes() + block->Capacity <= kMaxSpareBytes && spare_.Count() < kMaxSpareBlocks)
      spare_.PushBack(block);
    else
      excess.PushBack(block);
  }
}

void BlockQueue::GiveBack(BlockList& consumed) {
  if (consumed.Empty()) return;
  BlockList excess;
  {
    SectionGuard guard(&lock_);
    KeepAsSparesLocked(consumed, excess);
  }
  excess.FreeAll();
}

BlockList BlockQueue::Exchange(BlockList& consumed) {
  BlockList excess;
  BlockList taken;
  // A Publish racing with this unlocked look may be missed; its blocks stay queued and the flag
  // stays set for the next Exchange.
  if (consumed.Empty() && !hasQueued_.load(std::memory_order_acquire)) return taken;
  {
    SectionGuard guard(&lock_);
    KeepAsSparesLocked(consumed, excess);
    taken.Append(queued_);
    // Relaxed is enough, since the flag is only written under the lock and the blocks themselves
    // are read under it.
    hasQueued_.store(false, std::memory_order_relaxed);
  }
  excess.FreeAll();
  return taken;
}

BlockList BlockQueue::TakeQueued() {
  BlockList taken;
  SectionGuard guard(&lock_);
  taken.Append(queued_);
  hasQueued_.store(false, std::memory_order_relaxed);
  return taken;
}

bool BlockQueue::Empty() {
  SectionGuard guard(&lock_);
  return queued_.Empty();
}

}  // namespace simbus
