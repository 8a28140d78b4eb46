// libFuzzer target for the receive framing alone, built for speed: each read
// of the stream goes to ReceiveFraming::Consume with a sink that keeps the
// records in the real RecordWriter's blocks, which pass through a BlockQueue
// and come back as spares, as the channel and dispatch use them. Every
// record is checked against the reference parser over the same bytes: each
// one whole and in order, none missed, the result the one the bytes call
// for, the buffer's growth as promised, nothing leaked. The same stream
// through a connection's completion path is channel_fuzzer's.
//
// Input layout: framing_reference.h (bits 5 and 7 of the flags byte are the
// channel's and are ignored here).
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "fuzz/framing_reference.h"
#include "simbus/block_queue.h"
#include "simbus/receive_framing.h"
#include "simbus/received_records.h"

namespace {

using kvo_fuzz::Delivered;
using kvo_fuzz::Expected;
using kvo_fuzz::Fault;
using kvo_fuzz::kLimit;
using kvo_fuzz::Reference;
using simbus::FramingResult;

// Takes each record into the writer after checking it against the reference.
class CheckingSink final : public simbus::RecordSink {
 public:
  CheckingSink(const std::uint8_t* stream, Reference& reference, Delivered& delivered, simbus::RecordWriter& writer)
      : stream_(stream), reference_(reference), delivered_(delivered), writer_(writer) {}
  void SetReceived(std::size_t received) { received_ = received; }

  // The writer sizes its blocks by it; what follows must stay within it.
  void Expect(std::uint32_t bytes) override {
    budget_ = bytes;
    writer_.Expect(bytes);
  }

  bool Take(const std::uint8_t* record, std::uint32_t length) override {
    FUZZ_CHECK(length <= budget_);
    budget_ -= length;
    const Expected next = reference_.Next(received_);
    FUZZ_CHECK(next.kind == Expected::Record);
    FUZZ_CHECK(length == next.length);
    if (length != 0) FUZZ_CHECK(record != nullptr && kvo_fuzz::SameBytes(record, stream_ + next.at, length));
    if (!writer_.Take(record, length)) return false;
    reference_.Accept(next);
    delivered_.Expect(next);
    return true;
  }

  // Reads land in the writer's blocks as they do on a channel.
  std::uint8_t* Landing(std::uint32_t bytes) override {
    landing_ = writer_.Landing(bytes);
    return landing_;
  }
  // The records kept where they landed are the reference's next ones.
  void TakeLanded(std::uint32_t length, std::uint32_t records) override {
    FUZZ_CHECK(landing_ != nullptr && records > 0);
    std::uint32_t at = 0;
    for (std::uint32_t i = 0; i < records; ++i) {
      FUZZ_CHECK(length - at >= 4);
      const std::uint32_t n = simbus::ReadRecordLength(landing_ + at);
      const Expected next = reference_.Next(received_);
      FUZZ_CHECK(next.kind == Expected::Record && n == next.length && n >= 4 && n <= simbus::kRunRecordLimit);
      FUZZ_CHECK(kvo_fuzz::SameBytes(landing_ + at, stream_ + next.at, n));
      reference_.Accept(next);
      delivered_.Expect(next);
      at += n;
    }
    FUZZ_CHECK(at == length);
    writer_.TakeLanded(length, records);
  }

 private:
  const std::uint8_t* stream_;
  Reference& reference_;
  Delivered& delivered_;
  simbus::RecordWriter& writer_;
  std::size_t received_ = 0;
  std::uint32_t budget_ = 0;
  std::uint8_t* landing_ = nullptr;
};

class FramingDriver {
 public:
  FramingDriver(const std::uint8_t* stream, std::uint32_t maxReceiveSize)
      : stream_(stream), reference_(stream, maxReceiveSize), delivered_(stream),
        sink_(stream, reference_, delivered_, writer_) {
    FUZZ_CHECK(framing_.AllocateBuffer(maxReceiveSize));
    FUZZ_CHECK(framing_.Capacity() == simbus::kReceiveBufferInitial && framing_.Buffered() == 0);
    FUZZ_CHECK(framing_.MaxReceiveSize() == maxReceiveSize);
    growthLimit_ = std::min(std::max(simbus::kReceiveBufferBusy, maxReceiveSize), kLimit);
  }
  ~FramingDriver() {
    BlockListGuard queued(queue_.TakeQueued());
    BlockListGuard back(queue_.Exchange(consumed_));
  }

