#include "simbus/received_records.h"

#include <algorithm>
#include <cstring>

namespace simbus {

namespace {
constexpr std::uint32_t kMaxRecordBlock = 256 * 1024;
}  // namespace

RecordEntry* NextEntry(MessageBlock& block) {
  if (block.Position >= block.Length) return nullptr;
  auto* entry = reinterpret_cast<RecordEntry*>(block.Bytes() + block.Position);
  block.Position += entry->HostOwned ? kHostEntrySize : EntrySize(entry->Length);
  return entry;
}

RecordEntry* RecordWriter::Reserve(std::uint32_t size) {
  if (!current_ || current_->Room() < size) {
    if (current_) {
      filled_.PushBack(current_);
      current_ = nullptr;
    }
    // Entries take up to twice a small record's bytes; a block is sized for
    // what the read brought, so one read fills one block or two.
    const std::uint32_t wanted =
        std::max({size, kMinRecordBlock, std::min(kMaxRecordBlock, expected_ * 2u + kMinRecordBlock)});
    current_ = spares_.TakeFitting(std::max(size, kMinRecordBlock));
    if (!current_) current_ = NewBlock(wanted);
    if (!current_) return nullptr;
  }
  auto* entry = reinterpret_cast<RecordEntry*>(current_->Bytes() + current_->Length);
  current_->Length += size;
  ++current_->Records;
  ++records_;
  return entry;
}

bool RecordWriter::Take(const std::uint8_t* record, std::uint32_t length) {
  RecordEntry* entry = Reserve(EntrySize(length));
  if (!entry) return false;
  entry->Length = length;
  entry->HostOwned = 0;
  entry->Data = length ? reinterpret_cast<std::uint8_t*>(entry) + kEntryHeaderSize : nullptr;
  if (length) std::memcpy(entry->Data, record, length);
  return true;
}

bool RecordWriter::TakeHost(std::uint8_t* buffer, std::uint32_t length, std::uint32_t serial) {
  RecordEntry* entry = Reserve(kHostEntrySize);
  if (!entry) return false;
  WriteHostEntry(*entry, buffer, length, serial);
  return true;
}

void WriteHostEntry(RecordEntry& entry, std::uint8_t* buffer, std::uint32_t length, std::uint32_t serial) {
  entry.Length = length;
  entry.HostOwned = 1;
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
