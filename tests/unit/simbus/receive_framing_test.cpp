// Receive framing: records cut from a stream that arrives in any pieces.
#include <algorithm>

#include "simbus/allocation.h"
#include "simbus/receive_framing.h"
#include "test_support.h"

namespace simbus::test {
namespace {

constexpr std::uint32_t kNone = 0;

// What the completion routine does, on a bare framing unit: each piece is
// received into the free tail (as many receives as it takes), then records
// are cut until the result is not RecordReady.
struct Framing {
  ReceiveFraming recv;
  RecordHolder holder;
  std::vector<Bytes> records;          // records delivered; an empty one for a skipped zero run
  std::vector<CutResult> results;      // every result seen
  bool stopped = false;

  explicit Framing(std::uint32_t maxReceiveSize) {
    EXPECT_TRUE(recv.AllocateBuffer());
    recv.MaxReceiveSize = maxReceiveSize;
  }
  ~Framing() {
    Free(holder.Data);
    recv.FreeBuffer();
  }

  void Feed(const Bytes& piece) {
    std::size_t done = 0;
    while (!stopped && done < piece.size()) {
      const std::size_t n = std::min<std::size_t>(recv.FreeTail(), piece.size() - done);
      ASSERT_GT(n, 0u) << "a receive would be posted into a full buffer";
      std::memcpy(recv.RecvWrite, piece.data() + done, n);
      recv.RecvWrite += n;
      done += n;
      CutAll();
    }
  }

  void CutAll() {
    for (;;) {
      const CutResult result = recv.CutRecord(holder);
      results.push_back(result);
      CheckInvariant();
      if (result != CutResult::RecordReady) {
        stopped = result != CutResult::NeedMore;
        return;
      }
      // As OnRecord: the holder's array is taken whole and the holder emptied.
      records.emplace_back(holder.Data, holder.Data + holder.Capacity);
      EXPECT_EQ(static_cast<std::uint32_t>(holder.Length), holder.Capacity);
      Free(holder.Data);
      holder = RecordHolder{};
    }
  }

