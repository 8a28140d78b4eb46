// Small records that travel as runs, seen from outside: the order and the
// counts an application observes, the receive limit around the run length,
// a run split over blocks when memory runs out, a record that stays as it
// was while more arrive or while the procedure writes into it, and records
// of the host read where the host keeps them whatever their alignment.
#include <algorithm>
#include <string>

#include "simbus/dispatch.h"
#include "simbus/host_link.h"
#include "simbus/message_block.h"
#include "simbus/received_records.h"
#include "test_support.h"

namespace simbus::test {
namespace {

class ReceivedRunsTest : public ClientTest {
 protected:
  // Completes reads with the bytes, as many as the buffer takes each time,
  // until the bytes are all in or no read is pending (the link closed).
  static void ReceiveInReads(ChannelKind kind, const Bytes& bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
      auto io = fake::Oldest(ReadOp(kind));
      if (!io) return;
      const std::size_t n = std::min<std::size_t>(io->Length, bytes.size() - at);
      fake::CompleteRead(*io, 0, Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                       bytes.begin() + static_cast<std::ptrdiff_t>(at + n)));
      at += n;
    }
  }
};

// Every record of the blocks, walked as dispatch walks them.
std::vector<Bytes> RecordsOf(BlockList& list) {
  std::vector<Bytes> out;
  for (MessageBlock* b = list.Front(); b; b = b->Next) {
    ReceivedRecord record;
    while (NextRecord(*b, record)) out.emplace_back(record.Data, record.Data + record.Length);
  }
  return out;
}

// Whatever the receive limit, records up to it are delivered in the
// stream's order, and a whole record one above it closes the link after
// them with RecordTooLarge; every record, shown or not, posted its message.
TEST_F(ReceivedRunsTest, TheReceiveLimitHoldsOnBothSidesOfTheRunLengthAndTheRecordsBeforeAreDelivered) {
  for (std::uint32_t limit : {12u, 13u, 100u, 1023u, 1024u, 1025u, 3000u}) {
    SCOPED_TRACE(limit);
    Restart();
    ClientConnection* connection = Connect(ChannelKind::Socket, limit);
    connection->SetNotification(nullptr, kWindow, kMessage, 0);
    const Bytes atLimit = Record(limit, 4, 7), shortOne = Record(8), smallest = Record(12, 4, 2);
    ReceiveInReads(ChannelKind::Socket,
                   Concat({smallest, atLimit, shortOne, Record(4), atLimit, Record(limit + 1, 4, 9)}));
    EXPECT_EQ(connection->LastCloseReason(), CloseReason::RecordTooLarge);
    EXPECT_EQ(connection->CloseStatus(), kStatusEAbort);
    EXPECT_EQ(Posts(), 5u + 1u) << "five records, then the break";
    Seen seen;
    EXPECT_EQ(SimBus_CallDispatch(connection, &CollectRecord, &seen), kStatusEAbort);
    EXPECT_EQ(seen.records, (std::vector<Bytes>{smallest, atLimit, atLimit}));
    for (const void* at : seen.at) EXPECT_EQ(reinterpret_cast<std::uintptr_t>(at) % kHeapAlignment, 0u);
    CloseAndDrain(connection);
  }
}

// Records of a run left off the heap's alignment are shown from a copy of
// their own: every length around the copy's 16-byte pieces, at every offset
// a 4-byte record length can leave, arrives whole and aligned.
TEST_F(ReceivedRunsTest, EveryLengthOfARunArrivesWholeAndAlignedWhereverTheStreamLeftIt) {
  ClientConnection* connection = Connect(ChannelKind::Socket);
  std::vector<Bytes> sent;
  for (std::uint32_t length : {12u, 13u, 14u, 15u, 16u, 17u, 20u, 31u, 32u, 33u, 47u, 48u, 49u, 100u, 1024u})
    for (std::uint32_t shift = 0; shift < 4; ++shift) {
      sent.push_back(Record(12 + 4 * shift, 4, static_cast<std::uint8_t>(shift)));
      sent.push_back(Record(length, 4, static_cast<std::uint8_t>(length)));
    }
  Bytes stream;
  for (const Bytes& record : sent) stream.insert(stream.end(), record.begin(), record.end());
  ReceiveInReads(ChannelKind::Socket, stream);
  Seen seen;
  EXPECT_EQ(SimBus_CallDispatch(connection, &CollectRecord, &seen), kSimBusOk);
  EXPECT_EQ(seen.records, sent);
  for (const void* at : seen.at) EXPECT_EQ(reinterpret_cast<std::uintptr_t>(at) % kHeapAlignment, 0u);
  CloseAndDrain(connection);
}

// A run longer than the room of the block at hand and than every spare goes
// whole into a new block, and the spares too small for it are let go; when
// that block cannot be had, the run fills the spare with whole records, and
// the records that fitted are kept, in order, and counted.
TEST_F(ReceivedRunsTest, ARunSplitOverBlocksKeepsTheRecordsThatFittedWhenTheNextBlockCannotBeHad) {
  std::vector<Bytes> records;
  Bytes run;
  for (std::uint8_t i = 0; i < 32; ++i) {
    records.push_back(Record(128, 4, i));
    run.insert(run.end(), records.back().begin(), records.back().end());
  }
  for (bool memory : {true, false}) {
    SCOPED_TRACE(memory ? "with memory" : "without memory for the second block");
    RecordWriter writer;
    writer.Spares().PushBack(NewBlock(kMinRecordBlock));
    writer.Expect(static_cast<std::uint32_t>(run.size()));
    fake::FailAllocation(memory ? 0 : 1);
    EXPECT_EQ(writer.TakeRun(run.data(), static_cast<std::uint32_t>(run.size()), 32), memory);
    fake::FailAllocation(0);
    const std::uint32_t counted = writer.Records();
    BlockList filled = writer.TakeFilled();
    std::uint32_t inBlocks = 0;
    for (MessageBlock* b = filled.Front(); b; b = b->Next) inBlocks += b->Records;
    const std::vector<Bytes> seen = RecordsOf(filled);
    EXPECT_EQ(counted, seen.size());
    EXPECT_EQ(inBlocks, seen.size()) << "the blocks' counts are what dispatch numbers records by";
    if (memory) {
      EXPECT_EQ(seen, records);
      EXPECT_EQ(filled.Count(), 1u) << "a block of its own, not the spare cut into";
      EXPECT_TRUE(writer.Spares().Empty()) << "the spare too small for the runs is let go";
    } else {
      ASSERT_FALSE(seen.empty()) << "the spare had room for some";
      EXPECT_LT(seen.size(), records.size());
      EXPECT_EQ(seen, std::vector<Bytes>(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(seen.size())));
    }
    filled.FreeAll();
  }
}

