// Received records inside blocks: each entry is a 16-byte header followed by
// the record's bytes (or, for a record of the in-process host, a pointer to
// the host's buffer), and starts on a 16-byte boundary of its block, so
// every record handed to the application is aligned as the heap aligns.
// RecordWriter appends entries on one producer's side.
#pragma once

#include <cstdint>

#include "simbus/message_block.h"
#include "simbus/receive_framing.h"

namespace simbus {

struct RecordEntry {
  std::uint32_t Length;
  std::uint32_t HostOwned;  // 1: Data is the host's buffer
  std::uint8_t* Data;       // null for an empty record
};
inline constexpr std::uint32_t kEntryHeaderSize = 16;
static_assert(sizeof(RecordEntry) <= kEntryHeaderSize);

// A host entry is followed by the connection serial it was delivered under,
// which is what the host's buffer goes back with, however late.
struct HostEntryTail {
  std::uint32_t Serial;
};
inline constexpr std::uint32_t kHostEntrySize = kEntryHeaderSize + 16;

inline std::uint32_t HostSerialOf(const RecordEntry& entry) {
  return reinterpret_cast<const HostEntryTail*>(reinterpret_cast<const std::uint8_t*>(&entry) + kEntryHeaderSize)
      ->Serial;
}

// The smallest block records go into; every block on the receive side has
// at least this capacity, so spares always fit a new read's first entries.
inline constexpr std::uint32_t kMinRecordBlock = 2048;

constexpr std::uint32_t EntrySize(std::uint32_t copiedBytes) {
  return kEntryHeaderSize + ((copiedBytes + 15u) & ~15u);
}

// Fills a host entry at `entry`, which has kHostEntrySize bytes.
void WriteHostEntry(RecordEntry& entry, std::uint8_t* buffer, std::uint32_t length, std::uint32_t serial);

// The entry at the block's reading position, which moves past it; null at
// the end of the block.
RecordEntry* NextEntry(MessageBlock& block);

class RecordWriter final : public RecordSink {
 public:
  RecordWriter() = default;
  RecordWriter(const RecordWriter&) = delete;
  RecordWriter& operator=(const RecordWriter&) = delete;
  ~RecordWriter() { FreeAll(); }

  // Copies the record into the current block; false without memory.
  bool Take(const std::uint8_t* record, std::uint32_t length) override;
  // An entry that refers to a buffer of the host, delivered under that
  // connection serial; false without memory.
  bool TakeHost(std::uint8_t* buffer, std::uint32_t length, std::uint32_t serial);
  // About how many bytes of records the next entries bring, to size blocks.
  void Expect(std::uint32_t bytes) override { expected_ = bytes; }

  // Records written since the last TakeFilled.
  std::uint32_t Records() const { return records_; }
  // The blocks written since the last call, the current one included.
  [[nodiscard]] BlockList TakeFilled();
  BlockList& Spares() { return spares_; }
  void FreeAll();

 private:
  RecordEntry* Reserve(std::uint32_t size);

  MessageBlock* current_ = nullptr;
  BlockList filled_;
  BlockList spares_;
  std::uint32_t records_ = 0;
  std::uint32_t expected_ = 0;
};

}  // namespace simbus
