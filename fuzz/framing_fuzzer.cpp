// libFuzzer target for the receive side. The input picks the largest record
// accepted, an allocation to fail, the sizes of the reads a stream arrives
// in, and one of two drivers:
// - framing: each read goes to ReceiveFraming::Consume with a sink that
//   keeps the records in the real RecordWriter's blocks, which pass through
//   a BlockQueue and come back as spares, as the channel and dispatch use
//   them;
// - channel: a ClientConnection on the fake OS gets each read as a
//   completion through StreamChannel::OnIoComplete, and what arrives is
//   dispatched.
// Either way every record is checked against a reference parser of its own
// over the same bytes: each one whole and in order, none missed, the result
// or the close that ends the stream the one the bytes call for, nothing
// leaked.
//
// Input layout:
//   byte 0      largest record accepted (an index into kMaxSizes)
//   byte 1      0: no allocation fails; k: the k-th allocation after the
//               setup fails
//   byte 2      bits 0-3: number of read sizes, minus one
//               bit 4: the channel driver (else the framing driver)
//               bit 5: channel: a socket (else a pipe)
//               bit 6: records are dispatched once, at the end (else after
//                      every read)
//               bit 7: channel: the peer closes after the stream (a read
//                      of no bytes); else the client closes
//   next bytes  the read sizes, one byte each (see ReadSize); they repeat.
//               Channel, pipe: a size of odd code completes as part of a
//               longer message (STATUS_BUFFER_OVERFLOW)
//   the rest    the byte stream
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "simbus/block_queue.h"
#include "simbus/client_connection.h"
#include "simbus/client_globals.h"
#include "simbus/client_module.h"
#include "simbus/dispatch.h"
#include "simbus/receive_framing.h"
#include "simbus/received_records.h"
#include "simbus/session_close.h"
#include "simbus/wire_records.h"
#include "tests/fakes/fake_os.h"

