#include "simbus/receive_framing.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "simbus/allocation.h"

namespace simbus {

namespace {

// Walks the whole records of 4 to `limit` bytes from `at` up to `end`: where
// the first one that is not such a record (or not whole) starts; `records`
// counts those walked. On a busy link of small records this walk is most of
// the reading thread's work, and each length is where the one before says:
// a walk one record at a time waits for every load in turn. Records of the
// length of the one before are the common case (a stream of one kind of
// record), so four more of that length are checked at once, their loads
// independent of one another, before a record is taken singly.
inline std::uint32_t WalkRun(const std::uint8_t* bytes, std::uint32_t at, std::uint32_t end, std::uint32_t limit,
                             std::uint32_t& records) {
  if (limit < 4) return at;
  while (end - at >= 4) {
    const std::uint32_t n = ReadRecordLength(bytes + at);
    if (n - 4 > limit - 4 || n > end - at) break;
    // Five records of n bytes from `at` are whole when 5n bytes are there.
    while ((end - at) / 5 >= n && ReadRecordLength(bytes + at + n) == n && ReadRecordLength(bytes + at + 2 * n) == n &&
           ReadRecordLength(bytes + at + 3 * n) == n && ReadRecordLength(bytes + at + 4 * n) == n) {
      at += 4 * n;
      records += 4;
    }
    at += n;
    ++records;
  }
  return at;
}

}  // namespace

bool RecordSink::TakeRun(const std::uint8_t* bytes, std::uint32_t length, std::uint32_t records) {
  for (std::uint32_t at = 0; records > 0 && at < length; --records) {
    const std::uint32_t n = ReadRecordLength(bytes + at);
    if (!Take(bytes + at, n)) return false;
    at += n;
  }
  return true;
}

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
  Discard();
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

ReceiveFraming::ReadTarget ReceiveFraming::PrepareRead(RecordSink& sink) {
  if (landing_) return {landing_ + carried_, landingFree_};
  const std::uint32_t left = write_ - read_;
  // What is buffered must be the start of a record that will go in a run:
  // a larger one grows the buffer and is cut from it.
  const bool small = left < 4 || (ReadRecordLength(buffer_ + read_) <= RunLimit() && RunLimit() >= 4);
  if (landNext_ && !inZeroRun_ && small && buffer_) {
    const std::uint32_t free = capacity_ - left;
    if (std::uint8_t* place = sink.Landing(left + free)) {
      if (left) std::memcpy(place, buffer_ + read_, left);
      read_ = write_ = 0;
      landing_ = place;
      carried_ = left;
      landingFree_ = free;
      return {landing_ + carried_, landingFree_};
    }
  }
  return {WriteAt(), FreeLength()};
}

FramingResult ReceiveFraming::Consume(std::uint32_t bytes, RecordSink& sink) {
  if (landing_) return CutLanded(bytes, sink);
  const ReadSize size{bytes == FreeLength(), 2 * std::uint64_t{bytes} >= FreeLength()};
  write_ += std::min(bytes, FreeLength());
  return Cut(size, sink);
}

FramingResult ReceiveFraming::CutLanded(std::uint32_t bytes, RecordSink& sink) {
  const ReadSize size{bytes == landingFree_, 2 * std::uint64_t{bytes} >= landingFree_};
  const std::uint8_t* const at = landing_;
  const std::uint32_t total = carried_ + std::min(bytes, landingFree_);
  landing_ = nullptr;
  carried_ = 0;
  // The whole small records from the start stay where they landed.
  const std::uint32_t runLimit = RunLimit();
  std::uint32_t records = 0;
  const std::uint32_t kept = WalkRun(at, 0, total, runLimit, records);
  if (records) sink.TakeLanded(kept, records);
  // The rest (the start of a record, or records of other kinds) goes on
  // from the framing's buffer, which is empty while a read lands elsewhere,
  // and before the sink writes anything after the run.
  const std::uint32_t rest = total - kept;
  std::memcpy(buffer_, at + kept, rest);
  read_ = 0;
  write_ = rest;
  const FramingResult result = Cut(size, sink);
  landNext_ = size.Busy && 2 * (kept + cutInRuns_) >= kept + cut_;
  return result;
}

FramingResult ReceiveFraming::Cut(ReadSize size, RecordSink& sink) {
  const std::uint32_t start = read_;
  std::uint32_t inRuns = 0;
  sink.Expect(write_ - read_);

  if (inZeroRun_) {
    while (read_ < write_ && buffer_[read_] == 0) ++read_;
    inZeroRun_ = read_ == write_;
  }
  // Small whole records gather into a run that the sink takes at once; the
  // run goes before anything else the sink is given or told, so the order
  // and the records kept before a failure stay as one take each would have.
  std::uint32_t runStart = read_;
  std::uint32_t runRecords = 0;
  const auto takeRun = [&] {
    const bool kept = runRecords == 0 || sink.TakeRun(buffer_ + runStart, read_ - runStart, runRecords);
    if (runRecords) inRuns += read_ - runStart;
    runRecords = 0;
    return kept;
  };
  const std::uint32_t runLimit = RunLimit();
  for (;;) {
    {
      std::uint32_t walked = 0;
      const std::uint32_t at = WalkRun(buffer_, read_, write_, runLimit, walked);
      if (walked != 0) {
        if (runRecords == 0) runStart = read_;
        runRecords += walked;
        read_ = at;
      }
    }
    const std::uint32_t available = write_ - read_;
    if (available < 4) break;
    const std::uint32_t n = ReadRecordLength(buffer_ + read_);
    if (!takeRun()) return FramingResult::NoMemory;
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
  if (!takeRun()) return FramingResult::NoMemory;
  cut_ = read_ - start;
  cutInRuns_ = inRuns;
  landNext_ = size.Busy && 2 * cutInRuns_ >= cut_;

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
  if (size.Filled) wanted = std::max(wanted, std::min(capacity_ * 2, growthLimit_));
  if (left >= 4) {
    const std::uint32_t n = ReadRecordLength(buffer_);
    if (n > capacity_) wanted = std::max(wanted, std::min(std::bit_ceil(n), kReceiveBufferLimit));
  }
  // Without memory a larger buffer is only missed while there is room.
  if (wanted > capacity_ && !Grow(wanted) && FreeLength() == 0) return FramingResult::NoMemory;
  return FramingResult::NeedMore;
}

}  // namespace simbus
