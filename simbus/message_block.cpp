#include "simbus/message_block.h"

#include "simbus/allocation.h"

namespace simbus {

MessageBlock::~MessageBlock() { Free(Data); }

void MessageBlock::Drop() {
  if (RefCount.fetch_sub(1, std::memory_order_acq_rel) == 1) Delete(this);
}

BlockSlot& MakeBlock(BlockSlot& slot, std::uint8_t* data, std::uint32_t length,
                     std::uint32_t hostOwned) {
  slot.Block = New<MessageBlock>(data, length, hostOwned);
  return slot;
}

void ReleaseBlock(BlockSlot& slot) {
  if (slot.Block) {
    MessageBlock* block = slot.Block;
    slot.Block = nullptr;
    block->Drop();
  }
}

}  // namespace simbus
