// libFuzzer target for the receive framing: the input picks the largest
// record accepted, an allocation to fail and the sizes of the pieces a
// stream arrives in; the rest of it is the stream. The driver does what the
// completion routine does with each piece and checks every cut against the
// stream itself.
//
// Input layout:
//   byte 0      largest record accepted (an index into kMaxSizes)
//   byte 1      0: no allocation fails; k: the k-th allocation after the
//               receive buffer's own one fails
//   byte 2      number of piece sizes, 1..16 (low four bits, plus one);
//               bit 7 set: delivery copies the record and leaves the holder
//               its array, so that later records reuse or replace it
//   next bytes  the piece sizes, one byte each (see PieceSize); they repeat
//   the rest    the byte stream
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "simbus/allocation.h"
#include "simbus/receive_framing.h"
#include "tests/fakes/fake_os.h"

namespace {

using simbus::CutResult;
using simbus::kReceiveBufferLimit;
using simbus::kReceiveBufferStep;

[[noreturn]] void Fail(const char* what, int line) {
  std::fprintf(stderr, "framing_fuzzer:%d: invariant broken: %s\n", line, what);
  std::abort();
}
#define CHECK(cond) \
  do {              \
    if (!(cond)) Fail(#cond, __LINE__); \
  } while (0)

constexpr std::uint32_t kMaxSizes[] = {0, 4, 24, 1024, 4096, 41088, 0x100000, 0xFFFFFFFFu};

// Small pieces are the common case; a few large ones let records outgrow
// the buffer.
std::size_t PieceSize(std::uint8_t code) {
  return code < 192 ? code + 1u : (code - 191u) * 256u;
}

std::uint32_t U32(const std::uint8_t* at) {
  std::uint32_t n;
  std::memcpy(&n, at, sizeof n);
  return n;
}

class Driver {
 public:
  Driver(const std::uint8_t* stream, std::uint32_t maxReceiveSize, std::uint8_t failNth, bool keepHolder)
      : stream_(stream), keepHolder_(keepHolder) {
    CHECK(recv_.AllocateBuffer());
    recv_.MaxReceiveSize = maxReceiveSize;
    if (failNth != 0) {
      failAt_ = simbus::fake::AllocationCount() + failNth;
      simbus::fake::FailAllocation(failNth);
    }
  }

  ~Driver() {
    simbus::fake::FailAllocation(0);
    simbus::Free(holder_.Data);
    recv_.FreeBuffer();
  }

  bool Stopped() const { return stopped_; }

  // One piece as it arrives: received into the free tail, as many receives
  // as that takes, each followed by cuts until one is not RecordReady.
  void Feed(std::size_t length) {
    while (!stopped_ && length > 0) {
      const std::size_t n = std::min<std::size_t>(recv_.FreeTail(), length);
      CHECK(n > 0);  // a receive into a full buffer would never complete
      std::memcpy(recv_.RecvWrite, stream_ + fed_, n);
      recv_.RecvWrite += n;
      fed_ += n;
      length -= n;
      CutAll();
    }
  }

 private:
  std::size_t Buffered() const { return static_cast<std::size_t>(recv_.RecvWrite - recv_.RecvRead); }
  std::size_t Consumed() const { return fed_ - Buffered(); }
  std::size_t WriteOffset() const { return static_cast<std::size_t>(recv_.RecvWrite - recv_.RecvBuffer); }

  void CutAll() {
    for (;;) {
      const std::size_t before = Consumed();
      const std::size_t available = fed_ - before;
      const std::uint32_t n = available >= 4 ? U32(stream_ + before) : 0;
      const std::uint8_t* const bufferBefore = recv_.RecvBuffer;
      const std::int32_t capacityBefore = recv_.RecvCapacity;
      const std::size_t writeBefore = WriteOffset();
      const std::uint8_t* const readBefore = recv_.RecvRead;
      const std::uint64_t allocationsBefore = simbus::fake::AllocationCount();
      const simbus::RecordHolder holderBefore = holder_;

      const CutResult result = recv_.CutRecord(holder_);

      const bool failed =
          failAt_ != 0 && allocationsBefore < failAt_ && failAt_ <= simbus::fake::AllocationCount();
      CheckBuffer();
      CheckUpkeep(bufferBefore, capacityBefore, writeBefore, result);
      const std::size_t after = Consumed();

      switch (result) {
        case CutResult::RecordReady:
          CHECK(!failed);
          CHECK(available >= 4);
          CHECK(n <= recv_.MaxReceiveSize);
          if (n == 0) {
            // A run of zero bytes, stepped over up to the first non-zero one.
            CHECK(after >= before + 4);
            for (std::size_t i = before; i < after; ++i) CHECK(stream_[i] == 0);
            CHECK(after == fed_ || stream_[after] != 0);
            CHECK(holder_.Data == holderBefore.Data && holder_.Length == holderBefore.Length &&
                  holder_.Capacity == holderBefore.Capacity);
          } else {
            CHECK(n >= 4);
            CHECK(after == before + n);
            CHECK(holder_.Length == static_cast<std::int32_t>(n));
            CHECK(holder_.Data != nullptr && holder_.Capacity >= n);
            CHECK(std::memcmp(holder_.Data, stream_ + before, n) == 0);
            // An array big enough is reused; a new one is exactly as long.
            if (holderBefore.Capacity >= n) CHECK(holder_.Data == holderBefore.Data);
            else CHECK(holder_.Capacity == n);
          }
          if (!keepHolder_) {
            // As OnRecord: the holder's array is taken and the holder emptied.
            simbus::Free(holder_.Data);
            holder_ = simbus::RecordHolder{};
          }
          continue;
        case CutResult::NeedMore:
          CHECK(!failed);
          CHECK(after == before);
          CHECK(recv_.FreeTail() > 0);
          if (available >= 4) {
            CHECK(n >= 4 && n <= recv_.MaxReceiveSize && available < n);
            CHECK(holder_.Length == static_cast<std::int32_t>(n));
            CHECK(holder_.Data != nullptr && holder_.Capacity >= n);
          }
          return;
        case CutResult::TooLarge:
          CHECK(!failed);
          CHECK(available >= 4);
          CHECK(n > recv_.MaxReceiveSize || n > static_cast<std::uint32_t>(kReceiveBufferLimit));
          // Refused at once: nothing is moved, nothing is allocated.
          CHECK(recv_.RecvBuffer == bufferBefore && recv_.RecvRead == readBefore);
          CHECK(simbus::fake::AllocationCount() == allocationsBefore);
          stopped_ = true;
          return;
        case CutResult::BadLength:
          CHECK(available >= 4 && n >= 1 && n <= 3);
          CHECK(after == before);
          stopped_ = true;
          return;
        case CutResult::NoMemory:
          CHECK(failed);
          CHECK(after == before);
          stopped_ = true;
          return;
        default:
          Fail("unknown CutResult", __LINE__);
      }
    }
  }

  void CheckBuffer() const {
    CHECK(recv_.RecvBuffer != nullptr);
    CHECK(recv_.RecvBuffer <= recv_.RecvRead);
    CHECK(recv_.RecvRead <= recv_.RecvWrite);
    CHECK(recv_.RecvWrite <= recv_.RecvBuffer + recv_.RecvCapacity);
    CHECK(recv_.RecvCapacity >= kReceiveBufferStep && recv_.RecvCapacity <= kReceiveBufferLimit);
    CHECK(recv_.RecvCapacity % kReceiveBufferStep == 0);
    CHECK(recv_.RecvRead != recv_.RecvWrite || recv_.RecvRead == recv_.RecvBuffer);
    // The bytes not yet cut are the stream's next bytes, wherever they moved.
    CHECK(std::memcmp(recv_.RecvRead, stream_ + Consumed(), Buffered()) == 0);
  }

  // Bytes move only once the buffer is full to its end, and it grows only
  // when one unfinished record fills all of it.
  void CheckUpkeep(const std::uint8_t* bufferBefore, std::int32_t capacityBefore, std::size_t writeBefore,
                   CutResult result) const {
    const bool wasFull = writeBefore == static_cast<std::size_t>(capacityBefore);
    if (!wasFull) {
      CHECK(recv_.RecvBuffer == bufferBefore && recv_.RecvCapacity == capacityBefore);
      CHECK(WriteOffset() == writeBefore || WriteOffset() == 0);
    }
    if (recv_.RecvCapacity != capacityBefore) {
      CHECK(wasFull && recv_.RecvCapacity == capacityBefore + kReceiveBufferStep);
      CHECK(recv_.RecvRead == recv_.RecvBuffer);
      CHECK(result != CutResult::RecordReady);
    }
  }

  const std::uint8_t* stream_;
  bool keepHolder_;
  std::size_t fed_ = 0;
  simbus::ReceiveFraming recv_;
  simbus::RecordHolder holder_;
  std::uint64_t failAt_ = 0;
  bool stopped_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::uint32_t maxReceiveSize = kMaxSizes[data[0] % (sizeof kMaxSizes / sizeof kMaxSizes[0])];
  const std::uint8_t failNth = data[1];
  const std::size_t pieceCount = (data[2] & 0x0F) + 1u;
  if (size < 3 + pieceCount) return 0;
  const std::uint8_t* const pieces = data + 3;
  const std::uint8_t* const stream = pieces + pieceCount;
  const std::size_t streamSize = size - 3 - pieceCount;

  const std::int64_t liveBefore = simbus::fake::LiveAllocations();
  {
    Driver driver(stream, maxReceiveSize, failNth, (data[2] & 0x80) != 0);
    std::size_t at = 0;
    for (std::size_t i = 0; at < streamSize && !driver.Stopped(); ++i) {
      const std::size_t n = std::min(PieceSize(pieces[i % pieceCount]), streamSize - at);
      driver.Feed(n);
      at += n;
    }
  }
  CHECK(simbus::fake::LiveAllocations() == liveBefore);
  return 0;
}
