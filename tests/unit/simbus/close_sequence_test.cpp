// The close sequence as the application and the system see it: the order of
// its steps, silence towards the application from its first step on, and a
// dispatch procedure that closes its own connection while the outstanding
// read comes back during the close's pauses.
#include <string>
#include <utility>

#include "simbus/host_link.h"
#include "test_support.h"

namespace simbus::test {
namespace {

// What the application, the system and the simulator saw, in order.
std::vector<std::string>* g_steps = nullptr;
void Step(std::string step) {
  // Anything after WinSock stopped is out of place.
  if (fake::CountCalls("WSACleanup") != 0) step = "after WSACleanup: " + step;
  g_steps->push_back(std::move(step));
}
void KVO_CALL HostTeardown(void*) { Step("teardown"); }
void KVO_CALL HostRelease(std::uint32_t, std::uint32_t, void*) { Step("host buffer back"); }

class CloseSequenceTest : public ClientTest {
 protected:
  void TearDown() override {
    g_steps = nullptr;
    Globals().WinsockStarted = 0;
    ClientTest::TearDown();
  }
  static std::size_t Notifications(os::OsHandle event) {
    return fake::CountCalls("PostMessageW") + fake::SignalCount(event);
  }
  // Two connections of a module that found the simulator, as the open leaves them.
  static std::pair<ClientConnection*, ClientConnection*> TwoLinked() {
    ClientConnection* first = Connect(ChannelKind::Pipe);
    ClientConnection* second = Connect(ChannelKind::Pipe);
    for (ClientConnection* c : {first, second}) {
      c->Host().State.store(HostLinkState::HostFound);
      c->Host().Teardown = &HostTeardown;
    }
    return {first, second};
  }
};

TEST_F(CloseSequenceTest, ItsStepsComeInTheirOrderAndWinSockStopsLast) {
  std::vector<std::string> steps;
  g_steps = &steps;
  ClientConnection* connection = Connect(ChannelKind::Socket);
  Globals().WinsockStarted = 1;
  const os::OsHandle event = os::CreateEventW(false, false);
  connection->SetNotification(nullptr, kWindow, kMessage, event);
  HostLinkSide& host = connection->Host();
  host.LinkId.store(3);
  host.State.store(HostLinkState::HostFound);
  host.Teardown = &HostTeardown;
  ASSERT_TRUE(host.Publish({nullptr, nullptr, nullptr, &HostRelease}));
  std::uint8_t hostBuffer[24] = {};
  ASSERT_TRUE(connection->QueueHostRecord(hostBuffer, sizeof hostBuffer));  // queued, never dispatched
  const std::size_t notified = Notifications(event);

  fake::OnSleep([&](std::uint32_t ms) {
    Step("Sleep(" + std::to_string(ms) + ")");
    if (ms == 100) {
      if (!connection->Closing()) Step("not yet closing");
      // A record arrives while the close pauses: it is queued and dropped
      // unseen, and nobody is told.
      ASSERT_TRUE(Receive(ChannelKind::Socket, Record(24)));
    } else if (ms == 250) {
      for (const fake::PendingIo& io : fake::Pending())
        if (!fake::IsStillOpen(io)) fake::Complete(io, os::kStatusCancelled, 0);
      if (Globals().LiveChannelCount.load() != 0) Step("the channel outlived its references");
    }
  });
  // The connection must be out of the list before its transport closes, so
  // that no walk finds a connection whose handle is gone.
  fake::SetCallEntryHook([&](const char* call) {
    const std::string name = call;
    if (name == "shutdown") {
      if (ClientConnection* listed = AcquireConnectionAfter(0)) {
        Step("still listed");
        listed->Release();
      }
    }
    if (name == "PostMessageW" || name == "SetEvent" || name == "shutdown" || name == "CancelIo" ||
        name == "closesocket")
      Step(name);
  });

  EXPECT_EQ(CloseConnection(connection), 0);
  fake::SetCallEntryHook(nullptr);
  fake::OnSleep(nullptr);
  const std::vector<std::string> expected = {"Sleep(100)", "teardown", "host buffer back", "shutdown",
                                             "CancelIo",   "closesocket", "Sleep(250)"};
  EXPECT_EQ(steps, expected);
  EXPECT_EQ(Notifications(event), notified);
  const std::vector<std::string> calls = fake::Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), "WSACleanup()");
  EXPECT_EQ(Globals().WinsockStarted, 0);
  os::CloseHandle(event);
}

