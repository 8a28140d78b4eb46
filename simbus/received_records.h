// Received records inside blocks: each entry is a 16-byte header followed by
// the record's bytes (or, for a record of the in-process host, a pointer to
// the host's buffer, or, for a run, a count and then records back to back),
// and starts on a 16-byte boundary of its block. A record copied alone is
// thus aligned as the heap aligns; a record of a run is where the stream put
// it, and dispatch moves it to an aligned place of its own when it is not.
// RecordWriter appends entries on one producer's side.
#pragma once

#include <cstdint>

#include "simbus/message_block.h"
#include "simbus/receive_framing.h"

namespace simbus {

enum EntryKind : std::uint32_t {
  kEntryCopied = 0,  // Data: the record's bytes, after the header
  kEntryHost = 1,    // Data: the host's buffer
  kEntryRun = 2,     // Data: Length bytes of whole records, after RunTail
};

struct RecordEntry {
  std::uint32_t Length;
  std::uint32_t Kind;   // EntryKind
  std::uint8_t* Data;   // null for an empty record
};
inline constexpr std::uint32_t kEntryHeaderSize = 16;
static_assert(sizeof(RecordEntry) <= kEntryHeaderSize);

// A host entry is followed by the connection serial it was delivered under,
// which is what the host's buffer goes back with, however late.
struct HostEntryTail {
  std::uint32_t Serial;
};
inline constexpr std::uint32_t kHostEntrySize = kEntryHeaderSize + 16;

// A run entry is followed by the number of records it holds.
struct RunTail {
  std::uint32_t Records;
};
inline constexpr std::uint32_t kRunHeaderSize = kEntryHeaderSize + 16;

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
constexpr std::uint32_t RunEntrySize(std::uint32_t runBytes) {
  return kRunHeaderSize + ((runBytes + 15u) & ~15u);
}

// Fills a host entry at `entry`, which has kHostEntrySize bytes.
void WriteHostEntry(RecordEntry& entry, std::uint8_t* buffer, std::uint32_t length, std::uint32_t serial);

// The entry at the block's reading position, which moves past it (past the
// whole of a run, however far it was read); null at the end of the block.
RecordEntry* NextEntry(MessageBlock& block);

// One record as dispatch hands it out.
struct ReceivedRecord {
  std::uint8_t* Data;    // null for an empty record
  std::uint32_t Length;
  bool HostOwned;
  std::uint32_t Serial;  // the host buffer's connection serial
};
inline std::uint32_t SizeOf(const RecordEntry& entry) {
  switch (entry.Kind) {
    case kEntryHost:
      return kHostEntrySize;
    case kEntryRun:
      return RunEntrySize(entry.Length);
    default:
      return EntrySize(entry.Length);
  }
}

// The record at the block's reading position, which moves past it (inside a
// run, by one record); false at the end of the block. Inline: dispatch calls
// it once per record.
inline bool NextRecord(MessageBlock& block, ReceivedRecord& record) {
  if (block.Position >= block.Length) return false;
  auto* entry = reinterpret_cast<RecordEntry*>(block.Bytes() + block.Position);
  if (entry->Kind != kEntryRun) {
    record = {entry->Data, entry->Length, entry->Kind == kEntryHost,
              entry->Kind == kEntryHost ? HostSerialOf(*entry) : 0};
    block.Position += SizeOf(*entry);
    return true;
  }
  std::uint8_t* at = entry->Data + block.RunOffset;
  const std::uint32_t length = ReadRecordLength(at);
  record = {at, length, false, 0};
  block.RunOffset += length;
  if (block.RunOffset >= entry->Length) {
    block.Position += RunEntrySize(entry->Length);
    block.RunOffset = 0;
  }
  return true;
}


class RecordWriter final : public RecordSink {
 public:
  RecordWriter() = default;
  RecordWriter(const RecordWriter&) = delete;
  RecordWriter& operator=(const RecordWriter&) = delete;
  ~RecordWriter() { FreeAll(); }

  // Copies the record into the current block; false without memory.
  bool Take(const std::uint8_t* record, std::uint32_t length) override;
  // The records in one run entry.
  bool TakeRun(const std::uint8_t* bytes, std::uint32_t length, std::uint32_t records) override;
  // An entry that refers to a buffer of the host, delivered under that
  // connection serial; false without memory.
  bool TakeHost(std::uint8_t* buffer, std::uint32_t length, std::uint32_t serial);
  // About how many bytes of records the next entries bring, to size blocks.
  void Expect(std::uint32_t bytes) override { expected_ = bytes; }
  // A place for a read of `bytes` in the current block, after room for a
  // run's entry (a spare or a new block when it has no room); null without
  // memory. The block stays the current one.
  std::uint8_t* Landing(std::uint32_t bytes) override;
  // The run entry for the records at the last Landing.
  void TakeLanded(std::uint32_t length, std::uint32_t records) override;

  // Records written since the last TakeFilled.
  std::uint32_t Records() const { return records_; }
  // The blocks written since the last call, the current one included.
  [[nodiscard]] BlockList TakeFilled();
  BlockList& Spares() { return spares_; }
  void FreeAll();

 private:
  // A current block with room for `size` bytes; false without memory.
  bool NextBlock(std::uint32_t size);
  // The same from the spares alone; false, the block in hand kept, when
  // none has room.
  bool NextSpare(std::uint32_t size);
  // The size of a new block that is to hold `size` bytes of entries.
  std::uint32_t BlockSizeFor(std::uint32_t size) const;
  // A spare of at least `size` bytes, else a new block (the spares, all
  // smaller, then freed); null without memory.
  MessageBlock* BlockHolding(std::uint32_t size);
  // `block` becomes the current one; the one before, if any, is filled.
  void StartBlock(MessageBlock* block);
  RecordEntry* Reserve(std::uint32_t size, std::uint32_t records);

  MessageBlock* current_ = nullptr;
  BlockList filled_;
  BlockList spares_;
  std::uint32_t records_ = 0;
  std::uint32_t expected_ = 0;
};

}  // namespace simbus