namespace {

namespace fake = simbus::fake;
namespace os = simbus::os;
using simbus::FramingResult;

[[noreturn]] void Fail(const char* what, int line) {
  std::fprintf(stderr, "framing_fuzzer:%d: invariant broken: %s\n", line, what);
  std::abort();
}
#define CHECK(cond)                     \
  do {                                  \
    if (!(cond)) Fail(#cond, __LINE__); \
  } while (0)

constexpr std::uint32_t kMaxSizes[] = {0, 4, 24, 1024, 4096, 41088, 0x100000, 0xFFFFFFFFu};
constexpr std::uint32_t kLimit = 0x100000;

// Small reads are the common case; a few large ones let records outgrow the
// buffer.
std::size_t ReadSize(std::uint8_t code) { return code < 192 ? code + 1u : (code - 191u) * 256u; }

std::uint32_t U32(const std::uint8_t* at) {
  std::uint32_t n;
  std::memcpy(&n, at, sizeof n);
  return n;
}

// ---- the reference ----------------------------------------------------------------

// What the bytes received so far call for next, worked out from the stream
// itself. A length of zero starts a run of zero bytes that is one empty
// record; the run ends at the first byte that is not zero. A run that
// reaches the end of the bytes received so far goes on with the zeros that
// arrive next, so the stream means the same however it is cut into reads.
struct Expected {
  enum Kind { Record, NeedMore, TooLarge, BadLength } kind;
  std::size_t at = 0;       // a record: where it starts
  std::uint32_t length = 0;  // its length (0: the empty record of a zero run)
  std::size_t next = 0;     // where the one after it starts
  bool runOpen = false;     // a zero run that reached the end of the bytes received
};

class Reference {
 public:
  Reference(const std::uint8_t* stream, std::uint32_t maxReceiveSize) : stream_(stream), max_(maxReceiveSize) {}

  Expected Next(std::size_t received) {
    if (inRun_) {
      while (at_ < received && stream_[at_] == 0) ++at_;
      if (at_ == received) return {Expected::NeedMore};
      inRun_ = false;
    }
    const std::size_t available = received - at_;
    if (available < 4) return {Expected::NeedMore};
    const std::uint32_t n = U32(stream_ + at_);
    if (n > max_ || n > kLimit) return {Expected::TooLarge};
    if (n == 0) {
      std::size_t end = at_ + 4;
      while (end < received && stream_[end] == 0) ++end;
      return {Expected::Record, at_, 0, end, end == received};
    }
    if (n < 4) return {Expected::BadLength};
    if (available < n) return {Expected::NeedMore};
    return {Expected::Record, at_, n, at_ + n};
  }
  void Accept(const Expected& record) {
    at_ = record.next;
    inRun_ = record.runOpen;
  }
  std::size_t Position() const { return at_; }

 private:
  const std::uint8_t* stream_;
  std::uint32_t max_;
  std::size_t at_ = 0;
  bool inRun_ = false;
};

// The close that each end of reading maps to, as CloseCauseOf gives it.
void CheckCause(FramingResult result) {
  const simbus::CloseCause cause = simbus::CloseCauseOf(result);
  switch (result) {
    case FramingResult::NeedMore:
      CHECK(cause.Reason == simbus::CloseReason::Orderly && cause.Status == 0);
      return;
    case FramingResult::TooLarge:
      CHECK(cause.Reason == simbus::CloseReason::RecordTooLarge && cause.Status == simbus::kStatusEAbort);
      return;
    case FramingResult::BadLength:
      CHECK(cause.Reason == simbus::CloseReason::BadRecordLength && cause.Status == simbus::kStatusEAbort);
      return;
    case FramingResult::NoMemory:
      CHECK(cause.Reason == simbus::CloseReason::OutOfMemory && cause.Status == simbus::kStatusEOutOfMemory);
      return;
  }
  Fail("a result outside FramingResult", __LINE__);
}

// Arms the allocation failure after the setup and tells whether it fired.
class Fault {
 public:
  explicit Fault(std::uint8_t nth) : armed_(nth != 0) {
    if (armed_) fake::FailAllocation(nth);
  }
  ~Fault() { fake::FailAllocation(0); }
  bool Fired() const { return armed_ && fake::AllocationFailureFired(); }

 private:
  bool armed_;
};

// Records as dispatch would see them, checked against what was accepted.
class Delivered {
 public:
  explicit Delivered(const std::uint8_t* stream) : stream_(stream) {}
  void Expect(const Expected& record) { expected_.push_back(record); }
  void Saw(const std::uint8_t* data, std::uint32_t length) {
    CHECK(!expected_.empty());
    const Expected record = expected_.front();
    expected_.pop_front();
    CHECK(length == record.length);
    CHECK((data == nullptr) == (length == 0));
    if (length != 0) CHECK(std::memcmp(data, stream_ + record.at, length) == 0);
  }
  std::size_t Outstanding() const { return expected_.size(); }
  // Records the application never sees: dispatch hands out only those that
  // hold a header.
  void SkipUnseen() {
    while (!expected_.empty() && expected_.front().length < sizeof(simbus::ReceivedRecordHeader))
      expected_.pop_front();
  }
  bool NextIsSeen() const {
    return !expected_.empty() && expected_.front().length >= sizeof(simbus::ReceivedRecordHeader);
  }

 private:
  const std::uint8_t* stream_;
  std::deque<Expected> expected_;
};

// ---- the framing driver -----------------------------------------------------------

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
    CHECK(length <= budget_);
    budget_ -= length;
    const Expected next = reference_.Next(received_);
    CHECK(next.kind == Expected::Record);
    CHECK(length == next.length);
    if (length != 0) CHECK(record != nullptr && std::memcmp(record, stream_ + next.at, length) == 0);
    if (!writer_.Take(record, length)) return false;
    reference_.Accept(next);
    delivered_.Expect(next);
    return true;
  }

 private:
  const std::uint8_t* stream_;
  Reference& reference_;
  Delivered& delivered_;
  simbus::RecordWriter& writer_;
  std::size_t received_ = 0;
  std::uint32_t budget_ = 0;
};

