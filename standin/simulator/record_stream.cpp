/*
 * Collects stream bytes in one buffer and cuts whole records off its front by moving a read
 * offset, so Next() is called repeatedly after each Append() until it yields nothing. A bad length
 * stops both for good.
 */
#include "record_stream.h"

#include <cstring>

namespace simstandin {

std::uint32_t ReadWord(const std::uint8_t* record, std::size_t offset) {
  const std::uint8_t* p = record + offset;
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

void RecordStream::Append(const std::uint8_t* data, std::size_t size) {
  if (bad_ || size == 0) return;
  // Drop what has been cut before growing, so the buffer stays the size of
  // one unfinished record.
  if (read_ > 0 && read_ == buffer_.size()) {
    buffer_.clear();
    read_ = 0;
  } else if (read_ > 4096) {
    // Erasing only past 4096 cut bytes saves shifting the remainder for each small record.
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(read_));
    read_ = 0;
  }
  buffer_.insert(buffer_.end(), data, data + size);
}

std::optional<std::vector<std::uint8_t>> RecordStream::Next() {
  if (bad_ || Pending() < 4) return std::nullopt;
  const std::uint32_t length = ReadWord(buffer_.data(), read_);
  // The length counts its own 4 bytes, so 4 is a record without a body and 3 is bad.
  if (length < 4 || length > max_record_) {
    bad_ = true;
    return std::nullopt;
  }
  if (Pending() < length) return std::nullopt;
  const auto first = buffer_.begin() + static_cast<std::ptrdiff_t>(read_);
  std::vector<std::uint8_t> record(first, first + length);
  read_ += length;
  return record;
}

}  // namespace simstandin
