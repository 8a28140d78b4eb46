/*
 * Carves each block out of one allocation, header first and bytes behind it, and links blocks into
 * lists through their own Next. The list operations change head, tail, count and capacity sum
 * together, and an empty list has both ends null. Capacity must stay unchanged while a block is
 * listed, because removal subtracts what insertion added.
 */
#include "simbus/message_block.h"

#include <cassert>
#include <new>

#include "simbus/allocation.h"

namespace simbus {

MessageBlock* NewBlock(std::uint32_t capacity) {
  void* memory = Allocate(std::size_t{kBlockHeaderSize} + capacity);
  if (!memory) return nullptr;
  // Construction sets only the header's defaults; the bytes behind it are not cleared here.
  auto* block = ::new (memory) MessageBlock;
  block->Capacity = capacity;
  return block;
}

void FreeBlock(MessageBlock* block) { Free(block); }

BlockList& BlockList::operator=(BlockList&& other) noexcept {
  if (this != &other) {
    // Blocks still held here would be lost when head_ is overwritten.
    assert(Empty());
    head_ = std::exchange(other.head_, nullptr);
    tail_ = std::exchange(other.tail_, nullptr);
    count_ = std::exchange(other.count_, 0);
    capacityBytes_ = std::exchange(other.capacityBytes_, 0);
  }
  return *this;
}

BlockList::~BlockList() { assert(Empty() && "blocks dropped without being given back"); }

// Overwrites Next, so the block must not be on another list.
void BlockList::PushBack(MessageBlock* block) {
  block->Next = nullptr;
  if (tail_)
    tail_->Next = block;
  else
    head_ = block;
  tail_ = block;
  ++count_;
  capacityBytes_ += block->Capacity;
}

MessageBlock* BlockList::PopFront() {
  MessageBlock* block = head_;
  if (!block) return nullptr;
  head_ = block->Next;
  // A stale tail would make the next PushBack link onto a block already handed out.
  if (!head_) tail_ = nullptr;
  block->Next = nullptr;
  --count_;
  capacityBytes_ -= block->Capacity;
  return block;
}

void BlockList::Append(BlockList& other) {
  if (other.Empty()) return;
  if (tail_)
    tail_->Next = other.head_;
  else
    head_ = other.head_;
  tail_ = other.tail_;
  count_ += other.count_;
  capacityBytes_ += other.capacityBytes_;
  other.head_ = other.tail_ = nullptr;
  other.count_ = 0;
  other.capacityBytes_ = 0;
}

// First fit, not best: asked for 100 among capacities 64, 256, 128, it unlinks 256 and joins 64 to
// 128.
MessageBlock* BlockList::TakeFitting(std::uint32_t capacity) {
  MessageBlock* previous = nullptr;
  for (MessageBlock* block = head_; block; previous = block, block = block->Next) {
    if (block->Capacity < capacity) continue;
    if (previous)
      previous->Next = block->Next;
    else
      head_ = block->Next;
    if (tail_ == block) tail_ = previous;
    block->Next = nullptr;
    --count_;
    capacityBytes_ -= block->Capacity;
    return block;
  }
  return nullptr;
}

void BlockList::FreeAll() {
  while (MessageBlock* block = PopFront()) FreeBlock(block);
}

}  // namespace simbus