  bool Stopped() const { return stopped_; }

  // One piece of the stream, as many reads as the free space takes.
  void Feed(std::size_t length, const Fault& fault, bool dispatchNow) {
    while (!stopped_ && length > 0) {
      const simbus::ReceiveFraming::ReadTarget target = framing_.PrepareRead(sink_);
      FUZZ_CHECK(target.Length == framing_.Capacity() - framing_.Buffered());
      const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::size_t>(target.Length, length));
      FUZZ_CHECK(n > 0);  // a read into a full buffer would never complete
      std::memcpy(target.At, stream_ + received_, n);
      received_ += n;
      length -= n;
      Consume(n, n == target.Length, fault);
      if (dispatchNow) Dispatch();
    }
  }

  // As dispatch: everything queued, record by record, the blocks handed back.
  void Dispatch() {
    for (simbus::BlockList batch = queue_.Exchange(consumed_); !batch.Empty(); batch = queue_.Exchange(consumed_)) {
      while (simbus::MessageBlock* block = batch.PopFront()) {
        std::uint32_t records = 0;
        simbus::ReceivedRecord record;
        while (simbus::NextRecord(*block, record)) {
          FUZZ_CHECK(!record.HostOwned);
          // A record starts with its own length, wherever it lies; one of a
          // run lies inside the block, as cut.
          FUZZ_CHECK(record.Data == nullptr || simbus::ReadRecordLength(record.Data) == record.Length);
          FUZZ_CHECK(record.Data == nullptr ||
                     (record.Data >= block->Bytes() && record.Data + record.Length <= block->Bytes() + block->Length));
          delivered_.Saw(record.Data, record.Length);
          ++records;
        }
        FUZZ_CHECK(records == block->Records);
        FUZZ_CHECK(block->Position == block->Length);
        FUZZ_CHECK(block->Length <= block->Capacity);
        consumed_.PushBack(block);
      }
    }
    FUZZ_CHECK(delivered_.Outstanding() == 0);
  }

  // The end of the stream: whatever is still buffered is the stream's
  // unfinished rest, byte for byte.
  void Finish() {
    if (stopped_) return;
    FUZZ_CHECK(framing_.Buffered() == received_ - reference_.Position());
    const std::uint8_t* front = framing_.WriteAt() - framing_.Buffered();
    FUZZ_CHECK(kvo_fuzz::SameBytes(front, stream_ + reference_.Position(), framing_.Buffered()));
  }

 private:
  struct BlockListGuard {
    explicit BlockListGuard(simbus::BlockList list) : blocks(std::move(list)) {}
    ~BlockListGuard() { blocks.FreeAll(); }
    simbus::BlockList blocks;
  };