TEST_F(CloseSequenceTest, TheSimulatorIsToldToStopOnlyByTheLastConnection) {
  std::vector<std::string> steps;
  g_steps = &steps;
  auto [first, second] = TwoLinked();
  CancelClosedOnSleep();
  CloseConnection(first);
  EXPECT_TRUE(steps.empty());
  CloseConnection(second);
  EXPECT_EQ(steps, std::vector<std::string>{"teardown"});
}

TEST_F(CloseSequenceTest, TheLastOpenConnectionTellsTheSimulatorEvenWhileAClosedOneAwaitsItsRead) {
  // The first connection's cancelled read has not come back yet when the
  // second, the last one open, closes: the module is done with the
  // simulator all the same, and nothing else would tell it.
  std::vector<std::string> steps;
  g_steps = &steps;
  auto [first, second] = TwoLinked();
  auto late = fake::Oldest(fake::IoOp::ReadFile);  // the first's
  ASSERT_TRUE(late);
  CloseConnection(first);
  fake::OnSleep([&](std::uint32_t) {
    for (const fake::PendingIo& io : fake::Pending())
      if (io.Id != late->Id && !fake::IsStillOpen(io)) fake::Complete(io, os::kStatusCancelled, 0);
  });
  CloseConnection(second);
  fake::OnSleep(nullptr);
  EXPECT_EQ(steps, std::vector<std::string>{"teardown"});
  fake::Complete(*late, os::kStatusCancelled, 0);
  EXPECT_EQ(steps, std::vector<std::string>{"teardown"}) << "once";
}

// When something arrives for a connection whose close has begun.
enum class Arrival { DuringTheFirstPause, DuringTheSecondPause, AfterTheClose };
struct SilenceCase {
  const char* name;
  ChannelKind kind;
  Arrival when;
  bool write;  // a write's completion, else the read's
  std::uint32_t status;
  bool records;  // the read brings records
};

