// MessageBlock: a reference-counted heap byte array with its length, the unit
// in which records travel between framing, queues, dispatch and the writer.
// A BlockSlot holds one counted reference or nothing.
#pragma once

#include <atomic>
#include <cstdint>

namespace simbus {

class MessageBlock {
 public:
  MessageBlock(std::uint8_t* data, std::uint32_t length, std::uint32_t hostOwned)
      : Data(data), Length(length), HostOwned(hostOwned) {}
  // Frees Data unless a consumer took it (set it to null) first. A host-owned
  // block must have had its Data handed back and cleared by its consumer.
  virtual ~MessageBlock();

  void AddRef() { RefCount.fetch_add(1, std::memory_order_relaxed); }
  // Drops one reference; destroys the block with the last.
  void Drop();

  std::atomic<std::int32_t> RefCount{1};
  std::uint8_t* Data;
  std::uint32_t Length;
  std::uint32_t HostOwned;
};

// A variable holding one counted reference to a block, or nothing.
struct BlockSlot {
  MessageBlock* Block = nullptr;
  explicit operator bool() const { return Block != nullptr; }
  MessageBlock* operator->() const { return Block; }
};

// Makes a block of one reference over the given bytes into the (empty) slot.
// Without memory the slot stays empty and the caller keeps the bytes.
BlockSlot& MakeBlock(BlockSlot& slot, std::uint8_t* data, std::uint32_t length,
                     std::uint32_t hostOwned);
// Drops the slot's reference, if any; the slot is empty afterwards.
void ReleaseBlock(BlockSlot& slot);

}  // namespace simbus
