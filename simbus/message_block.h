// MessageBlock: one heap block of bytes with its length, the unit in which
// bytes travel between the framing, the receive queue, dispatch and the
// writer. A block has one owner at a time and lives on intrusive lists, so
// moving it costs no allocation; consumed blocks are recycled, so the steady
// state allocates nothing. BlockPtr is an owning slot that frees its block.
#pragma once

#include <cstdint>
#include <utility>

namespace simbus {

// How a block waiting to be written holds its flushes: one flush, written
// as one write; flushes joined into one stream of bytes (a socket's
// backlog); or flushes each after its 16-bit length, written one by one (a
// message-mode pipe's backlog, where every flush stays a message).
enum class SendLayout : std::uint32_t { OneWrite = 0, Joined = 1, Framed = 2 };
inline constexpr std::uint32_t kFrameLengthSize = 2;

struct MessageBlock {
  MessageBlock* Next = nullptr;
  std::uint32_t Capacity = 0;  // bytes at Bytes()
  std::uint32_t Length = 0;    // bytes written
  std::uint32_t Position = 0;  // bytes consumed by the reader
  // Received records written into it, so that dispatch can number the
  // records it takes without reading them first.
  std::uint32_t Records = 0;
  SendLayout Layout = SendLayout::OneWrite;  // the send side's only
  // Inside a run of records (received_records.h), how far the reader is
  // into the run at Position.
  std::uint32_t RunOffset = 0;

  inline std::uint8_t* Bytes();
  inline const std::uint8_t* Bytes() const;
  std::uint32_t Room() const { return Capacity - Length; }
  void Rewind() {
    Length = Position = Records = RunOffset = 0;
    Layout = SendLayout::OneWrite;
  }
};

// The bytes start this far into the allocation, so they are aligned as the
// heap aligns its allocations: 16 bytes on x64, 8 on x86.
inline constexpr std::uint32_t kBlockHeaderSize = 32;
inline constexpr std::uintptr_t kHeapAlignment = 2 * sizeof(void*);
static_assert(kBlockHeaderSize % 16 == 0);
static_assert(sizeof(MessageBlock) <= kBlockHeaderSize);

inline std::uint8_t* MessageBlock::Bytes() { return reinterpret_cast<std::uint8_t*>(this) + kBlockHeaderSize; }
inline const std::uint8_t* MessageBlock::Bytes() const {
  return reinterpret_cast<const std::uint8_t*>(this) + kBlockHeaderSize;
}

// A block of that capacity, empty; null without memory.
[[nodiscard]] MessageBlock* NewBlock(std::uint32_t capacity);
void FreeBlock(MessageBlock* block);

// The owner of one block, or of none.
class BlockPtr {
 public:
  BlockPtr() = default;
  explicit BlockPtr(MessageBlock* block) : block_(block) {}
  BlockPtr(BlockPtr&& other) noexcept : block_(other.release()) {}
  BlockPtr& operator=(BlockPtr&& other) noexcept {
    reset(other.release());
    return *this;
  }
  BlockPtr(const BlockPtr&) = delete;
  BlockPtr& operator=(const BlockPtr&) = delete;
  ~BlockPtr() { reset(); }

  MessageBlock* get() const { return block_; }
  MessageBlock* operator->() const { return block_; }
  explicit operator bool() const { return block_ != nullptr; }
  [[nodiscard]] MessageBlock* release() { return std::exchange(block_, nullptr); }
  void reset(MessageBlock* block = nullptr) { FreeBlock(std::exchange(block_, block)); }

 private:
  MessageBlock* block_ = nullptr;
};

// A first-in, first-out list of blocks it owns. No lock: whoever holds the
// list guards it. A list must be emptied (FreeAll, or its blocks moved on)
// before it goes, because received blocks may refer to buffers of the host
// that have to be given back first.
class BlockList {
 public:
  BlockList() = default;
  BlockList(BlockList&& other) noexcept { *this = std::move(other); }
  BlockList& operator=(BlockList&& other) noexcept;
  BlockList(const BlockList&) = delete;
  BlockList& operator=(const BlockList&) = delete;
  ~BlockList();

  bool Empty() const { return head_ == nullptr; }
  std::uint32_t Count() const { return count_; }
  std::uint64_t CapacityBytes() const { return capacityBytes_; }
  MessageBlock* Front() const { return head_; }
  MessageBlock* Back() const { return tail_; }
  void PushBack(MessageBlock* block);
  [[nodiscard]] MessageBlock* PopFront();
  // Moves every block of `other` to the end of this list.
  void Append(BlockList& other);
  // The first block of at least that capacity, taken out; null when none.
  [[nodiscard]] MessageBlock* TakeFitting(std::uint32_t capacity);
  void FreeAll();

 private:
  MessageBlock* head_ = nullptr;
  MessageBlock* tail_ = nullptr;
  std::uint32_t count_ = 0;
  std::uint64_t capacityBytes_ = 0;
};

}  // namespace simbus
