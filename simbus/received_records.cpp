#include "simbus/received_records.h"

#include <algorithm>
#include <cstring>

namespace simbus {

namespace {
constexpr std::uint32_t kMaxRecordBlock = 256 * 1024;

// The header of a run entry of `records` records in `length` bytes, which
// follow it.
void WriteRunEntry(RecordEntry& entry, std::uint32_t length, std::uint32_t records) {
  entry.Length = length;
  entry.Kind = kEntryRun;
  entry.Data = reinterpret_cast<std::uint8_t*>(&entry) + kRunHeaderSize;
  reinterpret_cast<RunTail*>(reinterpret_cast<std::uint8_t*>(&entry) + kEntryHeaderSize)->Records = records;
}
}  // namespace

RecordEntry* NextEntry(MessageBlock& block) {
  if (block.Position >= block.Length) return nullptr;
  auto* entry = reinterpret_cast<RecordEntry*>(block.Bytes() + block.Position);
  block.Position += SizeOf(*entry);
  block.RunOffset = 0;
  return entry;
}

// Small records go as runs and larger ones take 16 bytes of entry each, so
// a block sized a little above what the read brought holds it; it stays
// below the size at which heaps map every block afresh.
std::uint32_t RecordWriter::BlockSizeFor(std::uint32_t size) const {
  return std::max({size, kMinRecordBlock, std::min(kMaxRecordBlock, expected_ + expected_ / 16 + kMinRecordBlock)});
}

MessageBlock* RecordWriter::BlockHolding(std::uint32_t size) {
  if (MessageBlock* spare = spares_.TakeFitting(size)) return spare;
  MessageBlock* fresh = NewBlock(BlockSizeFor(size));
  // The spares are all smaller: they were made while the link's buffer
  // grew, and would only be cut into (or, for a landing, never fit).
  if (fresh) spares_.FreeAll();
  return fresh;
}

void RecordWriter::StartBlock(MessageBlock* block) {
  if (current_) filled_.PushBack(current_);
  current_ = block;
}

bool RecordWriter::NextSpare(std::uint32_t size) {
  MessageBlock* next = spares_.TakeFitting(std::max(size, kMinRecordBlock));
  if (next) StartBlock(next);
  return next != nullptr;
}

bool RecordWriter::NextBlock(std::uint32_t size) {
  MessageBlock* next = spares_.TakeFitting(std::max(size, kMinRecordBlock));
  if (!next) next = NewBlock(BlockSizeFor(size));
  // Without memory the block in hand is done all the same: what was
  // written to it goes out with the blocks filled before.
  StartBlock(next);
  return current_ != nullptr;
}

RecordEntry* RecordWriter::Reserve(std::uint32_t size, std::uint32_t records) {
  if ((!current_ || current_->Room() < size) && !NextBlock(size)) return nullptr;
  auto* entry = reinterpret_cast<RecordEntry*>(current_->Bytes() + current_->Length);
  current_->Length += size;
  current_->Records += records;
  records_ += records;
  return entry;
}

bool RecordWriter::Take(const std::uint8_t* record, std::uint32_t length) {
  RecordEntry* entry = Reserve(EntrySize(length), 1);
  if (!entry) return false;
  entry->Length = length;
  entry->Kind = kEntryCopied;
  entry->Data = length ? reinterpret_cast<std::uint8_t*>(entry) + kEntryHeaderSize : nullptr;
  if (length) std::memcpy(entry->Data, record, length);
  return true;
}

bool RecordWriter::TakeRun(const std::uint8_t* bytes, std::uint32_t length, std::uint32_t records) {
  // A run that does not fit the block's room goes whole into a block that
  // holds it (a spare, or a new one up to the largest block), leaving the
  // room unused: finding where to cut it would walk its lengths a second
  // time, on every read of a busy link. Without memory for that block the
  // run fills the room with as many whole records as fit and goes on in the
  // spares, as single entries would, so that the records that fitted are
  // kept.
  bool mayAllocate = true;
  const std::uint32_t size = RunEntrySize(length);
  if ((!current_ || size > current_->Room()) && size <= kMaxRecordBlock) {
    MessageBlock* whole = BlockHolding(size);
    mayAllocate = whole != nullptr;
    if (whole) StartBlock(whole);
  }
  while (records > 0) {
    const std::uint32_t room = current_ ? current_->Room() : 0;
    std::uint32_t take = length;
    std::uint32_t count = records;
    if (RunEntrySize(length) > room) {
      take = count = 0;
      while (count < records) {
        const std::uint32_t n = ReadRecordLength(bytes + take);
        if (RunEntrySize(take + n) > room) break;
        take += n;
        ++count;
      }
      if (count == 0) {
        const std::uint32_t first = RunEntrySize(ReadRecordLength(bytes));
        if (mayAllocate ? !NextBlock(first) : !NextSpare(first)) return false;
        continue;
      }
    }
    RecordEntry* entry = Reserve(RunEntrySize(take), count);
    WriteRunEntry(*entry, take, count);
    std::memcpy(entry->Data, bytes, take);
    bytes += take;
    length -= take;
    records -= count;
  }
  return true;
}

std::uint8_t* RecordWriter::Landing(std::uint32_t bytes) {
  const std::uint32_t size = RunEntrySize(bytes);
  if (!current_ || current_->Room() < size) {
    MessageBlock* next = BlockHolding(size);
    if (!next) return nullptr;
    // An empty block in hand (one that a read landed in and left nothing
    // in) goes back to the spares rather than out as filled.
    if (current_ && current_->Length == 0) {
      spares_.PushBack(current_);
      current_ = nullptr;
    }
    StartBlock(next);
  }
  return current_->Bytes() + current_->Length + kRunHeaderSize;
}

void RecordWriter::TakeLanded(std::uint32_t length, std::uint32_t records) {
  // Landing left room for the run's entry and every byte the read brought,
  // so the entry is where Landing said and its records follow it.
  WriteRunEntry(*Reserve(RunEntrySize(length), records), length, records);
}

bool RecordWriter::TakeHost(std::uint8_t* buffer, std::uint32_t length, std::uint32_t serial) {
  RecordEntry* entry = Reserve(kHostEntrySize, 1);
  if (!entry) return false;
  WriteHostEntry(*entry, buffer, length, serial);
  return true;
}

void WriteHostEntry(RecordEntry& entry, std::uint8_t* buffer, std::uint32_t length, std::uint32_t serial) {
  entry.Length = length;
  entry.Kind = kEntryHost;
  entry.Data = buffer;
  reinterpret_cast<HostEntryTail*>(reinterpret_cast<std::uint8_t*>(&entry) + kEntryHeaderSize)->Serial = serial;
}

BlockList RecordWriter::TakeFilled() {
  if (current_ && current_->Length != 0) {
    filled_.PushBack(current_);
    current_ = nullptr;
  }
  records_ = 0;
  return std::move(filled_);
}

void RecordWriter::FreeAll() {
  FreeBlock(current_);
  current_ = nullptr;
  filled_.FreeAll();
  spares_.FreeAll();
  records_ = 0;
}

}  // namespace simbus
