// Receive framing: records cut from a stream that arrives in any pieces,
// through the one entry, Consume, into a sink that records what it is given.
#include <algorithm>

#include "simbus/receive_framing.h"
#include "test_support.h"

namespace simbus::test {
namespace {

// Keeps every record it is handed; refuses from the n-th on when asked to.
class RecordingSink final : public RecordSink {
 public:
  bool Take(const std::uint8_t* record, std::uint32_t length) override {
    ++calls;
    if (refuseFrom != 0 && calls >= refuseFrom) return false;
    if (length != 0) {
      EXPECT_NE(record, nullptr);
    }
    if (keep) records.emplace_back(record, record + length);
    return true;
  }
  std::vector<Bytes> records;
  std::uint32_t calls = 0;
  std::uint32_t refuseFrom = 0;  // 0: never
  bool keep = true;
};

// What a channel does with a framing unit: every piece is read into the
// free space (as many reads as it takes), and each read is consumed.
struct Framing {
  ReceiveFraming framing;
  RecordingSink sink;
  std::vector<FramingResult> results;  // one per read
  std::vector<std::uint32_t> capacities;  // after each read

  explicit Framing(std::uint32_t maxReceiveSize) { EXPECT_TRUE(framing.AllocateBuffer(maxReceiveSize)); }

  bool Stopped() const { return !results.empty() && results.back() != FramingResult::NeedMore; }

  // Reads of at most `readSize` bytes each (0: as much as fits).
  void Feed(const Bytes& piece, std::size_t readSize = 0) {
    std::size_t done = 0;
    while (!Stopped() && done < piece.size()) {
      ASSERT_GT(framing.FreeLength(), 0u) << "a read would be started into a full buffer";
      std::size_t n = std::min<std::size_t>(framing.FreeLength(), piece.size() - done);
      if (readSize != 0) n = std::min(n, readSize);
      std::memcpy(framing.WriteAt(), piece.data() + done, n);
      done += n;
      results.push_back(framing.Consume(static_cast<std::uint32_t>(n), sink));
      capacities.push_back(framing.Capacity());
      // Whatever is left is at most the start of one record, at the front
      // (after a failure the link closes and the buffer is not looked at).
      if (!Stopped()) {
        EXPECT_EQ(framing.FreeLength(), framing.Capacity() - framing.Buffered());
      }
    }
  }