TEST_F(CloseSequenceTest, NothingIsPostedOrSignalledOnceTheCloseHasBegun) {
  const SilenceCase cases[] = {
      {"records during the first pause", ChannelKind::Pipe, Arrival::DuringTheFirstPause, false, 0, true},
      {"a broken pipe during the first pause", ChannelKind::Pipe, Arrival::DuringTheFirstPause, false,
       os::kStatusPipeBroken, false},
      {"a failed write during the first pause", ChannelKind::Socket, Arrival::DuringTheFirstPause, true,
       os::kStatusConnectionReset, false},
      {"records that came before the handle closed, during the second pause", ChannelKind::Socket,
       Arrival::DuringTheSecondPause, false, 0, true},
      {"a reset socket during the second pause", ChannelKind::Socket, Arrival::DuringTheSecondPause, false,
       os::kStatusConnectionReset, false},
      {"records after the close", ChannelKind::Pipe, Arrival::AfterTheClose, false, 0, true},
      {"a failed write after the close", ChannelKind::Pipe, Arrival::AfterTheClose, true, os::kStatusPipeBroken,
       false},
  };
  for (const SilenceCase& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    ClientConnection* connection = Connect(c.kind);
    const os::OsHandle event = os::CreateEventW(false, false);
    connection->SetNotification(nullptr, kWindow, kMessage, event);
    ASSERT_TRUE(Receive(c.kind, Record(16)));  // the application hears of this one
    if (c.write) {
      ASSERT_EQ(SimBus_SetNotificationGroupPriority(connection, 0, 1), kSimBusOk);
    }
    const std::size_t notified = Notifications(event);
    ASSERT_EQ(notified, 2u);

    auto arrive = [&] {
      auto io = fake::Oldest(c.write ? WriteOp(c.kind) : ReadOp(c.kind));
      ASSERT_TRUE(io);
      if (c.records)
        fake::CompleteRead(*io, c.status, Concat({Record(20), Record(24)}));
      else
        fake::Complete(*io, c.status, 0);
    };
    bool arrived = false;
    fake::OnSleep([&](std::uint32_t ms) {
      if ((ms == 100 && c.when == Arrival::DuringTheFirstPause) ||
          (ms == 250 && c.when == Arrival::DuringTheSecondPause)) {
        arrive();
        arrived = true;
      }
    });
    connection->AddRef();  // to see what comes after the close
    CloseConnection(connection);
    fake::OnSleep(nullptr);
    if (c.when == Arrival::AfterTheClose) {
      arrive();
      arrived = true;
    }
    ASSERT_TRUE(arrived);
    EXPECT_EQ(Notifications(event), notified) << "the application may have destroyed its window and event";
    EXPECT_TRUE(connection->Received().Empty()) << "nothing is kept for a closed connection";
    DrainPending();
    connection->Release();
    os::CloseHandle(event);
  }
}

// ---- a dispatch procedure that closes its own connection ----

// Completes, during the close's pauses, what the system would: writes on
// the open handle go out, everything on the closed one is cancelled.
void CompleteDuringPauses() {
  fake::OnSleep([](std::uint32_t) {
    for (const fake::PendingIo& io : fake::Pending()) {
      if (!fake::IsStillOpen(io))
        fake::Complete(io, os::kStatusCancelled, 0);
      else if (!IsIoRead(io.Op))
        fake::Complete(io, 0, io.Length);
    }
  });
}

class ProcedureClosesTest : public ClientTest {};

TEST_F(ProcedureClosesTest, InCallDispatchTheRestIsNotHandedOutAndTheConnectionGoesAfterThePass) {
  for (ChannelKind kind : kBothKinds) {
    SCOPED_TRACE(KindName(kind));
    Restart();
    ClientConnection* connection = Connect(kind);
    ASSERT_TRUE(Receive(kind, Concat({Record(16, 4, 1), Record(16, 4, 2), Record(16, 4, 3)})));
    CompleteDuringPauses();
    Seen seen;
    seen.during = [&](Seen& s) {
      if (s.records.size() != 1) return;
      EXPECT_EQ(SimBus_SetNotificationGroupPriority(connection, 0, 42), kSimBusOk);
      EXPECT_EQ(SimBus_Close(connection), kSimBusOk);
      // The owner's reference and the read's are gone; the pass holds it.
      EXPECT_EQ(connection->References(), 1);
      EXPECT_EQ(Globals().LiveChannelCount.load(), 1u);
    };
    EXPECT_EQ(SimBus_CallDispatch(connection, &CollectRecord, &seen), kSimBusOk);
    EXPECT_EQ(seen.records, std::vector<Bytes>{Record(16, 4, 1)});
    EXPECT_EQ(Globals().LiveChannelCount.load(), 0u) << "the pass's reference was the last";
    const auto writes = fake::Writes();
    ASSERT_EQ(writes.size(), 1u) << "the request made before the close went out";
    EXPECT_EQ(GetU32(writes[0], 20), 42u);
  }
}

