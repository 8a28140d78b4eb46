// Every allocation an operation makes fails in turn, one run each: a read
// of several records, requests and their flush, a dispatch whose procedure
// makes requests, records the simulator delivers in its own buffers. Each
// run must end cleanly: the link closes with OutOfMemory or the operation
// answers its error, nothing already accepted is lost or repeated, nothing
// leaks (the fixture counts live allocations), nothing crashes.
#include <algorithm>
#include <string>

#include "simbus/host_link.h"
#include "simbus/send_batch.h"
#include "simbus/wire_records.h"
#include "tests/fakes/fault_sweep.h"
#include "test_support.h"

namespace simbus::test {
namespace {

// Runs four client operations through the sweep, each given as two lambdas: the first performs the
// operation, the second checks the outcome from the run's number and whether the failure was met.
// The connection is opened outside the first lambda, before the sweep and again after each run
// that met its failure, so every run starts on a fresh link. A run that met none leaves no link
// open. Live allocations are counted before the first connection and compared after each close and
// drain, before the next open.
class AllocationSweepTest : public ClientTest {
 protected:
  // Reads the bytes in as many reads as the buffer takes.
  static void ReceiveAll(ChannelKind kind, const Bytes& bytes) {
    // The pending read is looked up anew each time round, because completing one starts the next,
    // whose address and length may differ.
    for (std::size_t at = 0; at < bytes.size();) {
      auto io = fake::Oldest(ReadOp(kind));
      ASSERT_TRUE(io);
      const std::size_t n = std::min<std::size_t>(io->Length, bytes.size() - at);
      fake::CompleteRead(*io, 0, Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                       bytes.begin() + static_cast<std::ptrdiff_t>(at + n)));
      at += n;
    }
  }
  // The first `n` of `all`.
  static std::vector<Bytes> Prefix(const std::vector<Bytes>& all, std::size_t n) {
    // Clamped, so a caller that saw more records than were sent gets a shorter vector and a failed
    // comparison, not a range past the end.
    return std::vector<Bytes>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(n, all.size())));
  }
};

TEST_F(AllocationSweepTest, AReadOfSeveralRecordsQueuesWhatItCouldAndClosesWithOutOfMemory) {
  for (ChannelKind kind : kBothKinds) {
    SCOPED_TRACE(KindName(kind));
    Restart();
    // One read that fills the buffer: twenty records, more than one block
    // of entries holds, and the start of a record too large for the buffer.
    std::vector<Bytes> records;
    for (std::uint8_t i = 0; i < 20; ++i) records.push_back(Record(100, 4, i));
    const Bytes large = Record(3000, 4, 99);
    Bytes read;
    for (const Bytes& r : records) read.insert(read.end(), r.begin(), r.end());
    // The twenty records take 2000 bytes, so the large record's first kReceiveBufferInitial - 2000
    // bytes fill the read exactly.
    read.insert(read.end(), large.begin(), large.begin() + (kReceiveBufferInitial - 2000));
    ASSERT_EQ(read.size(), kReceiveBufferInitial);

    const std::int64_t live = fake::LiveAllocations();
    const os::OsHandle event = os::CreateEventW(false, false);
    auto open = [&] {
      ClientConnection* c = Connect(kind);
      c->SetNotification(nullptr, nullptr, 0, event);
      return c;
    };
    ClientConnection* connection = open();
    const int runs = fake::SweepAllocationFailures(
        [&] { ASSERT_TRUE(Receive(kind, read)); },
        [&](int k, bool fired) {
          SCOPED_TRACE(k);
          // Dispatched before the link's state is looked at, since records queued ahead of a break
          // can still be dispatched.
          const std::vector<Bytes> seen = DispatchAll(connection);
          if (connection->IsBroken()) {
            EXPECT_TRUE(fired);
            EXPECT_EQ(connection->LastCloseReason(), CloseReason::OutOfMemory);
            EXPECT_EQ(connection->CloseStatus(), kStatusEOutOfMemory);
            EXPECT_EQ(SimBus_SetNotificationGroupPriority(connection, 0, 1), kStatusEOutOfMemory);
            // How many were queued depends on which allocation failed, so any count passes, but a
            // gap or a repeat does not: sixteen seen must be records 0 to 15.
            EXPECT_EQ(seen, Prefix(records, seen.size())) << "what was queued came in order, none twice";
            EXPECT_EQ(fake::PendingCount(ReadOp(kind)), 0u);
          } else {
            // Only a larger buffer was missed: there was room to read on.
            EXPECT_EQ(seen, records);
            EXPECT_EQ(fake::PendingCount(ReadOp(kind)), 1u);
            // Sends the rest of the large record, from the byte where the first read stopped, so
            // it arrives whole only if the buffered start was kept.
            ReceiveAll(kind, Bytes(large.begin() + (kReceiveBufferInitial - 2000), large.end()));
            EXPECT_EQ(DispatchAll(connection), std::vector<Bytes>{large});
          }
          // An outstanding read holds a reference to the channel, so its memory goes back only
          // once the drain has completed that read.
          CloseAndDrain(connection);
          EXPECT_EQ(fake::LiveAllocations(), live) << "run " << k << " leaked";
          connection = fired ? open() : nullptr;
        });
    // Two runs that fail, one for each of these allocations, and the last run that meets no
    // failure make three.
    EXPECT_GE(runs, 3) << "a block of entries and a larger buffer, at least";
    os::CloseHandle(event);
  }
}