class FramingDriver {
 public:
  FramingDriver(const std::uint8_t* stream, std::uint32_t maxReceiveSize)
      : stream_(stream), reference_(stream, maxReceiveSize), delivered_(stream),
        sink_(stream, reference_, delivered_, writer_) {
    CHECK(framing_.AllocateBuffer(maxReceiveSize));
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
      const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::size_t>(framing_.FreeLength(), length));
      CHECK(n > 0);  // a read into a full buffer would never complete
      std::memcpy(framing_.WriteAt(), stream_ + received_, n);
      received_ += n;
      length -= n;
      Consume(n, fault);
      if (dispatchNow) Dispatch();
    }
  }

  // As dispatch: everything queued, entry by entry, the blocks handed back.
  void Dispatch() {
    for (simbus::BlockList batch = queue_.Exchange(consumed_); !batch.Empty(); batch = queue_.Exchange(consumed_)) {
      while (simbus::MessageBlock* block = batch.PopFront()) {
        while (simbus::RecordEntry* entry = simbus::NextEntry(*block)) {
          CHECK(entry->HostOwned == 0);
          CHECK(reinterpret_cast<std::uintptr_t>(entry) % simbus::kHeapAlignment == 0);
          CHECK(entry->Data == nullptr || entry->Data == reinterpret_cast<std::uint8_t*>(entry) + 16);
          delivered_.Saw(entry->Data, entry->Length);
        }
        CHECK(block->Position == block->Length);
        consumed_.PushBack(block);
      }
    }
    CHECK(delivered_.Outstanding() == 0);
  }

 private:
  struct BlockListGuard {
    explicit BlockListGuard(simbus::BlockList list) : blocks(std::move(list)) {}
    ~BlockListGuard() { blocks.FreeAll(); }
    simbus::BlockList blocks;
  };

  void Consume(std::uint32_t n, const Fault& fault) {
    const bool firedBefore = fault.Fired();
    const std::uint32_t capacityBefore = framing_.Capacity();
    const bool filled = n == framing_.FreeLength();
    sink_.SetReceived(received_);

    const FramingResult result = framing_.Consume(n, sink_);
    const bool failedNow = fault.Fired() && !firedBefore;
    CheckCause(result);

    // What was cut reaches the queue before anything else happens, as the
    // channel publishes it even when the read ends in a close.
    simbus::BlockList filledBlocks = writer_.TakeFilled();
    queue_.Publish(filledBlocks, &writer_.Spares());
    CHECK(filledBlocks.Empty());

    const Expected next = reference_.Next(received_);
    switch (result) {
      case FramingResult::NeedMore: {
        CHECK(next.kind == Expected::NeedMore);
        // The unfinished rest is at the front, and it is the stream's.
        CHECK(framing_.Buffered() == received_ - reference_.Position());
        CHECK(framing_.FreeLength() == framing_.Capacity() - framing_.Buffered());
        CHECK(framing_.FreeLength() > 0);
        const std::uint8_t* front = framing_.WriteAt() - framing_.Buffered();
        CHECK(std::memcmp(front, stream_ + reference_.Position(), framing_.Buffered()) == 0);
        CheckGrowth(capacityBefore, filled, failedNow);
        return;
      }
      case FramingResult::TooLarge:
        CHECK(next.kind == Expected::TooLarge);
        break;
      case FramingResult::BadLength:
        CHECK(next.kind == Expected::BadLength);
        break;
      case FramingResult::NoMemory:
        CHECK(failedNow);
        // Either the record the sink could not keep, or room the buffer
        // could not get.
        CHECK(next.kind == Expected::Record || (next.kind == Expected::NeedMore && framing_.FreeLength() == 0));
        break;
    }
    CHECK(result == FramingResult::NoMemory || !failedNow);
    stopped_ = true;
  }

  // The buffer starts at 2 KiB and stays a power of two up to 1 MiB; it
  // doubles when a read fills it, up to the growth limit, and grows to hold
  // an unfinished record; it never grows otherwise, and never shrinks.
  void CheckGrowth(std::uint32_t before, bool filled, bool failedNow) const {
    const std::uint32_t capacity = framing_.Capacity();
    CHECK(std::has_single_bit(capacity) && capacity >= simbus::kReceiveBufferInitial && capacity <= kLimit);
    std::uint32_t wanted = before;
    if (filled) wanted = std::max(wanted, std::min(before * 2, growthLimit_));
    if (framing_.Buffered() >= 4) {
      const std::uint32_t n = U32(stream_ + reference_.Position());
      if (n > before) wanted = std::max(wanted, std::min(std::bit_ceil(n), kLimit));
    }
    if (failedNow)
      CHECK(capacity == before || capacity == wanted);
    else
      CHECK(capacity == wanted);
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

// ---- the channel driver -----------------------------------------------------------

class ChannelDriver {
 public:
  ChannelDriver(const std::uint8_t* stream, std::uint32_t maxReceiveSize, bool socket)
      : stream_(stream), reference_(stream, maxReceiveSize), delivered_(stream),
        readOp_(socket ? fake::IoOp::WSARecv : fake::IoOp::ReadFile), pipe_(!socket) {
    connection_ = simbus::ClientConnection::Create(socket ? simbus::ChannelKind::Socket : simbus::ChannelKind::Pipe);
    CHECK(connection_ != nullptr);
    const os::OsHandle handle = fake::OpenHandle();
    CHECK(os::BindIoCompletionCallback(handle, &simbus::StreamChannel::OnIoComplete, 0));
    CHECK(connection_->Attach(handle, maxReceiveSize, false));
    connection_->Reset();
    connection_->PostReceive();
    CHECK(fake::PendingCount(readOp_) == 1);
  }

  bool Stopped() const { return connection_->State() != simbus::ChannelState::Connected; }

  // One piece of the stream, in as many reads as the free space takes; each
  // read comes back through the completion routine.
  void Feed(std::size_t length, std::uint8_t code, const Fault& fault, bool dispatchNow) {
    while (!Stopped() && length > 0) {
      const auto read = fake::Oldest(readOp_);
      CHECK(read && fake::PendingCount(readOp_) == 1);
      const std::size_t n = std::min<std::size_t>(read->Length, length);
      CHECK(n > 0);
      const bool firedBefore = fault.Fired();
      const std::uint32_t status = pipe_ && (code & 1) ? os::kStatusBufferOverflow : os::kStatusSuccess;
      fake::CompleteRead(*read, status,
                         std::vector<std::uint8_t>(stream_ + received_, stream_ + received_ + n));
      received_ += n;
      length -= n;
      AfterRead(fault.Fired() && !firedBefore);
      if (dispatchNow) Dispatch();
    }
  }

  void Dispatch() {
    const simbus::DispatchResult result = simbus::DispatchQueued(connection_, &ChannelDriver::Collect, this);
    CHECK(result == (connection_->IsBroken() ? simbus::DispatchResult::DrainedBroken
                                             : simbus::DispatchResult::Drained));
    delivered_.SkipUnseen();
    CHECK(delivered_.Outstanding() == 0 || outOfMemory_);
  }

  // The end of the stream: the peer closes, or the client does; then what
  // the system still holds completes, cancelled.
  void Finish(bool peerCloses) {
    if (peerCloses && !Stopped()) {
      const auto read = fake::Oldest(readOp_);
      CHECK(read);
      fake::Complete(*read, os::kStatusSuccess, 0);
      CHECK(Stopped());
      CHECK(connection_->LastCloseReason() == simbus::CloseReason::PeerClosed);
      CHECK(connection_->CloseStatus() == static_cast<std::int32_t>(os::kStatusLinkFailed));
      Dispatch();
    }
    simbus::CloseConnection(connection_);
    for (const fake::PendingIo& io : fake::Pending()) fake::Complete(io, os::kStatusCancelled, 0);
    CHECK(simbus::Globals().ConnectionCount.load() == 0);
    CHECK(simbus::Globals().LiveChannelCount.load() == 0);
    CHECK(fake::OpenHandleCount() == 0);
    CHECK(fake::Violations().empty());
  }

 private:
  static void KVO_CALL Collect(void* record, std::uint32_t length, void* context) {
    auto* self = static_cast<ChannelDriver*>(context);
    self->delivered_.SkipUnseen();
    // After a failed allocation the records cut before it are all there;
    // what follows it never is.
    CHECK(self->delivered_.NextIsSeen());
    self->delivered_.Saw(static_cast<const std::uint8_t*>(record), length);
  }

  void AfterRead(bool failedNow) {
    // Everything the reference finds whole by now, up to where it stops.
    Expected next = reference_.Next(received_);
    for (; next.kind == Expected::Record; next = reference_.Next(received_)) {
      if (!outOfMemory_) delivered_.Expect(next);
      reference_.Accept(next);
    }
    if (!Stopped()) {
      CHECK(next.kind == Expected::NeedMore);
      CHECK(fake::PendingCount(readOp_) == 1);
      CHECK(connection_->Framing().Buffered() == received_ - reference_.Position());
      return;
    }
    CHECK(fake::PendingCount(readOp_) == 0);
    const simbus::CloseReason reason = connection_->LastCloseReason();
    if (reason == simbus::CloseReason::OutOfMemory) {
      CHECK(failedNow);
      CHECK(connection_->CloseStatus() == simbus::kStatusEOutOfMemory);
      outOfMemory_ = true;
      return;
    }
    CHECK(!failedNow);
    const FramingResult result =
        next.kind == Expected::TooLarge ? FramingResult::TooLarge : FramingResult::BadLength;
    CHECK(next.kind == Expected::TooLarge || next.kind == Expected::BadLength);
    const simbus::CloseCause cause = simbus::CloseCauseOf(result);
    CHECK(reason == cause.Reason);
    CHECK(connection_->CloseStatus() == cause.Status);
  }

  const std::uint8_t* stream_;
  std::size_t received_ = 0;
  Reference reference_;
  Delivered delivered_;
  fake::IoOp readOp_;
  bool pipe_;
  bool outOfMemory_ = false;
  simbus::ClientConnection* connection_ = nullptr;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // As a module would: the client's locks exist before the first connection.
  SimBusClientAttach();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::uint32_t maxReceiveSize = kMaxSizes[data[0] % (sizeof kMaxSizes / sizeof kMaxSizes[0])];
  const std::uint8_t failNth = data[1];
  const std::uint8_t flags = data[2];
  const std::size_t sizeCount = (flags & 0x0F) + 1u;
  if (size < 3 + sizeCount) return 0;
  const std::uint8_t* const sizes = data + 3;
  const std::uint8_t* const stream = sizes + sizeCount;
  const std::size_t streamSize = size - 3 - sizeCount;
  const bool channel = (flags & 0x10) != 0;
  const bool dispatchAtEnd = (flags & 0x40) != 0;

  fake::Reset();
  const std::int64_t liveBefore = fake::LiveAllocations();
  if (channel) {
    ChannelDriver driver(stream, maxReceiveSize, (flags & 0x20) != 0);
    {
      const Fault fault(failNth);
      for (std::size_t i = 0, at = 0; at < streamSize && !driver.Stopped(); ++i) {
        const std::uint8_t code = sizes[i % sizeCount];
        const std::size_t n = std::min(ReadSize(code), streamSize - at);
        driver.Feed(n, code, fault, !dispatchAtEnd);
        at += n;
      }
    }
    driver.Dispatch();
    driver.Finish((flags & 0x80) != 0);
  } else {
    FramingDriver driver(stream, maxReceiveSize);
    {
      const Fault fault(failNth);
      for (std::size_t i = 0, at = 0; at < streamSize && !driver.Stopped(); ++i) {
        const std::size_t n = std::min(ReadSize(sizes[i % sizeCount]), streamSize - at);
        driver.Feed(n, fault, !dispatchAtEnd);
        at += n;
      }
    }
    driver.Dispatch();
  }
  CHECK(fake::LiveAllocations() == liveBefore);
  return 0;
}