  // The buffer's start, as the next read would see it with nothing buffered.
  std::uint8_t* FrontOf() { return framing.WriteAt() - framing.Buffered(); }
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
  std::vector<Bytes> records;   // expected, in order
  FramingResult last;           // what the last read gives
  std::uint32_t capacityAfter;  // the buffer's size at the end
};

class ReceiveFramingTest : public ClientTest {};

TEST_F(ReceiveFramingTest, CutsRecordsFromStreamsInAnyPieces) {
  const Bytes r24 = Record(24), r276 = Record(276, 4, 7), r4 = Record(4), r3000 = Record(3000, 9, 3);
  const Bytes r1000a = Record(1000, 1, 5), r1000b = Record(1000, 2, 6), r100 = Record(100, 3, 8);
  const Bytes zeros(6, 0);

  const FramingCase cases[] = {
      {"one record, byte by byte", 41088, r24, {1}, {r24}, FramingResult::NeedMore, 2048},
      {"three records in odd pieces", 41088, Concat({r24, r276, r4}), {7, 3, 100, 1, 250}, {r24, r276, r4},
       FramingResult::NeedMore, 2048},
      {"two records in one read", 41088, Concat({r24, r276}), {300}, {r24, r276}, FramingResult::NeedMore, 2048},
      {"a 4-byte record is its length field", 41088, r4, {4}, {r4}, FramingResult::NeedMore, 2048},
      {"length field split over two reads", 41088, r24, {2, 22}, {r24}, FramingResult::NeedMore, 2048},
      {"one above the limit, with only its length in", 100, Length(101), {4}, {}, FramingResult::TooLarge, 2048},
      {"one above the limit after a good record", 100, Concat({r24, Length(101)}), {28}, {r24},
       FramingResult::TooLarge, 2048},
      {"at the limit", 276, r276, {276}, {r276}, FramingResult::NeedMore, 2048},
      {"length 1", 41088, Length(1), {4}, {}, FramingResult::BadLength, 2048},
      {"length 2", 41088, Length(2), {4}, {}, FramingResult::BadLength, 2048},
      {"length 3 after a good record", 41088, Concat({r24, Length(3)}), {28}, {r24}, FramingResult::BadLength,
       2048},
      {"a run of zero bytes ahead of a record", 41088, Concat({zeros, r24}), {30}, {Bytes{}, r24},
       FramingResult::NeedMore, 2048},
      {"a run of zero bytes alone is one empty record", 41088, Bytes(9, 0), {9}, {Bytes{}},
       FramingResult::NeedMore, 2048},
      {"two runs of zero bytes apart are two", 41088, Concat({Bytes(5, 0), r24, Bytes(7, 0)}), {36},
       {Bytes{}, r24, Bytes{}}, FramingResult::NeedMore, 2048},
      // A run means the same however the reads cut it: the zeros of the next
      // read go on with it instead of starting a length.
      {"a run of zero bytes cut inside by a read", 1024, Concat({Bytes(5, 0), r24}), {4, 25}, {Bytes{}, r24},
       FramingResult::NeedMore, 2048},
      {"a run of zero bytes cut after it", 1024, Concat({Bytes(5, 0), r24}), {5, 24}, {Bytes{}, r24},
       FramingResult::NeedMore, 2048},
      {"a run of zero bytes over three reads", 1024, Concat({Bytes(9, 0), r24}), {4, 4, 25}, {Bytes{}, r24},
       FramingResult::NeedMore, 2048},
      // Read alone, the zero left over and the first bytes of the record
      // would pass for a length of 6144 within the limit, and the records
      // after it would never come.
      {"a run of zero bytes cut inside, where what follows would pass for a length", 41088,
       Concat({Bytes(5, 0), r24, r276}), {4, 300}, {Bytes{}, r24, r276}, FramingResult::NeedMore, 2048},
      {"a 3000-byte record grows the buffer to fit it", 41088, r3000, {1500, 1500}, {r3000},
       FramingResult::NeedMore, 4096},
      {"a read that fills the buffer doubles it", 41088, Concat({r1000a, r1000b, r100}), {2048, 52},
       {r1000a, r1000b, r100}, FramingResult::NeedMore, 4096},
  };
  for (const FramingCase& c : cases) {
    SCOPED_TRACE(c.name);
    Framing framing(c.maxReceiveSize);
    for (const Bytes& piece : Pieces(c.stream, c.pieceSizes)) framing.Feed(piece);
    EXPECT_EQ(framing.sink.records, c.records);
    ASSERT_FALSE(framing.results.empty());
    EXPECT_EQ(framing.results.back(), c.last);
    EXPECT_EQ(framing.framing.Capacity(), c.capacityAfter);
    if (c.last == FramingResult::NeedMore) {
      EXPECT_EQ(framing.framing.Buffered(), 0u) << "every byte belonged to a whole record";
      EXPECT_EQ(framing.framing.FreeLength(), framing.framing.Capacity()) << "the next read gets all the space";
    }
  }
}

TEST_F(ReceiveFramingTest, TheUnfinishedRestMovesToTheFrontAfterEveryRead) {
  Framing framing(41088);
  const Bytes first = Record(1000), second = Record(100, 3, 9);
  const Bytes stream = Concat({first, second});
  framing.Feed(Bytes(stream.begin(), stream.begin() + 1048));
  ASSERT_EQ(framing.sink.records, std::vector<Bytes>{first});
  EXPECT_EQ(framing.framing.Buffered(), 48u) << "the 48 bytes of the second record";
  EXPECT_EQ(framing.framing.FreeLength(), framing.framing.Capacity() - 48u) << "moved to the front";
  const Bytes front(framing.FrontOf(), framing.FrontOf() + 48);
  EXPECT_EQ(front, Bytes(second.begin(), second.begin() + 48));
  framing.Feed(Bytes(stream.begin() + 1048, stream.end()));
  EXPECT_EQ(framing.sink.records.back(), second);
  EXPECT_EQ(framing.framing.Buffered(), 0u);
}

TEST_F(ReceiveFramingTest, FullReadsDoubleTheBufferUpToItsBusyLimit) {
  struct GrowthCase {
    const char* name;
    std::uint32_t maxReceiveSize;
    std::uint32_t limit;  // where doubling stops
  };
  const GrowthCase cases[] = {
      {"small records: 64 KiB", 1024, kReceiveBufferBusy},
      {"records up to 200000 bytes: the largest accepted", 200000, 200000},
      {"records up to 4 MB: 1 MiB", 4000000, kReceiveBufferLimit},
  };
  for (const GrowthCase& c : cases) {
    SCOPED_TRACE(c.name);
    Framing framing(c.maxReceiveSize);
    framing.sink.keep = false;
    // Records of 16 bytes, so that every read that fills the buffer leaves
    // nothing unfinished: only the filling makes it grow.
    const Bytes record = Record(16);
    std::uint32_t expected = kReceiveBufferInitial;
    std::uint32_t records = 0;
    for (int fullReadsAtTheLimit = 0; fullReadsAtTheLimit < 2;) {
      const std::uint32_t room = framing.framing.FreeLength();
      ASSERT_EQ(room % 16, 0u);
      Bytes bytes;
      bytes.reserve(room);
      for (std::uint32_t i = 0; i < room / 16; ++i) bytes.insert(bytes.end(), record.begin(), record.end());
      fullReadsAtTheLimit += expected == c.limit;
      framing.Feed(bytes);
      records += room / 16;
      expected = std::min(expected * 2, c.limit);
      ASSERT_EQ(framing.framing.Capacity(), expected);
    }
    EXPECT_EQ(framing.sink.calls, records);
    EXPECT_EQ(framing.results.back(), FramingResult::NeedMore);
  }
}

TEST_F(ReceiveFramingTest, AReadThatDoesNotFillTheBufferKeepsItsSize) {
  Framing framing(41088);
  for (int read = 0; read < 50; ++read) framing.Feed(Concat({Record(500), Record(1000)}));
  EXPECT_EQ(framing.sink.records.size(), 100u);
  EXPECT_EQ(framing.framing.Capacity(), kReceiveBufferInitial);
}

TEST_F(ReceiveFramingTest, ALengthTheBufferCanNeverHoldIsRefusedBeforeAnyAllocation) {
  // The configured limit admits it, but the buffer stops growing at 1 MiB.
  Framing framing(4000000);
  const std::uint64_t allocations = fake::AllocationCount();
  framing.Feed(Length(kReceiveBufferLimit + 1));
  EXPECT_EQ(framing.results.back(), FramingResult::TooLarge);
  EXPECT_EQ(fake::AllocationCount(), allocations);
  EXPECT_EQ(framing.framing.Capacity(), kReceiveBufferInitial);
}

TEST_F(ReceiveFramingTest, ARecordOfTheBufferLimitItselfGrowsToItAndIsCut) {
  Framing framing(4000000);
  const Bytes record = Record(kReceiveBufferLimit, 4, 11);
  for (const Bytes& piece : Pieces(record, {65536})) framing.Feed(piece);
  ASSERT_EQ(framing.sink.records.size(), 1u);
  EXPECT_EQ(framing.sink.records[0], record);
  EXPECT_EQ(framing.framing.Capacity(), kReceiveBufferLimit);
}

TEST_F(ReceiveFramingTest, AnUnfinishedRecordGrowsTheBufferOnceToThePowerOfTwoThatHoldsIt) {
  Framing framing(41088);
  const Bytes record = Record(20000, 4, 2);
  framing.Feed(Bytes(record.begin(), record.begin() + 100));
  EXPECT_EQ(framing.framing.Capacity(), 32768u);
  const std::uint64_t allocations = fake::AllocationCount();
  framing.Feed(Bytes(record.begin() + 100, record.end()), 1000);
  EXPECT_EQ(fake::AllocationCount(), allocations) << "the rest of the record needs no other buffer";
  EXPECT_EQ(framing.sink.records, std::vector<Bytes>{record});
}

TEST_F(ReceiveFramingTest, WithoutMemoryAGrowthIsMissedWhileThereIsRoomAndNoMemoryOnceThereIsNone) {
  struct MemoryCase {
    const char* name;
    std::vector<Bytes> reads;  // each with its next allocation failing
    FramingResult result;
  };
  const Bytes big = Record(3000);
  const MemoryCase cases[] = {
      {"an unfinished record that does not fit", {Bytes(big.begin(), big.begin() + 1000)}, FramingResult::NeedMore},
      {"and then fills the buffer",
       {Bytes(big.begin(), big.begin() + 1000), Bytes(big.begin() + 1000, big.begin() + 2048)},
       FramingResult::NoMemory},
      {"a full read that would double it", {Concat({Record(1024), Record(1024)})}, FramingResult::NeedMore},
  };
  for (const MemoryCase& c : cases) {
    SCOPED_TRACE(c.name);
    Framing framing(41088);
    for (const Bytes& read : c.reads) {
      fake::FailAllocation(1);
      framing.Feed(read);
      EXPECT_TRUE(fake::AllocationFailureFired());
      fake::FailAllocation(0);
    }
    EXPECT_EQ(framing.results.size(), c.reads.size()) << "one read each";
    EXPECT_EQ(framing.results.back(), c.result);
    EXPECT_EQ(framing.framing.Capacity(), kReceiveBufferInitial);
  }
}

TEST_F(ReceiveFramingTest, ARecordTheSinkCannotKeepIsNoMemoryAndTheRecordsBeforeItWereTaken) {
  for (std::uint32_t refused : {1u, 2u, 3u}) {
    SCOPED_TRACE(refused);
    Framing framing(41088);
    framing.sink.refuseFrom = refused;
    const Bytes a = Record(24, 4, 1), b = Record(40, 4, 2), c = Record(16, 4, 3);
    framing.Feed(Concat({a, b, c}));
    EXPECT_EQ(framing.results.back(), FramingResult::NoMemory);
    const std::vector<Bytes> all = {a, b, c};
    EXPECT_EQ(framing.sink.records, std::vector<Bytes>(all.begin(), all.begin() + (refused - 1)));
  }
}

// Takes runs as runs, and says what it was given, one line per call.
class RunSink final : public RecordSink {
 public:
  bool Take(const std::uint8_t* record, std::uint32_t length) override {
    calls.push_back("take " + std::to_string(length));
    if (length) {
      EXPECT_EQ(ReadRecordLength(record), length);
    }
    return true;
  }
  bool TakeRun(const std::uint8_t* bytes, std::uint32_t length, std::uint32_t records) override {
    std::string call = "run";
    for (std::uint32_t at = 0, n = 0; n < records; ++n) {
      const std::uint32_t size = ReadRecordLength(bytes + at);
      call += " " + std::to_string(size);
      at += size;
      if (n + 1 == records) {
        EXPECT_EQ(at, length) << "a run ends where its last record ends";
      }
    }
    calls.push_back(call);
    return refuseRuns == 0 || --refuseRuns != 0;
  }
  std::vector<std::string> calls;
  int refuseRuns = 0;  // the n-th run is refused
};

// Whole records up to 1 KiB (and the largest accepted) are handed over as
// runs; anything else (a larger record, a zero run, a failure, the end of
// what is whole) ends the run first, so the sink sees the stream's order.
TEST_F(ReceiveFramingTest, SmallWholeRecordsAreTakenAsRunsInTheStreamsOrder) {
  struct RunCase {
    const char* name;
    std::uint32_t maxReceiveSize;
    Bytes stream;
    std::vector<std::string> calls;
    FramingResult result;
  };
  const Bytes unfinished = Record(40);
  const RunCase cases[] = {
      {"small records and a large one between",
       41088,
       Concat({Record(24), Record(25), Record(1100), Record(13), Record(12)}),
       {"run 24 25", "take 1100", "run 13 12"},
       FramingResult::NeedMore},
      {"1 KiB is small", 41088, Concat({Record(1024), Record(12)}), {"run 1024 12"}, FramingResult::NeedMore},
      {"one byte more is not", 41088, Concat({Record(1025), Record(12)}), {"take 1025", "run 12"},
       FramingResult::NeedMore},
      {"a zero run between",
       41088,
       Concat({Record(24), Bytes(9, 0), Record(16), Record(16)}),
       {"run 24", "take 0", "run 16 16"},
       FramingResult::NeedMore},
      {"an unfinished record at the end",
       41088,
       Concat({Record(24), Record(24), Bytes(unfinished.begin(), unfinished.begin() + 10)}),
       {"run 24 24"},
       FramingResult::NeedMore},
      {"the records before a length too large",
       500,
       Concat({Record(24), Record(300), Length(501)}),
       {"run 24 300"},
       FramingResult::TooLarge},
      {"the records before a bad length",
       41088,
       Concat({Record(24), Length(3)}),
       {"run 24"},
       FramingResult::BadLength},
      {"a limit below 1 KiB bounds the run",
       100,
       Concat({Record(100), Record(101)}),
       {"run 100"},
       FramingResult::TooLarge},
  };
  for (const RunCase& c : cases) {
    SCOPED_TRACE(c.name);
    ReceiveFraming framing;
    ASSERT_TRUE(framing.AllocateBuffer(c.maxReceiveSize));
    RunSink sink;
    ASSERT_LE(c.stream.size(), framing.FreeLength()) << "one read";
    std::memcpy(framing.WriteAt(), c.stream.data(), c.stream.size());
    EXPECT_EQ(framing.Consume(static_cast<std::uint32_t>(c.stream.size()), sink), c.result);
    EXPECT_EQ(sink.calls, c.calls);
  }
  // A run the sink cannot keep is out of memory, and nothing after it is cut.
  ReceiveFraming framing;
  ASSERT_TRUE(framing.AllocateBuffer(41088));
  RunSink sink;
  sink.refuseRuns = 1;
  const Bytes stream = Concat({Record(24), Record(1100), Record(24)});
  std::memcpy(framing.WriteAt(), stream.data(), stream.size());
  EXPECT_EQ(framing.Consume(static_cast<std::uint32_t>(stream.size()), sink), FramingResult::NoMemory);
  EXPECT_EQ(sink.calls, (std::vector<std::string>{"run 24"}));
}

TEST_F(ReceiveFramingTest, EachResultClosesTheLinkWithItsReasonAndStatus) {
  struct CauseCase {
    FramingResult result;
    CloseReason reason;
    std::int32_t status;
  };
  for (const CauseCase& c : {CauseCase{FramingResult::TooLarge, CloseReason::RecordTooLarge, kStatusEAbort},
                             CauseCase{FramingResult::BadLength, CloseReason::BadRecordLength, kStatusEAbort},
                             CauseCase{FramingResult::NoMemory, CloseReason::OutOfMemory, kStatusEOutOfMemory}}) {
    const CloseCause cause = CloseCauseOf(c.result);
    EXPECT_EQ(cause.Reason, c.reason);
    EXPECT_EQ(cause.Status, c.status);
  }
}

TEST_F(ReceiveFramingTest, AFreshBufferForgetsWhatWasBufferedAndFreeingItTwiceIsHarmless) {
  Framing framing(41088);
  const Bytes partial = Record(100);
  framing.Feed(Bytes(partial.begin(), partial.begin() + 30));
  ASSERT_EQ(framing.framing.Buffered(), 30u);
  framing.framing.Discard();
  EXPECT_EQ(framing.framing.Buffered(), 0u);
  framing.Feed(Record(24));
  EXPECT_EQ(framing.sink.records, std::vector<Bytes>{Record(24)}) << "nothing of the discarded bytes is cut";
  framing.framing.FreeBuffer();
  framing.framing.FreeBuffer();
  EXPECT_FALSE(framing.framing.HasBuffer());
}

}  // namespace
}  // namespace simbus::test