  void Consume(std::uint32_t n, bool filled, const Fault& fault) {
    const bool firedBefore = fault.Fired();
    const std::uint32_t capacityBefore = framing_.Capacity();
    const std::size_t positionBefore = reference_.Position();
    sink_.SetReceived(received_);

    const FramingResult result = framing_.Consume(n, sink_);
    const bool failedNow = fault.Fired() && !firedBefore;
    kvo_fuzz::CheckCause(result);

    // What was cut reaches the queue before anything else happens, as the
    // channel publishes it even when the read ends in a close.
    simbus::BlockList filledBlocks = writer_.TakeFilled();
    queue_.Publish(filledBlocks, &writer_.Spares());
    FUZZ_CHECK(filledBlocks.Empty());
    FUZZ_CHECK(writer_.Records() == 0);

    const Expected next = reference_.Next(received_);
    switch (result) {
      case FramingResult::NeedMore: {
        FUZZ_CHECK(next.kind == Expected::NeedMore);
        // The unfinished rest is at the front, and it is the stream's.
        FUZZ_CHECK(framing_.Buffered() == received_ - reference_.Position());
        FUZZ_CHECK(framing_.FreeLength() == framing_.Capacity() - framing_.Buffered());
        FUZZ_CHECK(framing_.FreeLength() > 0);
        const std::uint8_t* front = framing_.WriteAt() - framing_.Buffered();
        const std::size_t buffered = framing_.Buffered();
        if (reference_.Position() != positionBefore || framing_.Capacity() != capacityBefore || buffered <= 16) {
          // It moved to the front or to a new buffer: all of it.
          FUZZ_CHECK(kvo_fuzz::SameBytes(front, stream_ + reference_.Position(), buffered));
        } else {
          // It stayed where it was: its length and this read's bytes. Bytes
          // of earlier reads are compared when their record is taken, or at
          // the end of the stream.
          const std::size_t fresh = std::min<std::size_t>(n, buffered);
          FUZZ_CHECK(kvo_fuzz::SameBytes(front, stream_ + reference_.Position(), 4));
          FUZZ_CHECK(kvo_fuzz::SameBytes(front + buffered - fresh, stream_ + received_ - fresh, fresh));
        }
        CheckGrowth(capacityBefore, filled, failedNow);
        return;
      }
      case FramingResult::TooLarge:
        FUZZ_CHECK(next.kind == Expected::TooLarge);
        break;
      case FramingResult::BadLength:
        FUZZ_CHECK(next.kind == Expected::BadLength);
        break;
      case FramingResult::NoMemory:
        FUZZ_CHECK(failedNow);
        // Either the record the sink could not keep, or room the buffer
        // could not get.
        FUZZ_CHECK(next.kind == Expected::Record ||
                   (next.kind == Expected::NeedMore && framing_.FreeLength() == 0));
        break;
    }
    FUZZ_CHECK(result == FramingResult::NoMemory || !failedNow);
    stopped_ = true;
  }

  // The buffer starts at 2 KiB and stays a power of two up to 1 MiB; it
  // doubles when a read fills it, up to the growth limit, and grows to hold
  // an unfinished record; it never grows otherwise, and never shrinks.
  void CheckGrowth(std::uint32_t before, bool filled, bool failedNow) const {
    const std::uint32_t capacity = framing_.Capacity();
    FUZZ_CHECK(std::has_single_bit(capacity) && capacity >= simbus::kReceiveBufferInitial && capacity <= kLimit);
    std::uint32_t wanted = before;
    if (filled) wanted = std::max(wanted, std::min(before * 2, growthLimit_));
    if (framing_.Buffered() >= 4) {
      const std::uint32_t n = kvo_fuzz::U32(stream_ + reference_.Position());
      if (n > before) wanted = std::max(wanted, std::min(std::bit_ceil(n), kLimit));
    }
    if (failedNow)
      FUZZ_CHECK(capacity == before || capacity == wanted);
    else
      FUZZ_CHECK(capacity == wanted);
  }

  const std::uint8_t* stream_;
  std::size_t received_ = 0;
  std::uint32_t growthLimit_ = 0;
  Reference reference_;
  Delivered delivered_;
  simbus::RecordWriter writer_;
  CheckingSink sink_;
  simbus::ReceiveFraming framing_;
  simbus::BlockQueue queue_;
  simbus::BlockList consumed_;
  bool stopped_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kvo_fuzz::StreamInput in;
  if (!kvo_fuzz::ParseStreamInput(data, size, in)) return 0;
  const bool dispatchAtEnd = (in.Flags & kvo_fuzz::kDispatchAtEndFlag) != 0;

  simbus::fake::FailAllocation(0);
  const std::int64_t liveBefore = simbus::fake::LiveAllocations();
  {
    FramingDriver driver(in.Stream, in.MaxReceiveSize);
    {
      const Fault fault(in.FailNth);
      for (std::size_t i = 0, at = 0; at < in.StreamSize && !driver.Stopped(); ++i) {
        const std::size_t wanted = i < kvo_fuzz::kSizedReads ? kvo_fuzz::ReadSize(in.Sizes[i % in.SizeCount]) : in.StreamSize;
        const std::size_t n = std::min(wanted, in.StreamSize - at);
        driver.Feed(n, fault, !dispatchAtEnd);
        at += n;
      }
    }
    driver.Dispatch();
    driver.Finish();
  }
  FUZZ_CHECK(simbus::fake::LiveAllocations() == liveBefore);
  return 0;
}
