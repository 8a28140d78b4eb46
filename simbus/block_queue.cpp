#include "simbus/block_queue.h"

#include "simbus/allocation.h"

namespace simbus {

namespace {
constexpr std::uint32_t kQueueSpinCount = 100;
}

void BlockQueue::CreateLock() { os::InitializeCriticalSectionAndSpinCount(&Lock_, kQueueSpinCount); }

void BlockQueue::DeleteLock() { os::DeleteCriticalSection(&Lock_); }

void BlockQueue::Link(BlockNode* node) {
  if (Tail)
    Tail->Next = node;
  else
    Head = node;
  Tail = node;
  ++Count;
}

BlockNode* BlockQueue::Unlink() {
  if (Count == 0) return nullptr;
  BlockNode* node = Head;
  Head = node->Next;
  if (!Head) Tail = nullptr;
  --Count;
  return node;
}

namespace {

BlockNode* MakeNode(const BlockSlot& slot) {
  BlockNode* node = New<BlockNode>();
  if (!node) return nullptr;
  slot.Block->AddRef();
  node->Block = slot.Block;
  node->Next = nullptr;
  return node;
}

// The node's reference moves into the slot, which first lets go of its own.
void TakeNode(BlockNode* node, BlockSlot& slot) {
  ReleaseBlock(slot);
  slot.Block = node->Block;
  Delete(node);
}

}  // namespace

bool BlockQueue::Push(const BlockSlot& slot) {
  BlockNode* node = MakeNode(slot);
  if (!node) return false;
  Link(node);
  return true;
}

bool BlockQueue::PushLocked(const BlockSlot& slot) {
  // The node is made before the lock is taken: only the link happens under it.
  BlockNode* node = MakeNode(slot);
  if (!node) return false;
  Lock();
  Link(node);
  Unlock();
  return true;
}

bool BlockQueue::Pop(BlockSlot& slot) {
  BlockNode* node = Unlink();
  if (!node) return false;
  TakeNode(node, slot);
  return true;
}

bool BlockQueue::PopLocked(BlockSlot& slot) {
  Lock();
  BlockNode* node = Unlink();
  Unlock();
  if (!node) return false;
  TakeNode(node, slot);
  return true;
}

void BlockQueue::Clear() {
  while (Head) {
    BlockNode* node = Head;
    Head = node->Next;
    node->Block->Drop();
    Delete(node);
  }
  Tail = nullptr;
  Count = 0;
}

void BlockQueue::ClearLocked() {
  // Unlink under the lock, drop the references after it.
  Lock();
  BlockNode* list = Head;
  Head = Tail = nullptr;
  Count = 0;
  Unlock();
  while (list) {
    BlockNode* node = list;
    list = node->Next;
    node->Block->Drop();
    Delete(node);
  }
}

}  // namespace simbus