// The record a procedure holds is not touched by reads that queue more
// records while it runs, however many; they wait for the next call.
TEST_F(ReceivedRunsTest, ARecordStaysAsItWasWhileReadsQueueMoreDuringItsProcedure) {
  ClientConnection* connection = Connect(ChannelKind::Pipe);
  const Bytes first = Record(24, 4, 1), second = Record(25, 4, 2);
  ASSERT_TRUE(Receive(ChannelKind::Pipe, Concat({first, second})));
  std::vector<Bytes> later;
  Bytes laterStream;
  for (std::uint8_t i = 0; i < 60; ++i) {
    later.push_back(Record(static_cast<std::uint32_t>(16 + i), 4, static_cast<std::uint8_t>(100 + i)));
    laterStream.insert(laterStream.end(), later.back().begin(), later.back().end());
  }
  Seen seen;
  seen.during = [&](Seen& s) {
    const auto* held = static_cast<const std::uint8_t*>(s.at.back());
    const Bytes before = s.records.back();
    if (s.records.size() <= 2) ReceiveInReads(ChannelKind::Pipe, laterStream);
    EXPECT_EQ(Bytes(held, held + before.size()), before) << "record " << s.records.size() << " changed";
  };
  EXPECT_EQ(SimBus_CallDispatch(connection, &CollectRecord, &seen), kSimBusOk);
  EXPECT_EQ(seen.records, (std::vector<Bytes>{first, second}));
  seen.during = nullptr;
  EXPECT_EQ(SimBus_CallDispatch(connection, &CollectRecord, &seen), kSimBusOk);
  std::vector<Bytes> expected{first, second};
  expected.insert(expected.end(), later.begin(), later.end());
  expected.insert(expected.end(), later.begin(), later.end());
  EXPECT_EQ(seen.records, expected);
  CloseAndDrain(connection);
}

// A procedure may write into the bytes it is given; the records after it in
// the same run still arrive as sent.
void KVO_CALL CollectThenScribble(void* record, std::uint32_t length, void* context) {
  CollectRecord(record, length, context);
  std::memset(record, 0xFF, length);
}

TEST_F(ReceivedRunsTest, AProcedureThatWritesIntoItsRecordLeavesTheNextRecordsOfTheRunWhole) {
  ClientConnection* connection = Connect(ChannelKind::Socket);
  std::vector<Bytes> sent;
  Bytes stream;
  for (std::uint32_t length : {16u, 32u, 20u, 12u, 48u, 13u, 64u}) {
    sent.push_back(Record(length, 4, static_cast<std::uint8_t>(length)));
    stream.insert(stream.end(), sent.back().begin(), sent.back().end());
  }
  ReceiveInReads(ChannelKind::Socket, stream);
  Seen seen;
  EXPECT_EQ(SimBus_CallDispatch(connection, &CollectThenScribble, &seen), kSimBusOk);
  EXPECT_EQ(seen.records, sent);
  CloseAndDrain(connection);
}

// The host's record is shown where the host keeps it, whatever the address
// the host chose: it is the host's memory, lent for the procedure's call,
// and records of the in-process link are never copied on the way.
std::vector<void*>* g_returned = nullptr;
void KVO_CALL NoteReturn(std::uint32_t, std::uint32_t, void* buffer) { g_returned->push_back(buffer); }

TEST_F(ReceivedRunsTest, AHostRecordAtAnAddressOffTheHeapsAlignmentIsShownWhereTheHostKeepsIt) {
  std::vector<void*> returned;
  g_returned = &returned;
  ClientConnection* connection = Connect(ChannelKind::Pipe);
  connection->Host().LinkId.store(9);
  ASSERT_TRUE(connection->Host().Publish({nullptr, nullptr, nullptr, &NoteReturn}));
  alignas(16) std::uint8_t hostMemory[64] = {};
  const Bytes record = Record(24, 4, 3);
  std::uint8_t* at = hostMemory + 4;  // off the heap's alignment
  std::memcpy(at, record.data(), record.size());
  ASSERT_TRUE(connection->QueueHostRecord(at, static_cast<std::uint32_t>(record.size())));
  Seen seen;
  EXPECT_EQ(SimBus_CallDispatch(connection, &CollectRecord, &seen), kSimBusOk);
  EXPECT_EQ(seen.records, std::vector<Bytes>{record});
  ASSERT_EQ(seen.at.size(), 1u);
  EXPECT_EQ(seen.at[0], at) << "the host's record was shown from a copy";
  EXPECT_EQ(returned, std::vector<void*>{at});
  CloseAndDrain(connection);
  g_returned = nullptr;
}

}  // namespace
}  // namespace simbus::test