  void CheckInvariant() const {
    EXPECT_LE(recv.RecvBuffer, recv.RecvRead);
    EXPECT_LE(recv.RecvRead, recv.RecvWrite);
    EXPECT_LE(recv.RecvWrite, recv.RecvBuffer + recv.RecvCapacity);
    EXPECT_EQ(recv.RecvCapacity % kReceiveBufferStep, 0);
  }
};

// Cuts a stream into pieces of the given sizes (the last size repeats).
std::vector<Bytes> Pieces(const Bytes& stream, std::vector<std::size_t> sizes) {
  std::vector<Bytes> pieces;
  std::size_t at = 0, i = 0;
  while (at < stream.size()) {
    const std::size_t n = std::min(sizes[std::min(i++, sizes.size() - 1)], stream.size() - at);
    pieces.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(at),
                        stream.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
  }
  return pieces;
}

Bytes Length(std::uint32_t n) {
  Bytes bytes;
  PutU32(bytes, 0, n);
  return bytes;
}

struct FramingCase {
  const char* name;
  std::uint32_t maxReceiveSize;
  Bytes stream;
  std::vector<std::size_t> pieceSizes;
  std::vector<Bytes> records;  // expected, in order
  CutResult last;              // the result the last cut gives
  std::int32_t capacityAfter;  // receive buffer size at the end
};

class ReceiveFramingTest : public ClientTest {};

TEST_F(ReceiveFramingTest, CutsRecordsFromStreamsInAnyPieces) {
  const Bytes r24 = Record(24), r276 = Record(276, 4, 7), r4 = Record(4), r3000 = Record(3000, 9, 3);
  const Bytes r1000a = Record(1000, 1, 5), r1000b = Record(1000, 2, 6), r100 = Record(100, 3, 8);
  const Bytes zeros(6, 0);

  const FramingCase cases[] = {
      {"one record, byte by byte", 41088, r24, {1}, {r24}, CutResult::NeedMore, 2048},
      {"three records in odd pieces", 41088, Concat({r24, r276, r4}), {7, 3, 100, 1, 250}, {r24, r276, r4},
       CutResult::NeedMore, 2048},
      {"two records in one receive", 41088, Concat({r24, r276}), {300}, {r24, r276}, CutResult::NeedMore, 2048},
      {"a 4-byte record is its length field", 41088, r4, {4}, {r4}, CutResult::NeedMore, 2048},
      {"length field split over two receives", 41088, r24, {2, 22}, {r24}, CutResult::NeedMore, 2048},
      {"one above the limit, with only its length in", 100, Length(101), {4}, {}, CutResult::TooLarge, 2048},
      {"at the limit", 276, r276, {276}, {r276}, CutResult::NeedMore, 2048},
      {"length 1", 41088, Length(1), {4}, {}, CutResult::BadLength, 2048},
      {"length 2", 41088, Length(2), {4}, {}, CutResult::BadLength, 2048},
      {"length 3", 41088, Length(3), {4}, {}, CutResult::BadLength, 2048},
      {"a run of zero bytes ahead of a record", 41088, Concat({zeros, r24}), {30}, {Bytes{}, r24},
       CutResult::NeedMore, 2048},
      {"a run of zero bytes alone", 41088, Bytes(9, 0), {9}, {Bytes{}}, CutResult::NeedMore, 2048},
      {"a 3000-byte record grows the buffer to 4096", 41088, r3000, {1500, 1500}, {r3000}, CutResult::NeedMore,
       4096},
      {"a partial record at the end of a full buffer moves to the front", 41088, Concat({r1000a, r1000b, r100}),
       {2048, 52}, {r1000a, r1000b, r100}, CutResult::NeedMore, 2048},
  };
  for (const FramingCase& c : cases) {
    SCOPED_TRACE(c.name);
    Framing framing(c.maxReceiveSize);
    for (const Bytes& piece : Pieces(c.stream, c.pieceSizes)) framing.Feed(piece);
    EXPECT_EQ(framing.records, c.records);
    EXPECT_EQ(framing.results.back(), c.last);
    EXPECT_EQ(framing.recv.RecvCapacity, c.capacityAfter);
    if (c.last == CutResult::NeedMore && framing.recv.RecvRead == framing.recv.RecvWrite) {
      EXPECT_EQ(framing.recv.RecvRead, framing.recv.RecvBuffer) << "an emptied buffer starts again at its front";
    }
  }
}

TEST_F(ReceiveFramingTest, TwoWholeRecordsGiveReadyTwiceThenNeedMoreAndAnEmptyBuffer) {
  Framing framing(41088);
  framing.Feed(Concat({Record(24), Record(40)}));
  EXPECT_EQ(framing.results,
            (std::vector<CutResult>{CutResult::RecordReady, CutResult::RecordReady, CutResult::NeedMore}));
  EXPECT_EQ(framing.recv.RecvRead, framing.recv.RecvBuffer);
  EXPECT_EQ(framing.recv.RecvWrite, framing.recv.RecvBuffer);
}

TEST_F(ReceiveFramingTest, ASplitRecordKeepsTheArrayOfItsFirstAttempt) {
  Framing framing(41088);
  const Bytes record = Record(500);
  framing.Feed(Bytes(record.begin(), record.begin() + 100));
  ASSERT_NE(framing.holder.Data, nullptr);
  const std::uint8_t* array = framing.holder.Data;
  const std::uint64_t allocations = fake::AllocationCount();
  framing.Feed(Bytes(record.begin() + 100, record.begin() + 300));
  EXPECT_EQ(framing.holder.Data, array);
  EXPECT_EQ(fake::AllocationCount(), allocations) << "no new array for the same record";
  framing.Feed(Bytes(record.begin() + 300, record.end()));
  EXPECT_EQ(framing.records, std::vector<Bytes>{record});
}

TEST_F(ReceiveFramingTest, ThePartialRecordMovedToTheFrontIsAppendedTo) {
  Framing framing(41088);
  const Bytes first = Record(2000), second = Record(100, 3, 9);
  const Bytes stream = Concat({first, second});
  framing.Feed(Bytes(stream.begin(), stream.begin() + 2048));  // fills the buffer to its end
  ASSERT_EQ(framing.records.size(), 1u);
  EXPECT_EQ(framing.recv.RecvRead, framing.recv.RecvBuffer);
  EXPECT_EQ(framing.recv.RecvWrite - framing.recv.RecvBuffer, 48) << "the 48 bytes of the second record moved";
  EXPECT_EQ(framing.recv.FreeTail(), 2000u);
  framing.Feed(Bytes(stream.begin() + 2048, stream.end()));
  EXPECT_EQ(framing.records.back(), second);
}

TEST_F(ReceiveFramingTest, ALengthTheBufferCanNeverHoldIsRefusedBeforeAnyAllocation) {
  // The configured limit admits it, but the buffer stops growing at 1 MiB.
  Framing framing(4000000);
  const std::uint64_t allocations = fake::AllocationCount();
  framing.Feed(Length(0x100001));
  EXPECT_EQ(framing.results.back(), CutResult::TooLarge);
  EXPECT_EQ(fake::AllocationCount(), allocations);
  EXPECT_EQ(framing.holder.Data, nullptr);
}

TEST_F(ReceiveFramingTest, ARecordOfTheBufferLimitItselfGrowsToItAndIsCut) {
  Framing framing(4000000);
  const Bytes record = Record(0x100000, 4, 11);
  for (const Bytes& piece : Pieces(record, {65536})) framing.Feed(piece);
  ASSERT_EQ(framing.records.size(), 1u);
  EXPECT_EQ(framing.records[0], record);
  EXPECT_EQ(framing.recv.RecvCapacity, kReceiveBufferLimit);
}

TEST_F(ReceiveFramingTest, NoArrayForARecordIsNoMemory) {
  struct MemoryCase {
    const char* name;
    Bytes first;  // fed before the failure is armed
    Bytes second;
  };
  const Bytes big = Record(3000);
  const MemoryCase cases[] = {
      {"the record's own array", Bytes{}, Record(24)},
      {"growing the buffer", Bytes(big.begin(), big.begin() + 1000), Bytes(big.begin() + 1000, big.begin() + 2048)},
  };
  for (const MemoryCase& c : cases) {
    SCOPED_TRACE(c.name);
    Framing framing(41088);
    framing.Feed(c.first);
    fake::FailAllocation(1);
    framing.Feed(c.second);
    EXPECT_EQ(framing.results.back(), CutResult::NoMemory);
    EXPECT_TRUE(framing.records.empty());
    fake::FailAllocation(kNone);
  }
}

}  // namespace
}  // namespace simbus::test