TEST_F(AllocationSweepTest, RequestsWithoutMemoryAnswerEFailAndTheFlushSendsExactlyTheOthers) {
  ClientConnection* connection = nullptr;
  std::vector<SimBusResult> answers;
  FlushResult flushed = FlushResult::Empty;
  const std::int64_t live = fake::LiveAllocations();
  auto open = [&] {
    connection = Connect(ChannelKind::Socket);
    // With AutoFlush off the requests gather in the batch until FlushBatch, which is what makes
    // one write of them all.
    connection->Batch().AutoFlush = false;
  };
  open();
  const int runs = fake::SweepAllocationFailures(
      [&] {
        answers.clear();
        // The batch's block is made, then grows twice.
        answers.push_back(SimBus_SetNotificationGroupPriority(connection, 0, 1));
        for (std::uint32_t id = 2; id <= 5; ++id)
          answers.push_back(SimBus_MapClientEventToSimEvent(connection, id, "EVENT"));
        flushed = FlushBatch(connection);
      },
      [&](int k, bool fired) {
        SCOPED_TRACE(k);
        std::vector<std::uint32_t> sent;  // the ids of the requests that answered 0
        // Pairs with the answers by position. The priority request has no client event id, so 1
        // stands for it; the mapped events use 2 to 5.
        const std::uint32_t ids[] = {1, 2, 3, 4, 5};
        for (std::size_t i = 0; i < answers.size(); ++i) {
          EXPECT_TRUE(answers[i] == kSimBusOk || answers[i] == kSimBusFail) << answers[i];
          if (answers[i] == kSimBusOk) sent.push_back(ids[i]);
        }
        EXPECT_EQ(sent.size(), fired ? 4u : 5u) << "only the request that met the failure is refused";
        const std::vector<Bytes> written = CompleteWrites(fake::IoOp::WSASend);
        EXPECT_EQ(flushed, sent.empty() ? FlushResult::Empty : FlushResult::Sent);
        ASSERT_EQ(written.size(), sent.empty() ? 0u : 1u) << "one flush, one write";
        std::vector<std::uint32_t> inWrite;
        std::uint32_t number = 0;
        for (std::size_t at = 0; !written.empty() && at < written[0].size();) {
          const std::uint32_t size = GetU32(written[0], at);
          // Besides covering the fields read below, this keeps a size of 0 from looping for ever.
          ASSERT_GE(size, 24u);
          // A refused request uses up no number: if the second is refused, ids 1, 3, 4 and 5 carry
          // send numbers 1, 2, 3 and 4.
          EXPECT_EQ(GetU32(written[0], at + 12), ++number) << "send numbers run on without gaps";
          inWrite.push_back(GetU32(written[0], at + 8) == kRecordIdSetGroupPriority ? 1 : GetU32(written[0], at + 16));
          at += size;
        }
        EXPECT_EQ(inWrite, sent);
        EXPECT_FALSE(connection->IsBroken()) << "no memory for a request does not break the link";
        CloseAndDrain(connection);
        EXPECT_EQ(fake::LiveAllocations(), live);
        if (fired) open();
      });
  // Three failing runs and the one that meets no failure.
  EXPECT_EQ(runs, 4) << "the block made and grown twice";
}

