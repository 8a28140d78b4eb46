#include "simbus/receive_framing.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "simbus/allocation.h"

namespace simbus {

namespace {

std::uint32_t ReadLength(const std::uint8_t* at) {
  // Records are little-endian; so is every target of this client.
  std::uint32_t n;
  std::memcpy(&n, at, sizeof n);
  return n;
}

}  // namespace

CloseCause CloseCauseOf(FramingResult result) {
  switch (result) {
    case FramingResult::TooLarge:
      return {CloseReason::RecordTooLarge, kStatusEAbort};
    case FramingResult::BadLength:
      return {CloseReason::BadRecordLength, kStatusEAbort};
    case FramingResult::NoMemory:
      return {CloseReason::OutOfMemory, kStatusEOutOfMemory};
    case FramingResult::NeedMore:
      break;
  }
  return {CloseReason::Orderly, 0};
}

bool ReceiveFraming::AllocateBuffer(std::uint32_t maxReceiveSize) {
  FreeBuffer();
  buffer_ = static_cast<std::uint8_t*>(Allocate(kReceiveBufferInitial));
  if (!buffer_) return false;
  capacity_ = kReceiveBufferInitial;
  read_ = write_ = 0;
  inZeroRun_ = false;
  maxReceiveSize_ = maxReceiveSize;
  growthLimit_ = std::min(std::max(kReceiveBufferBusy, maxReceiveSize), kReceiveBufferLimit);
  return true;
}

void ReceiveFraming::FreeBuffer() {
  Free(buffer_);
  buffer_ = nullptr;
  capacity_ = read_ = write_ = 0;
}

bool ReceiveFraming::Grow(std::uint32_t capacity) {
  auto* bigger = static_cast<std::uint8_t*>(Allocate(capacity));
  if (!bigger) return false;
  const std::uint32_t left = write_ - read_;
  if (left) std::memcpy(bigger, buffer_ + read_, left);
  Free(buffer_);
  buffer_ = bigger;
  capacity_ = capacity;
  read_ = 0;
  write_ = left;
  return true;
}

FramingResult ReceiveFraming::Consume(std::uint32_t bytes, RecordSink& sink) {
  const bool filled = bytes == FreeLength();
  write_ += std::min(bytes, FreeLength());
  sink.Expect(write_ - read_);

  if (inZeroRun_) {
    while (read_ < write_ && buffer_[read_] == 0) ++read_;
    inZeroRun_ = read_ == write_;
  }
  for (;;) {
    const std::uint32_t available = write_ - read_;
    if (available < 4) break;
    const std::uint32_t n = ReadLength(buffer_ + read_);
    // A record longer than can be accepted would never become whole: refuse
    // it as soon as its length is in.
    if (n > maxReceiveSize_ || n > kReceiveBufferLimit) return FramingResult::TooLarge;
    if (n < 4) {
      if (n != 0) return FramingResult::BadLength;
      // A run of zero bytes, up to the first byte that is not zero.
      ++read_;
      while (read_ < write_ && buffer_[read_] == 0) ++read_;
      inZeroRun_ = read_ == write_;
      if (!sink.Take(nullptr, 0)) return FramingResult::NoMemory;
      continue;
    }
    if (available < n) break;
    if (!sink.Take(buffer_ + read_, n)) return FramingResult::NoMemory;
    read_ += n;
  }

  // The unfinished rest (at most the start of one record) moves to the
  // front, so that every read gets all the free space.
  const std::uint32_t left = write_ - read_;
  if (left == 0) {
    read_ = write_ = 0;
  } else if (read_ > 0) {
    std::memmove(buffer_, buffer_ + read_, left);
    read_ = 0;
    write_ = left;
  }

  std::uint32_t wanted = capacity_;
  if (filled) wanted = std::max(wanted, std::min(capacity_ * 2, growthLimit_));
  if (left >= 4) {
    const std::uint32_t n = ReadLength(buffer_);
    if (n > capacity_) wanted = std::max(wanted, std::min(std::bit_ceil(n), kReceiveBufferLimit));
  }
  // Without memory a larger buffer is only missed while there is room.
  if (wanted > capacity_ && !Grow(wanted) && FreeLength() == 0) return FramingResult::NoMemory;
  return FramingResult::NeedMore;
}

}  // namespace simbus
