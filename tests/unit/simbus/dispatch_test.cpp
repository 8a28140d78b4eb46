// Receive queue and dispatch: delivery order, short and empty records,
// broken links, the all-connections pump and its list walk, notifications,
// requests made from the procedure, passes of one connection on two threads,
// and records in the host's buffers.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "simbus/dispatch.h"
#include "simbus/host_link.h"
#include "test_support.h"

namespace simbus::test {
namespace {

class DispatchTest : public ClientTest {};

TEST_F(DispatchTest, QueuedRecordsAreDeliveredOldestFirstAndShortOnesDropped) {
  ClientConnection* connection = Connect(ChannelKind::Pipe);
  const Bytes a = Record(24, 4, 1), b = Record(12, 2, 2), c = Record(276, 4, 3);
  ASSERT_TRUE(Receive(ChannelKind::Pipe, Concat({a, Record(8), b, Bytes(5, 0), c})));
  Seen seen;
  EXPECT_EQ(SimBus_CallDispatch(connection, &CollectRecord, &seen), kSimBusOk);
  EXPECT_EQ(seen.records, (std::vector<Bytes>{a, b, c})) << "the 8-byte record and the zero run are not shown";
  EXPECT_TRUE(connection->Received().Empty());
  EXPECT_EQ(connection->DispatchCallback(), &CollectRecord);
  EXPECT_EQ(connection->DispatchContext(), &seen);
  CloseAndDrain(connection);
}

// Small records travel packed as the stream brought them; whatever their
// lengths put them at, the procedure sees each aligned as the heap aligns,
// and a record it holds stays as it was while a nested pass hands out others.
TEST_F(DispatchTest, RecordsOfAnyLengthAreShownAlignedAndStayWholeWhileANestedPassRuns) {
  ClientConnection* connection = Connect(ChannelKind::Socket);
  std::vector<Bytes> sent;
  std::uint8_t fill = 1;
  for (std::uint32_t length : {24u, 25u, 13u, 276u, 14u, 1024u, 1025u, 2000u, 31u, 12u})
    sent.push_back(Record(length, 4, fill++));
  Bytes stream;
  for (const Bytes& r : sent) stream.insert(stream.end(), r.begin(), r.end());
  // In reads smaller than the smallest buffer, so records also cross reads.
  for (std::size_t at = 0; at < stream.size(); at += 1000) {
    const auto from = stream.begin() + static_cast<std::ptrdiff_t>(at);
    ASSERT_TRUE(Receive(ChannelKind::Socket, Bytes(from, from + static_cast<std::ptrdiff_t>(
                                                                   std::min<std::size_t>(1000, stream.size() - at)))));
  }
  Seen seen;
  bool nested = false;
  seen.during = [&](Seen& s) {
    if (s.records.size() != 2 || nested) return;
    nested = true;
    const auto* held = static_cast<const std::uint8_t*>(s.at.back());
    const Bytes before(held, held + s.records.back().size());
    EXPECT_EQ(SimBus_CallDispatch(connection, &CollectRecord, &s), kSimBusOk);
    EXPECT_EQ(Bytes(held, held + before.size()), before) << "the outer pass's record changed under it";
  };
  EXPECT_EQ(SimBus_CallDispatch(connection, &CollectRecord, &seen), kSimBusOk);
  EXPECT_EQ(seen.records, sent);
  for (const void* at : seen.at) EXPECT_EQ(reinterpret_cast<std::uintptr_t>(at) % kHeapAlignment, 0u);
  CloseAndDrain(connection);
}

TEST_F(DispatchTest, ARunOfZeroBytesIsOneRecordThatNotifiesAndIsNeverShown) {
  ClientConnection* connection = Connect(ChannelKind::Socket);
  const os::OsHandle event = os::CreateEventW(false, false);
  connection->SetNotification(nullptr, nullptr, 0, event);
  ASSERT_TRUE(Receive(ChannelKind::Socket, Bytes(40, 0)));
  EXPECT_EQ(fake::SignalCount(event), 1u);
  EXPECT_FALSE(connection->Received().Empty()) << "queued like any record";
  Seen seen;
  EXPECT_EQ(SimBus_CallDispatch(connection, &CollectRecord, &seen), kSimBusOk);
  EXPECT_TRUE(seen.records.empty());
  EXPECT_TRUE(connection->Received().Empty());
  EXPECT_FALSE(connection->IsBroken());
  CloseAndDrain(connection);
  os::CloseHandle(event);
}

TEST_F(DispatchTest, ARecordArrivingWhileTheProcedureRunsWaitsForTheNextCall) {
  ClientConnection* connection = Connect(ChannelKind::Socket);
  const os::OsHandle event = os::CreateEventW(false, false);
  connection->SetNotification(nullptr, nullptr, 0, event);
  ASSERT_TRUE(Receive(ChannelKind::Socket, Record(24, 4, 1)));
  Seen seen;
  seen.during = [](Seen& s) {
    if (s.records.size() == 1) {
      ASSERT_TRUE(Receive(ChannelKind::Socket, Record(30, 4, 2)));
    }
  };
  EXPECT_EQ(SimBus_CallDispatch(connection, &CollectRecord, &seen), kSimBusOk);
  EXPECT_EQ(seen.records, (std::vector<Bytes>{Record(24, 4, 1)}));
  EXPECT_FALSE(connection->Received().Empty());
  EXPECT_EQ(fake::SignalCount(event), 2u) << "the application was told of the one that waits";
  EXPECT_EQ(SimBus_CallDispatch(connection, &CollectRecord, &seen), kSimBusOk);
  EXPECT_EQ(seen.records, (std::vector<Bytes>{Record(24, 4, 1), Record(30, 4, 2)}));
  CloseAndDrain(connection);
  os::CloseHandle(event);
}

// A server that sends a record for every one it sees handled: each call
// hands over what was queued when it began and returns, so that the
// simulator's thread running the pump is never kept for ever.
TEST_F(DispatchTest, AServerThatKeepsSendingCannotKeepOneCallFromReturning) {
  for (bool pump : {false, true}) {
    SCOPED_TRACE(pump ? "the pump" : "SimBus_CallDispatch");
    Restart();
    ClientConnection* connection = Connect(ChannelKind::Pipe);
    constexpr std::uint8_t kSent = 12;
    std::uint8_t sent = 3;
    ASSERT_TRUE(Receive(ChannelKind::Pipe, Concat({Record(20, 4, 1), Record(20, 4, 2), Record(20, 4, 3)})));
    Seen seen;
    seen.during = [&](Seen&) {
      if (sent < kSent) {
        ++sent;
        ASSERT_TRUE(Receive(ChannelKind::Pipe, Record(20, 4, sent)));
      }
    };
    connection->RememberDispatch(&CollectRecord, &seen);
    std::vector<std::size_t> perCall;
    while (seen.records.size() < kSent && perCall.size() < kSent) {
      const std::size_t before = seen.records.size();
      if (pump)
        SimBus_CallDispatch(nullptr, kPumpProcedureMarker, kPumpContextMarker);
      else
        EXPECT_EQ(SimBus_CallDispatch(connection, &CollectRecord, &seen), kSimBusOk);
      perCall.push_back(seen.records.size() - before);
    }
    EXPECT_EQ(perCall, (std::vector<std::size_t>{3, 3, 3, 3}));
    std::vector<Bytes> expected;
    for (std::uint8_t i = 1; i <= kSent; ++i) expected.push_back(Record(20, 4, i));
    EXPECT_EQ(seen.records, expected);
    CloseAndDrain(connection);
  }
}

// A and B come in one read; inside A's procedure C arrives and the procedure
// dispatches again, directly or through the pump. The inner pass hands over
// what its outer pass had not yet handed, then what was queued when it began;
// D, arriving inside it, waits for the next call.
TEST_F(DispatchTest, ANestedDispatchKeepsTheOrderAndHandsOverOnlyWhatWasQueuedWhenItBegan) {
  for (bool pump : {false, true}) {
    SCOPED_TRACE(pump ? "the pump" : "SimBus_CallDispatch");
    Restart();
    ClientConnection* connection = Connect(ChannelKind::Socket);
    const Bytes a = Record(16, 4, 1), b = Record(28, 4, 2), c = Record(20, 4, 3), d = Record(24, 4, 4);
    ASSERT_TRUE(Receive(ChannelKind::Socket, Concat({a, b})));
    Seen seen;
    int depth = 0;
    std::vector<int> depths;
    seen.during = [&](Seen& s) {
      depths.push_back(depth);
      if (s.records.size() == 1) {
        ASSERT_TRUE(Receive(ChannelKind::Socket, c));
        ++depth;
        if (pump)
          SimBus_CallDispatch(nullptr, kPumpProcedureMarker, kPumpContextMarker);
        else
          EXPECT_EQ(SimBus_CallDispatch(connection, &CollectRecord, &s), kSimBusOk);
        --depth;
      } else if (s.records.size() == 2) {
        ASSERT_TRUE(Receive(ChannelKind::Socket, d));
      }
    };
    EXPECT_EQ(SimBus_CallDispatch(connection, &CollectRecord, &seen), kSimBusOk);
    EXPECT_EQ(seen.records, (std::vector<Bytes>{a, b, c}));
    EXPECT_EQ(depths, (std::vector<int>{0, 1, 1})) << "B and C are handed over by the inner pass";
    EXPECT_FALSE(connection->Received().Empty());
    EXPECT_EQ(SimBus_CallDispatch(connection, &CollectRecord, &seen), kSimBusOk);
    EXPECT_EQ(seen.records, (std::vector<Bytes>{a, b, c, d}));
    CloseAndDrain(connection);
  }
}

// ---- passes of one connection on two threads ----

// A procedure that may run on any thread: each record's kind (the tests
// number their records by kind), which thread handed it out, and whether it
// ever ran while another thread was inside it (a nested call on the same
// thread is no overlap).
struct Handed {
  std::mutex lock;
  std::vector<std::uint32_t> kinds;
  std::vector<std::thread::id> threads;
  std::vector<std::thread::id> inside;  // one entry per procedure running
  bool overlapped = false;
  std::atomic<std::size_t> count{0};
  std::function<void(std::uint32_t kind)> during;  // on the thread handing out, after the record was noted

