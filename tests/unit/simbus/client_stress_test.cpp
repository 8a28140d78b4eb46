// Many threads on one connection at once, as in the simulator: I/O threads
// complete receives (records cut across pieces) and writes, the application
// thread pumps dispatch, and another thread sends requests and then closes.
// Run under TSan it shows reads and writes started racing the close, the
// list walk racing the close, and the references that keep the channel
// alive until its last operation has come back.
#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "simbus/dispatch.h"
#include "test_support.h"

namespace simbus::test {
namespace {

using namespace std::chrono_literals;

std::uint32_t SizeOf(std::uint32_t sequence) { return 16 + (sequence * 37) % 200; }

Bytes StressRecord(std::uint32_t sequence) {
  const std::uint32_t size = SizeOf(sequence);
  Bytes bytes(size);
  PutU32(bytes, 0, size);
  PutU32(bytes, 4, 1);
  PutU32(bytes, 8, 4);
  PutU32(bytes, 12, sequence);
  for (std::uint32_t i = 16; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(sequence + i);
  return bytes;
}

// The simulator's side of one connection: an endless stream of records.
struct Stream {
  std::uint32_t next = 1;
  Bytes pending;
  Bytes Take(std::size_t n) {
    while (pending.size() < n) {
      const Bytes record = StressRecord(next++);
      pending.insert(pending.end(), record.begin(), record.end());
    }
    Bytes piece(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n));
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n));
    return piece;
  }
};

struct Delivered {
  std::atomic<std::uint32_t> count{0};
  std::uint32_t last = 0;  // only the dispatching thread touches it
  std::atomic<bool> malformed{false};
};

void KVO_CALL Check(void* record, std::uint32_t length, void* context) {
  auto* delivered = static_cast<Delivered*>(context);
  const auto* bytes = static_cast<const std::uint8_t*>(record);
  const std::uint32_t sequence = GetU32(bytes + 12);
  bool good = length == GetU32(bytes) && length == SizeOf(sequence) && sequence > delivered->last;
  for (std::uint32_t i = 16; good && i < length; ++i) good = bytes[i] == static_cast<std::uint8_t>(sequence + i);
  if (!good) delivered->malformed = true;
  delivered->last = sequence;
  delivered->count.fetch_add(1);
}

class ClientStressTest : public ClientTest {};

TEST_F(ClientStressTest, CompletionsDispatchAndCloseRaceWithoutLossCorruptionOrLeak) {
  constexpr int kRounds = 24;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    Restart();
    const ChannelKind kind = round % 2 ? ChannelKind::Socket : ChannelKind::Pipe;
    ClientConnection* connection = Connect(kind, 41088);
    Delivered delivered;
    ASSERT_EQ(SimBus_CallDispatch(connection, &Check, &delivered), kSimBusOk);

    std::atomic<bool> stop{false};
    std::thread receiver([&, seed = round] {
      std::minstd_rand random(static_cast<unsigned>(seed + 1));
      Stream stream;
      while (!stop) {
        auto read = fake::WaitForPending(ReadOp(kind), 1ms);
        if (!read) continue;
        if (fake::IsStillOpen(*read) || random() % 2) {
          // Bytes, also those that arrived just before the handle closed.
          const std::size_t n = 1 + random() % std::min<std::uint32_t>(read->Length, 700);
          fake::CompleteRead(*read, 0, stream.Take(n));
        } else {
          fake::Complete(*read, os::kStatusCancelled, 0);
        }
      }
    });
    std::thread writer([&] {
      while (!stop) {
        auto write = fake::WaitForPending(WriteOp(kind), 1ms);
        if (write) fake::Complete(*write, fake::IsStillOpen(*write) ? 0 : os::kStatusCancelled, write->Length);
      }
    });
    std::thread application([&] {
      while (!stop) SimBus_CallDispatch(nullptr, kPumpProcedureMarker, kPumpContextMarker);
    });
    std::thread closer([&] {
      for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(SimBus_SetNotificationGroupPriority(connection, 0, static_cast<std::uint32_t>(i)), kSimBusOk);
        std::this_thread::yield();
      }
      // Unwritten requests would go with the close: it waits for all of them.
      EXPECT_TRUE(WaitUntil([&] { return delivered.count >= 40 && fake::Writes().size() >= 20; }));
      CloseConnection(connection);
    });
    closer.join();
    WaitUntil([] { return Globals().LiveChannelCount.load() == 0; });
    stop = true;
    receiver.join();
    writer.join();
    application.join();

    EXPECT_EQ(Globals().LiveChannelCount.load(), 0u) << "an operation never came back";
    EXPECT_GE(delivered.count.load(), 40u);
    EXPECT_FALSE(delivered.malformed) << "a record was lost, repeated or cut from stale bytes";
    const auto writes = fake::Writes();
    ASSERT_EQ(writes.size(), 20u) << "every request went out, one write each";
    for (std::size_t i = 0; i < writes.size(); ++i) {
      EXPECT_EQ(writes[i].size(), 24u);
      EXPECT_EQ(GetU32(writes[i], 12), i + 1) << "in the order they were made";
    }
  }
}

// A read or write started while another thread closes the channel: every
// start and the close take the state lock, so no call ever reaches a handle
// the close has closed (its value may already belong to a newer handle).
// The fake yields at every call's entry to widen each window; it records a
// call on a closed handle as a violation.
TEST_F(ClientStressTest, ReadsAndWritesStartedBesideACloseNeverReachTheClosedHandle) {
  constexpr int kRounds = 300;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    Restart();
    fake::YieldAtCallEntry(true);
    const ChannelKind kind = round % 2 ? ChannelKind::Socket : ChannelKind::Pipe;
    ClientConnection* connection = Connect(kind, 41088);
    auto read = fake::Oldest(ReadOp(kind));
    ASSERT_TRUE(read);
    // Some reads after this completion finish at once, so that the
    // completion's thread starts several in a row.
    for (int i = 0; i < round % 4; ++i) fake::ScriptNextRead(ReadOp(kind), StressRecord(100 + i));
    if (round % 8 == 3) fake::ScriptNextIo(WriteOp(kind), 0);
    std::atomic<bool> go{false};
    std::thread completer([&] {
      while (!go) std::this_thread::yield();
      fake::CompleteRead(*read, 0, StressRecord(1));
    });
    std::thread requester([&] {
      while (!go) std::this_thread::yield();
      for (std::uint32_t i = 0; i < 3; ++i) static_cast<void>(SimBus_SetNotificationGroupPriority(connection, 0, i));
    });
    std::thread writer([&] {
      while (!go) std::this_thread::yield();
      // The first write's completion starts the next one.
      if (auto write = fake::WaitForPending(WriteOp(kind), std::chrono::milliseconds(round % 3)))
        fake::Complete(*write, fake::IsStillOpen(*write) ? 0 : os::kStatusCancelled, write->Length);
    });
    std::thread closer([&] {
      while (!go) std::this_thread::yield();
      connection->Close(CloseReason::Orderly, 0);
    });
    go = true;
    for (std::thread* t : {&completer, &requester, &writer, &closer}) t->join();
    fake::YieldAtCallEntry(false);
    EXPECT_EQ(connection->State(), ChannelState::Closed);
    CloseConnection(connection);
    // What is still outstanding comes back cancelled and lets the channel go.
    while (!fake::Pending().empty()) DrainPending();
    EXPECT_EQ(Globals().LiveChannelCount.load(), 0u);
  }
}

}  // namespace
}  // namespace simbus::test