TEST_F(AllocationSweepTest, ADispatchDeliversEveryRecordWhateverTheProcedureCouldNotSend) {
  ClientConnection* connection = nullptr;
  const std::vector<Bytes> records = {Record(16, 4, 1), Record(40, 4, 2), Record(24, 4, 3)};
  std::vector<SimBusResult> answers;
  Seen seen;
  // Captures the connection variable by reference, so the same hook serves each link that open()
  // puts there.
  seen.during = [&](Seen& s) {
    answers.push_back(SimBus_MapClientEventToSimEvent(connection, static_cast<std::uint32_t>(s.records.size()), "E"));
  };
  DispatchResult result = DispatchResult::NothingDispatched;
  const std::int64_t live = fake::LiveAllocations();
  auto open = [&] {
    connection = Connect(ChannelKind::Pipe);
    // Two records in one read and the third in another, so the dispatch has to carry on across
    // reads.
    ASSERT_TRUE(Receive(ChannelKind::Pipe, Concat({records[0], records[1]})));
    ASSERT_TRUE(Receive(ChannelKind::Pipe, records[2]));
  };
  open();
  fake::SweepAllocationFailures(
      [&] {
        seen.records.clear();
        answers.clear();
        result = DispatchQueued(connection, &CollectRecord, &seen);
      },
      [&](int k, bool fired) {
        SCOPED_TRACE(k);
        EXPECT_EQ(result, DispatchResult::Drained);
        EXPECT_EQ(seen.records, records);
        // One answer for each record: a refused request must not keep the procedure from being
        // called for the next.
        ASSERT_EQ(answers.size(), records.size());
        std::size_t accepted = 0;
        for (SimBusResult a : answers) {
          EXPECT_TRUE(a == kSimBusOk || a == kSimBusFail) << a;
          accepted += a == kSimBusOk;
        }
        // Only the run without a failure must accept every request; the others may accept fewer.
        if (!fired) {
          EXPECT_EQ(accepted, records.size());
        }
        // AutoFlush is left alone here, and each accepted request leaves as a write of its own, so
        // three accepted make three writes.
        EXPECT_EQ(CompleteWrites().size(), accepted);
        CloseAndDrain(connection);
        EXPECT_EQ(fake::LiveAllocations(), live);
        if (fired) open();
      });
}

// GiveBack is a plain function without a context argument, so it finds the running test's list
// through this pointer.
std::vector<void*>* g_returned = nullptr;
void KVO_CALL GiveBack(std::uint32_t, std::uint32_t, void* buffer) { g_returned->push_back(buffer); }

TEST_F(AllocationSweepTest, ARecordTheSimulatorDeliversIsQueuedOrItsBufferGoesStraightBack) {
  constexpr std::uint32_t kLinkId = 12;
  std::vector<void*> returned;
  g_returned = &returned;
  Bytes buffers[3] = {Record(20, 4, 1), Record(30, 4, 2), Record(40, 4, 3)};  // the simulator's memory
  ClientConnection* connection = nullptr;
  const std::int64_t live = fake::LiveAllocations();
  auto open = [&] {
    connection = Connect(ChannelKind::Pipe);
    // As the Open reply and the host's functions leave a linked connection.
    connection->Host().LinkId.store(kLinkId);
    connection->Host().State.store(HostLinkState::Registered);
    // Only the last of the four functions is supplied, the one that takes buffers back.
    ASSERT_TRUE(connection->Host().Publish({nullptr, nullptr, nullptr, &GiveBack}));
  };
  open();
  fake::SweepAllocationFailures(
      [&] {
        for (Bytes& b : buffers)
          DeliverHostRecord(kLinkId, connection->ConnectionSerial(), static_cast<std::uint32_t>(b.size()), b.data());
      },
      [&](int k, bool fired) {
        SCOPED_TRACE(k);
        // Those not queued came back at once; the rest are shown, in order,
        // and come back after.
        const std::vector<void*> atOnce = returned;
        Seen seen;
        // Dispatching gives each shown buffer back too, adding to `returned`, so the copy above
        // has to be taken first.
        EXPECT_EQ(SimBus_CallDispatch(connection, &CollectRecord, &seen), kSimBusOk);
        EXPECT_EQ(seen.records.size() + atOnce.size(), 3u);
        if (!fired) {
          EXPECT_TRUE(atOnce.empty());
        }
        // Sorting both lists compares them whatever the order. If the first buffer was refused,
        // atOnce holds buffer 0 and seen.at holds 1 and 2, and together they must be all three.
        std::vector<const void*> all(atOnce.begin(), atOnce.end());
        all.insert(all.end(), seen.at.begin(), seen.at.end());
        std::sort(all.begin(), all.end());
        std::vector<const void*> expected = {buffers[0].data(), buffers[1].data(), buffers[2].data()};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(all, expected) << "each buffer either shown or given back, none twice";
        // Compares positions in `buffers`, because the addresses themselves say nothing about the
        // order of delivery.
        EXPECT_TRUE(std::is_sorted(seen.at.begin(), seen.at.end(), [&](const void* a, const void* b) {
          auto index = [&](const void* p) {
            for (int i = 0; i < 3; ++i)
              if (buffers[i].data() == p) return i;
            return -1;
          };
          return index(a) < index(b);
        })) << "in the order delivered";
        EXPECT_EQ(returned.size(), 3u) << "every buffer went back";
        // Unlike a failure while framing a read, one while queueing a delivered record leaves the
        // link open.
        EXPECT_FALSE(connection->IsBroken());
        // The list is shared by all runs, so it must be empty before the next one delivers.
        returned.clear();
        CloseAndDrain(connection);
        EXPECT_EQ(fake::LiveAllocations(), live);
        if (fired) open();
      });
  // The list is local to this test, so the pointer must not outlast it.
  g_returned = nullptr;
}

}  // namespace
}  // namespace simbus::test