  std::vector<std::uint32_t> Kinds() {
    std::lock_guard hold(lock);
    return kinds;
  }
  bool Overlapped() {
    std::lock_guard hold(lock);
    return overlapped;
  }
};

void KVO_CALL NoteRecord(void* record, std::uint32_t length, void* context) {
  auto* handed = static_cast<Handed*>(context);
  const std::thread::id self = std::this_thread::get_id();
  const std::uint32_t kind = length >= 12 ? GetU32(static_cast<const std::uint8_t*>(record) + 8) : 0;
  {
    std::lock_guard hold(handed->lock);
    for (std::thread::id running : handed->inside) handed->overlapped |= running != self;
    handed->inside.push_back(self);
    handed->kinds.push_back(kind);
    handed->threads.push_back(self);
  }
  handed->count.fetch_add(1);
  if (handed->during) handed->during(kind);
  std::lock_guard hold(handed->lock);
  handed->inside.erase(std::find(handed->inside.begin(), handed->inside.end(), self));
}

std::vector<std::uint32_t> OneTo(std::uint32_t last) {
  std::vector<std::uint32_t> kinds;
  for (std::uint32_t k = 1; k <= last; ++k) kinds.push_back(k);
  return kinds;
}

// The application's thread is inside its procedure for record 1 when
// another thread dispatches the same connection, by SimBus_CallDispatch or
// through the pump (the host's thread and the simulator's, as at a
// module's start). That pass hands out nothing and returns at once, the
// records waiting; a pass nested in the procedure still hands out the rest
// in order; and once the first thread's pass is over, the other thread's
// next call is served.
TEST_F(DispatchTest, APassOnAnotherThreadWhileOneRunsHandsOutNothingAndTheRecordsWait) {
  for (bool pump : {false, true}) {
    SCOPED_TRACE(pump ? "the other thread pumps" : "the other thread calls SimBus_CallDispatch");
    Restart();
    ClientConnection* connection = Connect(ChannelKind::Socket);
    ASSERT_TRUE(Receive(ChannelKind::Socket, Concat({Record(16, 1), Record(20, 2), Record(24, 3)})));
    Handed handed;
    std::atomic<bool> otherReturned{false};
    std::atomic<SimBusResult> otherAnswer{0};
    auto otherPass = [&] {
      otherAnswer = pump ? SimBus_CallDispatch(nullptr, kPumpProcedureMarker, kPumpContextMarker)
                         : SimBus_CallDispatch(connection, &NoteRecord, &handed);
      otherReturned = true;
    };
    std::size_t heldByOther = 0, handedByNested = 0;
    std::thread other;
    handed.during = [&](std::uint32_t kind) {
      if (kind != 1) return;
      ASSERT_TRUE(Receive(ChannelKind::Socket, Concat({Record(16, 4), Record(16, 5)})));
      other = std::thread(otherPass);
      // A pass that waited for this one would never return from here.
      ASSERT_TRUE(WaitUntil([&] { return otherReturned.load(); })) << "the other thread's pass waited";
      heldByOther = handed.count.load() - 1;
      const std::size_t before = handed.count.load();
      EXPECT_EQ(SimBus_CallDispatch(connection, &NoteRecord, &handed), kSimBusOk);
      handedByNested = handed.count.load() - before;
    };
    EXPECT_EQ(SimBus_CallDispatch(connection, &NoteRecord, &handed), kSimBusOk);
    if (other.joinable()) other.join();
    EXPECT_EQ(otherAnswer.load(), pump ? kSimBusFail : kSimBusOk) << "answered as for an empty queue";
    EXPECT_EQ(heldByOther, 0u) << "the other thread's pass handed records out";
    EXPECT_EQ(handedByNested, 4u) << "the nested pass hands out what its outer pass had not, then its own";
    EXPECT_EQ(handed.Kinds(), OneTo(5));
    EXPECT_FALSE(handed.Overlapped()) << "two threads ran the procedure at once";
    {
      std::lock_guard hold(handed.lock);
      EXPECT_EQ(std::count(handed.threads.begin(), handed.threads.end(), std::this_thread::get_id()), 5);
    }
    EXPECT_TRUE(connection->Received().Empty());

    // The first thread's pass is over: the other thread's next call is served.
    handed.during = nullptr;
    ASSERT_TRUE(Receive(ChannelKind::Socket, Record(16, 6)));
    otherReturned = false;
    std::thread later(otherPass);
    later.join();
    EXPECT_EQ(handed.Kinds(), OneTo(6));
    {
      std::lock_guard hold(handed.lock);
      EXPECT_NE(handed.threads.back(), std::this_thread::get_id());
    }
    CloseAndDrain(connection);
  }
}

// Two threads dispatch one connection over and over while a third completes
// its reads, one to three records each: every record is handed out exactly
// once, in order, and never on two threads at once, whichever thread's call
// hands it out.
TEST_F(DispatchTest, TwoThreadsDispatchingOneConnectionHandOutEachRecordOnceInOrder) {
  constexpr std::uint32_t kRecords = 300;
  for (bool pump : {false, true}) {
    SCOPED_TRACE(pump ? "one of them pumps" : "both call SimBus_CallDispatch");
    Restart();
    ClientConnection* connection = Connect(ChannelKind::Pipe);
    Handed handed;
    connection->RememberDispatch(&NoteRecord, &handed);
    std::atomic<bool> go{false};
    std::atomic<bool> fed{false};
    std::thread feeder([&] {
      while (!go) std::this_thread::yield();
      std::uint32_t next = 1;
      while (next <= kRecords) {
        Bytes bytes;
        for (std::uint32_t n = 0; n < 1 + next % 3 && next <= kRecords; ++n, ++next)
          bytes = Concat({bytes, Record(16 + 4 * (next % 5), next)});
        ASSERT_TRUE(Receive(ChannelKind::Pipe, bytes));
      }
      fed = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto dispatcher = [&](bool viaPump) {
      while (!go) std::this_thread::yield();
      while (!(fed && handed.count.load() >= kRecords) && std::chrono::steady_clock::now() < deadline) {
        if (viaPump)
          SimBus_CallDispatch(nullptr, kPumpProcedureMarker, kPumpContextMarker);
        else
          EXPECT_EQ(SimBus_CallDispatch(connection, &NoteRecord, &handed), kSimBusOk);
        std::this_thread::yield();
      }
    };
    std::thread first(dispatcher, false), second(dispatcher, pump);
    go = true;
    for (std::thread* t : {&feeder, &first, &second}) t->join();
    EXPECT_EQ(handed.Kinds(), OneTo(kRecords));
    EXPECT_FALSE(handed.Overlapped()) << "two threads ran the procedure at once";
    EXPECT_TRUE(connection->Received().Empty());
    CloseAndDrain(connection);
  }
}

TEST_F(DispatchTest, RecordsQueuedBeforeABreakAreDeliveredThenItsStatusAnswered) {
  ClientConnection* connection = Connect(ChannelKind::Pipe);
  ASSERT_TRUE(Receive(ChannelKind::Pipe, Concat({Record(20, 4, 1), Record(20, 4, 2)})));
  ASSERT_TRUE(Receive(ChannelKind::Pipe, Bytes{}, os::kStatusPipeBroken));
  Seen seen;
  EXPECT_EQ(SimBus_CallDispatch(connection, &CollectRecord, &seen), static_cast<SimBusResult>(os::kStatusPipeBroken));
  EXPECT_EQ(seen.records.size(), 2u);
  EXPECT_EQ(DispatchQueued(connection, &CollectRecord, &seen), DispatchResult::DrainedBroken);
  EXPECT_EQ(SimBus_CallDispatch(connection, &CollectRecord, &seen), static_cast<SimBusResult>(os::kStatusPipeBroken));
  EXPECT_EQ(seen.records.size(), 2u);
  CloseAndDrain(connection);
}

// A read may complete with a status that is neither success nor failure (an
// informational one): the link breaks, and dispatch answers that status as it
// was recorded.
TEST_F(DispatchTest, ABreakWithAnInformationalStatusIsAnsweredAsRecorded) {
  constexpr std::uint32_t kInformational = 0x40000001;
  for (ChannelKind kind : kBothKinds) {
    SCOPED_TRACE(KindName(kind));
    Restart();
    ClientConnection* connection = Connect(kind);
    ASSERT_TRUE(Receive(kind, Record(20, 4, 1)));
    ASSERT_TRUE(Receive(kind, Bytes{}, kInformational));
    ASSERT_TRUE(connection->IsBroken());
    ASSERT_EQ(static_cast<std::uint32_t>(connection->CloseStatus()), kInformational);
    Seen seen;
    EXPECT_EQ(SimBus_CallDispatch(connection, &CollectRecord, &seen), static_cast<SimBusResult>(kInformational));
    EXPECT_EQ(seen.records, std::vector<Bytes>{Record(20, 4, 1)});
    EXPECT_EQ(SimBus_CallDispatch(connection, &CollectRecord, &seen), static_cast<SimBusResult>(kInformational));
    CloseAndDrain(connection);
  }
}

TEST_F(DispatchTest, WithoutAProcedureNothingChangesAndTheRecordsWait) {
  ClientConnection* connection = Connect(ChannelKind::Pipe);
  ASSERT_TRUE(Receive(ChannelKind::Pipe, Record(24)));
  EXPECT_EQ(SimBus_CallDispatch(connection, nullptr, nullptr), kSimBusFail);
  EXPECT_FALSE(connection->Received().Empty());
  EXPECT_EQ(connection->DispatchCallback(), nullptr);
  EXPECT_EQ(DispatchQueued(connection, nullptr, nullptr), DispatchResult::NothingDispatched);

  Seen seen;
  connection->SetNotification(&CollectRecord, nullptr, 0, 0);  // the default procedure serves
  EXPECT_EQ(DispatchQueued(connection, nullptr, &seen), DispatchResult::Drained);
  EXPECT_EQ(seen.records.size(), 1u);
  EXPECT_EQ(connection->DispatchCallback(), &CollectRecord);
  CloseAndDrain(connection);
}

TEST_F(DispatchTest, ANullHandleAnswersEFailAndOnlyTheMarkersPump) {
  ClientConnection* connection = Connect(ChannelKind::Pipe);
  Seen seen;
  EXPECT_EQ(SimBus_CallDispatch(connection, &CollectRecord, &seen), kSimBusOk);  // remembers the procedure
  ASSERT_TRUE(Receive(ChannelKind::Pipe, Record(24)));
  struct NullCase {
    DispatchProc procedure;
    void* context;
  };
  for (NullCase c : {NullCase{&CollectRecord, &seen}, NullCase{kPumpProcedureMarker, nullptr},
                     NullCase{nullptr, kPumpContextMarker}}) {
    EXPECT_EQ(SimBus_CallDispatch(nullptr, c.procedure, c.context), kSimBusFail);
  }
  EXPECT_TRUE(seen.records.empty());
  EXPECT_EQ(SimBus_CallDispatch(nullptr, kPumpProcedureMarker, kPumpContextMarker), kSimBusFail);
  EXPECT_EQ(seen.records.size(), 1u);
  CloseAndDrain(connection);
}

TEST_F(DispatchTest, ThePumpDrainsEachConnectionIntoItsOwnProcedureInCreationOrder) {
  ClientConnection* first = Connect(ChannelKind::Pipe);
  ClientConnection* silent = Connect(ChannelKind::Pipe);  // never asked for dispatch
  ClientConnection* third = Connect(ChannelKind::Socket);
  std::vector<std::string> order;
  Seen one, three;
  one.during = [&](Seen&) { order.push_back("first"); };
  three.during = [&](Seen&) { order.push_back("third"); };
  SimBus_CallDispatch(first, &CollectRecord, &one);
  SimBus_CallDispatch(third, &CollectRecord, &three);
  // Each connection's pending read, oldest first: first's, silent's, third's.
  const auto reads = fake::Pending();
  ASSERT_EQ(reads.size(), 3u);
  fake::CompleteRead(reads[2], 0, Record(16, 4, 3));
  fake::CompleteRead(reads[1], 0, Record(16, 4, 2));
  fake::CompleteRead(reads[0], 0, Record(16, 4, 1));

  EXPECT_EQ(SimBus_CallDispatch(nullptr, kPumpProcedureMarker, kPumpContextMarker), kSimBusFail);
  EXPECT_EQ(order, (std::vector<std::string>{"first", "third"}));
  EXPECT_EQ(one.records, std::vector<Bytes>{Record(16, 4, 1)});
  EXPECT_EQ(three.records, std::vector<Bytes>{Record(16, 4, 3)});
  EXPECT_FALSE(silent->Received().Empty()) << "its records wait";
  for (ClientConnection* c : {first, silent, third}) CloseAndDrain(c);
}

TEST_F(DispatchTest, AProcedureMayCloseItsConnectionWhileThePumpRunsAndTheWalkGoesOn) {
  ClientConnection* doomed = Connect(ChannelKind::Pipe);
  ClientConnection* other = Connect(ChannelKind::Pipe);
  Seen closing, seen;
  closing.during = [&](Seen& s) {
    if (s.records.size() == 1) CloseConnection(doomed);
  };
  SimBus_CallDispatch(doomed, &CollectRecord, &closing);
  SimBus_CallDispatch(other, &CollectRecord, &seen);
  const auto reads = fake::Pending();
  fake::CompleteRead(reads[0], 0, Concat({Record(16, 4, 1), Record(16, 4, 2)}));
  fake::CompleteRead(reads[1], 0, Record(16, 4, 3));
  SimBus_CallDispatch(nullptr, kPumpProcedureMarker, kPumpContextMarker);
  EXPECT_EQ(closing.records.size(), 1u) << "no record is handed out once the close has begun";
  EXPECT_EQ(seen.records.size(), 1u) << "the walk goes on past the closed connection";
  EXPECT_EQ(Globals().ConnectionListHead, other);
  DrainPending();  // the closed one's read comes back and frees it
  CloseAndDrain(other);
}

TEST_F(DispatchTest, RequestsMadeFromTheProcedureGoOutAndTheirWritesComplete) {
  ClientConnection* connection = Connect(ChannelKind::Socket);
  ASSERT_TRUE(Receive(ChannelKind::Socket, Concat({Record(16, 4, 1), Record(16, 4, 2)})));
  Seen seen;
  seen.during = [&](Seen& s) {
    EXPECT_EQ(SimBus_SetNotificationGroupPriority(connection, 0, static_cast<std::uint32_t>(s.records.size())),
              kSimBusOk);
    EXPECT_EQ(SimBus_MapClientEventToSimEvent(connection, 5, "A"), kSimBusOk);
  };
  EXPECT_EQ(SimBus_CallDispatch(connection, &CollectRecord, &seen), kSimBusOk);
  const std::vector<Bytes> written = CompleteWrites(fake::IoOp::WSASend);
  ASSERT_EQ(written.size(), 4u);
  EXPECT_EQ(GetU32(written[0], 20), 1u);
  EXPECT_EQ(GetU32(written[2], 20), 2u);
  EXPECT_EQ(written[1].size(), 276u);
  CloseAndDrain(connection);
}

TEST_F(DispatchTest, EachRecordPostsOneMessageAndEachReadSignalsTheEventOnce) {
  struct NotifyCase {
    std::uint32_t message;
    std::size_t posts;
  };
  auto* window = reinterpret_cast<os::WindowHandle>(0x5000);
  for (NotifyCase c : {NotifyCase{0x8001, 3}, NotifyCase{0, 0}}) {
    Restart();
    ClientConnection* connection = Connect(ChannelKind::Pipe);
    const os::OsHandle event = os::CreateEventW(false, false);
    connection->SetNotification(nullptr, window, c.message, event);
    ASSERT_TRUE(Receive(ChannelKind::Pipe, Concat({Record(16), Record(16)})));
    ASSERT_TRUE(Receive(ChannelKind::Pipe, Record(16)));
    EXPECT_EQ(fake::CountCalls("PostMessageW(20480," + std::to_string(c.message) + ",0,0)"), c.posts);
    EXPECT_EQ(fake::CountCalls("PostMessageW"), c.posts);
    EXPECT_EQ(fake::SignalCount(event), 2u) << "one signal per read that queued records";
    CloseConnection(connection);
    DrainPending();
    EXPECT_EQ(fake::SignalCount(event), 2u) << "an orderly close notifies nobody";
    EXPECT_EQ(fake::CountCalls("PostMessageW"), c.posts);
    os::CloseHandle(event);
  }
}

// The procedure closes the module's last connection: the close finds the
// pass (and the pump) still holding it, so the last of them to let go ends
// the connection and stops WinSock, as the close would have.
TEST_F(DispatchTest, TheEventIsSignalledOnceAfterEveryReadThatQueuedRecordsAndOnlyOnceTheyAreQueued) {
  struct ReadCase {
    const char* what;
    Bytes bytes;
    std::size_t records;  // whole records the read completes
  };
  const Bytes first = Record(24, 4, 1);
  const Bytes cut = Record(40, 4, 5);
  const std::vector<ReadCase> reads = {
      {"three records", Concat({Record(24, 4, 2), Record(32, 4, 3), Record(24, 4, 4)}), 3},
      {"one record", first, 1},
      {"the start of one", Bytes(cut.begin(), cut.begin() + 10), 0},
      {"its end and one more", Concat({Bytes(cut.begin() + 10, cut.end()), Record(16, 4, 6)}), 2},
      {"a run of zero bytes", Bytes(12, 0), 1},
      {"a batch of small ones", Concat({Record(16), Record(16), Record(16), Record(16), Record(16)}), 5},
  };
  ClientConnection* connection = Connect(ChannelKind::Socket);
  auto* window = reinterpret_cast<os::WindowHandle>(0x5000);
  const os::OsHandle event = os::CreateEventW(false, false);
  connection->SetNotification(nullptr, window, 0x8001, event);
  // At every signal, what the application may dispatch: all it was told of.
  std::vector<std::size_t> visibleAtSignal;
  std::size_t dispatched = 0;
  fake::SetCallEntryHook([&](const char* call) {
    // Each read's records are dispatched before the next read, so the queue
    // holds something at a signal only if that read's records are in it.
    if (std::string(call) == "SetEvent") visibleAtSignal.push_back(connection->Received().Empty() ? 0 : 1);
  });
  std::size_t signals = 0, posts = 0;
  for (const ReadCase& r : reads) {
    SCOPED_TRACE(r.what);
    ASSERT_TRUE(Receive(ChannelKind::Socket, r.bytes));
    if (r.records) ++signals;
    posts += r.records;
    EXPECT_EQ(fake::SignalCount(event), signals) << "one signal per read that queued records, none otherwise";
    EXPECT_EQ(fake::CountCalls("PostMessageW"), posts) << "one message per record";
    ASSERT_EQ(visibleAtSignal.size(), signals);
    if (r.records) {
      EXPECT_EQ(visibleAtSignal.back(), 1u) << "signalled before its records were queued";
    }
    Seen seen;
    EXPECT_EQ(SimBus_CallDispatch(connection, &CollectRecord, &seen), kSimBusOk);
    dispatched += seen.records.size();
  }
  fake::SetCallEntryHook(nullptr);
  EXPECT_EQ(dispatched, 11u) << "the zero run is queued and never shown";
  CloseAndDrain(connection);
  os::CloseHandle(event);
}

TEST_F(DispatchTest, AProcedureThatClosesTheLastConnectionStillStopsWinSock) {
  for (bool pump : {false, true}) {
    SCOPED_TRACE(pump ? "the pump" : "SimBus_CallDispatch");
    Restart();
    ClientConnection* connection = Connect(ChannelKind::Socket);
    Globals().WinsockStarted = 1;
    Seen seen;
    seen.during = [&](Seen& s) {
      if (s.records.size() != 1) return;
      EXPECT_EQ(SimBus_Close(connection), kSimBusOk);
      EXPECT_EQ(fake::CountCalls("WSACleanup"), 0u) << "the connection is still held";
      EXPECT_EQ(Globals().WinsockStarted, 1);
    };
    connection->RememberDispatch(&CollectRecord, &seen);
    ASSERT_TRUE(Receive(ChannelKind::Socket, Concat({Record(16, 4, 1), Record(16, 4, 2)})));
    CancelClosedOnSleep();
    if (pump)
      EXPECT_EQ(SimBus_CallDispatch(nullptr, kPumpProcedureMarker, kPumpContextMarker), kSimBusFail);
    else
      EXPECT_EQ(SimBus_CallDispatch(connection, &CollectRecord, &seen), kSimBusOk);
    fake::OnSleep(nullptr);
    EXPECT_EQ(seen.records.size(), 1u);
    EXPECT_EQ(Globals().ConnectionCount.load(), 0u);
    EXPECT_EQ(fake::CountCalls("WSACleanup"), 1u);
    EXPECT_EQ(Globals().WinsockStarted, 0);
    Globals().WinsockStarted = 0;
  }
}

// ---- records in the host's buffers ----

struct Returned {
  std::uint32_t LinkId, Serial;
  const void* Buffer;
  bool operator==(const Returned&) const = default;
};
std::vector<Returned>* g_released = nullptr;
void KVO_CALL Release(std::uint32_t linkId, std::uint32_t serial, void* buffer) {
  g_released->push_back({linkId, serial, buffer});
}

TEST_F(DispatchTest, HostOwnedRecordsAreShownInPlaceAndGoBackToTheHost) {
  std::vector<Returned> released;
  g_released = &released;
  ClientConnection* connection = Connect(ChannelKind::Pipe);
  connection->Host().LinkId.store(9);
  ASSERT_TRUE(connection->Host().Publish({nullptr, nullptr, nullptr, &Release}));
  Bytes big = Record(20), small = Record(8);  // the host's own memory
  const std::int64_t live = fake::LiveAllocations();
  ASSERT_TRUE(connection->QueueHostRecord(big.data(), static_cast<std::uint32_t>(big.size())));
  ASSERT_TRUE(connection->QueueHostRecord(small.data(), static_cast<std::uint32_t>(small.size())));
  ASSERT_TRUE(Receive(ChannelKind::Pipe, Record(30, 4, 5)));  // and one of the pipe's between them
  Seen seen;
  EXPECT_EQ(SimBus_CallDispatch(connection, &CollectRecord, &seen), kSimBusOk);
  EXPECT_EQ(seen.records, (std::vector<Bytes>{Record(20), Record(30, 4, 5)})) << "the 8-byte record is not shown";
  ASSERT_FALSE(seen.at.empty());
  EXPECT_EQ(seen.at[0], big.data()) << "a host record is read where the host keeps it";
  const std::uint32_t serial = connection->ConnectionSerial();
  EXPECT_EQ(released, (std::vector<Returned>{{9, serial, big.data()}, {9, serial, small.data()}}));
  EXPECT_GE(fake::LiveAllocations(), live) << "the host's bytes are never freed by the client";
  CloseAndDrain(connection);
  g_released = nullptr;
}

TEST_F(DispatchTest, AHostRecordQueuedAfterTheCloseGoesBackWhenTheConnectionIsDestroyed) {
  std::vector<Returned> released;
  g_released = &released;
  ClientConnection* connection = Connect(ChannelKind::Pipe);
  const os::OsHandle event = os::CreateEventW(false, false);
  connection->SetNotification(nullptr, nullptr, 0, event);
  connection->Host().LinkId.store(9);
  ASSERT_TRUE(connection->Host().Publish({nullptr, nullptr, nullptr, &Release}));
  // The simulator's thread found the connection just before the close took
  // it out of the list, and queues its record after the close drained it.
  connection->AddRef();
  CloseAndDrain(connection);
  Bytes record = Record(20);  // the host's own memory: never freed by the client
  ASSERT_TRUE(connection->QueueHostRecord(record.data(), static_cast<std::uint32_t>(record.size())));
  EXPECT_EQ(fake::SignalCount(event), 0u) << "the application hears nothing after its close";
  EXPECT_TRUE(released.empty());
  EXPECT_TRUE(connection->Release());  // the last reference
  ASSERT_EQ(released.size(), 1u);
  EXPECT_EQ(released[0].LinkId, 9u);
  EXPECT_EQ(released[0].Buffer, record.data());
  os::CloseHandle(event);
  g_released = nullptr;
}

}  // namespace
}  // namespace simbus::test