TEST_F(ProcedureClosesTest, InThePumpTheConnectionIsHeldByThePumpAndThePassAndTheWalkGoesOn) {
  for (ChannelKind kind : kBothKinds) {
    SCOPED_TRACE(KindName(kind));
    Restart();
    ClientConnection* doomed = Connect(kind);
    ClientConnection* after = Connect(ChannelKind::Pipe);
    Seen seen, later;
    seen.during = [&](Seen& s) {
      if (s.records.size() != 1) return;
      EXPECT_EQ(SimBus_MapClientEventToSimEvent(doomed, 7, "A"), kSimBusOk);
      EXPECT_EQ(SimBus_Close(doomed), kSimBusOk);
      // A close on another thread would drop these two as well; the
      // connection stays until the pump has let go of it.
      EXPECT_EQ(doomed->References(), 2) << "the pump's and the pass's";
    };
    ASSERT_EQ(SimBus_CallDispatch(doomed, &CollectRecord, &seen), kSimBusOk);  // remembered for the pump
    ASSERT_EQ(SimBus_CallDispatch(after, &CollectRecord, &later), kSimBusOk);
    ASSERT_TRUE(Receive(kind, Concat({Record(16, 4, 1), Record(16, 4, 2)})));  // the oldest read is doomed's
    ASSERT_TRUE(Receive(ChannelKind::Pipe, Record(20, 4, 9)));
    CompleteDuringPauses();
    EXPECT_EQ(SimBus_CallDispatch(nullptr, kPumpProcedureMarker, kPumpContextMarker), kSimBusFail);
    fake::OnSleep(nullptr);
    EXPECT_EQ(seen.records, std::vector<Bytes>{Record(16, 4, 1)});
    EXPECT_EQ(later.records, std::vector<Bytes>{Record(20, 4, 9)});
    EXPECT_EQ(Globals().LiveChannelCount.load(), 1u) << "only the connection still open is left";
    EXPECT_EQ(Globals().ConnectionListHead, after);
    CloseAndDrain(after);
  }
}

}  // namespace
}  // namespace simbus::test

namespace simbus::test {
namespace {

struct GivenBack {
  std::uint32_t Serial;
  void* Buffer;
};
std::vector<GivenBack>* g_givenBack = nullptr;
void KVO_CALL NoteGivenBack(std::uint32_t, std::uint32_t serial, void* buffer) {
  g_givenBack->push_back({serial, buffer});
}

// Host buffers go back with the serial they were delivered under, also those
// that arrive after the close drained the queue and only go back when the
// connection is destroyed: a simulator may match its buffers by serial.
TEST_F(CloseSequenceTest, AHostBufferGoesBackWithTheSerialItCameWithHoweverLate) {
  std::vector<GivenBack> givenBack;
  g_givenBack = &givenBack;
  ClientConnection* connection = Connect(ChannelKind::Pipe);
  ASSERT_TRUE(connection->Host().Publish({nullptr, nullptr, nullptr, &NoteGivenBack}));
  const std::uint32_t serial = connection->ConnectionSerial();
  ASSERT_NE(serial, 0u);
  std::uint8_t early[24] = {}, late[24] = {};
  ASSERT_TRUE(connection->QueueHostRecord(early, sizeof early));  // dropped by the close
  fake::OnSleep([&](std::uint32_t ms) {
    // Delivered under the live serial after the drain; the close clears it.
    if (ms == 250) {
      ASSERT_TRUE(connection->QueueHostRecord(late, sizeof late, serial));
    }
  });
  connection->AddRef();  // so that the late buffer is still queued after the close
  CloseConnection(connection);
  fake::OnSleep(nullptr);
  ASSERT_EQ(givenBack.size(), 1u);
  EXPECT_EQ(givenBack[0].Buffer, early);
  EXPECT_EQ(givenBack[0].Serial, serial);
  DrainPending();
  connection->Release();  // the destructor gives the late one back
  ASSERT_EQ(givenBack.size(), 2u);
  EXPECT_EQ(givenBack[1].Buffer, late);
  EXPECT_EQ(givenBack[1].Serial, serial) << "not the serial the closed connection has now";
  g_givenBack = nullptr;
}

}  // namespace
}  // namespace simbus::test
