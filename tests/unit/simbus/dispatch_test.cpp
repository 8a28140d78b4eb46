// Receive queue and dispatch: delivery order, short records, broken links,
// the all-connections pump and its list walk, notifications.
#include <string>

#include "simbus/allocation.h"
#include "simbus/dispatch.h"
#include "test_support.h"

namespace simbus::test {
namespace {

// What a dispatch procedure saw, per context.
struct Seen {
  std::vector<Bytes> records;
  std::function<void()> during;  // runs inside the first delivery
};

void KVO_CALL Collect(void* record, std::uint32_t length, void* context) {
  auto* seen = static_cast<Seen*>(context);
  auto* bytes = static_cast<std::uint8_t*>(record);
  seen->records.emplace_back(bytes, bytes + length);
  if (seen->during) {
    auto during = std::move(seen->during);
    seen->during = nullptr;
    during();
  }
}

class DispatchTest : public ClientTest {};

TEST_F(DispatchTest, QueuedRecordsAreDeliveredOldestFirstAndShortOnesDropped) {
  ClientConnection* connection = Connect(ChannelKind::Pipe);
  const Bytes a = Record(24, 4, 1), b = Record(12, 2, 2), c = Record(276, 4, 3);
  ASSERT_TRUE(Receive(ChannelKind::Pipe, Concat({a, Record(8), b, Bytes(5, 0), c})));
  Seen seen;
  EXPECT_EQ(SimBus_CallDispatch(connection, &Collect, &seen), kSimBusOk);
  EXPECT_EQ(seen.records, (std::vector<Bytes>{a, b, c})) << "the 8-byte record and the zero run are not shown";
  EXPECT_EQ(connection->ReceiveQueue.Count, 0);
  EXPECT_EQ(connection->DispatchCallback.load(), &Collect);
  EXPECT_EQ(connection->DispatchContext.load(), &seen);
  CloseAndDrain(connection);
}

TEST_F(DispatchTest, ARecordArrivingWhileTheProcedureRunsIsDeliveredByTheSameCall) {
  ClientConnection* connection = Connect(ChannelKind::Socket);
  ASSERT_TRUE(Receive(ChannelKind::Socket, Record(24, 4, 1)));
  Seen seen;
  seen.during = [] { ASSERT_TRUE(Receive(ChannelKind::Socket, Record(30, 4, 2))); };
  EXPECT_EQ(SimBus_CallDispatch(connection, &Collect, &seen), kSimBusOk);
  EXPECT_EQ(seen.records, (std::vector<Bytes>{Record(24, 4, 1), Record(30, 4, 2)}));
  CloseAndDrain(connection);
}

TEST_F(DispatchTest, RecordsQueuedBeforeABreakAreDeliveredThenItsStatusAnswered) {
  ClientConnection* connection = Connect(ChannelKind::Pipe);
  ASSERT_TRUE(Receive(ChannelKind::Pipe, Concat({Record(20, 4, 1), Record(20, 4, 2)})));
  ASSERT_TRUE(Receive(ChannelKind::Pipe, Bytes{}, os::kStatusPipeBroken));
  Seen seen;
  EXPECT_EQ(SimBus_CallDispatch(connection, &Collect, &seen), static_cast<SimBusResult>(os::kStatusPipeBroken));
  EXPECT_EQ(seen.records.size(), 2u);
  EXPECT_EQ(SimBus_CallDispatch(connection, &Collect, &seen), static_cast<SimBusResult>(os::kStatusPipeBroken));
  EXPECT_EQ(seen.records.size(), 2u);
  CloseAndDrain(connection);
}

TEST_F(DispatchTest, WithoutAProcedureNothingChangesAndTheRecordsWait) {
  ClientConnection* connection = Connect(ChannelKind::Pipe);
  ASSERT_TRUE(Receive(ChannelKind::Pipe, Record(24)));
  EXPECT_EQ(SimBus_CallDispatch(connection, nullptr, nullptr), kSimBusFail);
  EXPECT_EQ(connection->ReceiveQueue.Count, 1);
  EXPECT_EQ(connection->DispatchCallback.load(), nullptr);
  EXPECT_EQ(DispatchQueued(connection, nullptr, nullptr), 1);

  Seen seen;
  connection->SetNotification(&Collect, nullptr, 0, 0);  // the default procedure serves
  EXPECT_EQ(SimBus_CallDispatch(connection, nullptr, &seen), kSimBusOk);
  EXPECT_EQ(seen.records.size(), 1u);
  CloseAndDrain(connection);
}

TEST_F(DispatchTest, ANullHandleAnswersEFailAndOnlyTheMarkersPump) {
  ClientConnection* connection = Connect(ChannelKind::Pipe);
  Seen seen;
  EXPECT_EQ(SimBus_CallDispatch(connection, &Collect, &seen), kSimBusOk);  // remembers the procedure
  ASSERT_TRUE(Receive(ChannelKind::Pipe, Record(24)));
  struct NullCase {
    DispatchProc procedure;
    void* context;
  };
  for (NullCase c : {NullCase{&Collect, &seen}, NullCase{kPumpProcedureMarker, nullptr},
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
  one.during = [&] { order.push_back("first"); };
  three.during = [&] { order.push_back("third"); };
  SimBus_CallDispatch(first, &Collect, &one);
  SimBus_CallDispatch(third, &Collect, &three);
  // Each connection's pending receive, oldest first: first's, silent's, third's.
  const auto reads = fake::Pending();
  ASSERT_EQ(reads.size(), 3u);
  fake::CompleteRead(reads[2], 0, Record(16, 4, 3));
  fake::CompleteRead(reads[1], 0, Record(16, 4, 2));
  fake::CompleteRead(reads[0], 0, Record(16, 4, 1));

  EXPECT_EQ(SimBus_CallDispatch(nullptr, kPumpProcedureMarker, kPumpContextMarker), kSimBusFail);
  EXPECT_EQ(order, (std::vector<std::string>{"first", "third"}));
  EXPECT_EQ(one.records, std::vector<Bytes>{Record(16, 4, 1)});
  EXPECT_EQ(three.records, std::vector<Bytes>{Record(16, 4, 3)});
  EXPECT_EQ(silent->ReceiveQueue.Count, 1) << "its records wait";
  for (ClientConnection* c : {first, silent, third}) CloseAndDrain(c);
}

TEST_F(DispatchTest, AProcedureMayCloseItsConnectionWhileThePumpRuns) {
  ClientConnection* doomed = Connect(ChannelKind::Pipe);
  ClientConnection* other = Connect(ChannelKind::Pipe);
  Seen closing, seen;
  closing.during = [&] { CloseConnection(doomed); };
  SimBus_CallDispatch(doomed, &Collect, &closing);
  SimBus_CallDispatch(other, &Collect, &seen);
  const auto reads = fake::Pending();
  fake::CompleteRead(reads[0], 0, Concat({Record(16, 4, 1), Record(16, 4, 2)}));
  fake::CompleteRead(reads[1], 0, Record(16, 4, 3));
  SimBus_CallDispatch(nullptr, kPumpProcedureMarker, kPumpContextMarker);
  EXPECT_EQ(closing.records.size(), 1u) << "the record queued at its close is never delivered";
  EXPECT_EQ(seen.records.size(), 1u) << "the walk goes on past the closed connection";
  EXPECT_EQ(Globals().ConnectionListHead, other);
  DrainPending();  // the closed one's receive comes back and frees it
  CloseAndDrain(other);
}

TEST_F(DispatchTest, EachRecordPostsOneMessageAndSignalsTheEventOnce) {
  struct NotifyCase {
    std::uint32_t message;
    std::size_t posts;
  };
  auto* window = reinterpret_cast<os::WindowHandle>(0x5000);
  for (NotifyCase c : {NotifyCase{0x8001, 3}, NotifyCase{0, 0}}) {
    fake::Reset();
    ClientConnection* connection = Connect(ChannelKind::Pipe);
    const os::OsHandle event = os::CreateEventW(false, false);
    connection->SetNotification(nullptr, window, c.message, event);
    ASSERT_TRUE(Receive(ChannelKind::Pipe, Concat({Record(16), Record(16)})));
    ASSERT_TRUE(Receive(ChannelKind::Pipe, Record(16)));
    EXPECT_EQ(fake::CountCalls("PostMessageW(20480," + std::to_string(c.message) + ",0,0)"), c.posts);
    EXPECT_EQ(fake::CountCalls("PostMessageW"), c.posts);
    EXPECT_EQ(fake::SignalCount(event), 3u);
    CloseConnection(connection);
    EXPECT_EQ(fake::SignalCount(event), 3u) << "an orderly close notifies nobody";
    EXPECT_EQ(fake::CountCalls("PostMessageW"), c.posts);
    DrainPending();  // a completion after the close sequence may notify; not checked here
    os::CloseHandle(event);
  }
}

// ---- host-owned records ----

std::vector<std::string>* g_released = nullptr;
void KVO_CALL Release(std::uint32_t linkId, std::uint32_t serial, void* buffer) {
  g_released->push_back(std::to_string(linkId) + " " + std::to_string(serial) + " " +
                        std::to_string(reinterpret_cast<std::uintptr_t>(buffer) != 0));
}

TEST_F(DispatchTest, HostOwnedRecordsGoBackToTheHostAndAreNeverFreedByTheClient) {
  std::vector<std::string> released;
  g_released = &released;
  ClientConnection* connection = Connect(ChannelKind::Pipe);
  connection->HostLinkId = 9;
  connection->HostRelease = &Release;
  Bytes big = Record(20), small = Record(8);  // the host's own memory
  for (Bytes* record : {&big, &small}) {
    BlockSlot slot;
    MakeBlock(slot, record->data(), static_cast<std::uint32_t>(record->size()), 1);
    connection->ReceiveQueue.PushLocked(slot);
    ReleaseBlock(slot);
  }
  Seen seen;
  EXPECT_EQ(SimBus_CallDispatch(connection, &Collect, &seen), kSimBusOk);
  EXPECT_EQ(seen.records, std::vector<Bytes>{Record(20)}) << "the 8-byte record is not shown";
  const std::string serial = std::to_string(connection->ConnectionSerial.load());
  EXPECT_EQ(released, (std::vector<std::string>{"9 " + serial + " 1", "9 " + serial + " 1"}));
  CloseAndDrain(connection);
  g_released = nullptr;
}

TEST_F(DispatchTest, AHostRecordQueuedAfterTheCloseGoesBackWhenTheConnectionIsDestroyed) {
  std::vector<std::string> released;
  g_released = &released;
  ClientConnection* connection = Connect(ChannelKind::Pipe);
  connection->HostLinkId = 9;
  connection->HostRelease = &Release;
  // The simulator's thread found the connection just before the close took
  // it out of the list, and queues its record after the close drained it.
  connection->AddRef();
  CloseAndDrain(connection);
  Bytes record = Record(20);  // the host's own memory: never freed by the client
  BlockSlot slot;
  MakeBlock(slot, record.data(), static_cast<std::uint32_t>(record.size()), 1);
  connection->ReceiveQueue.PushLocked(slot);
  ReleaseBlock(slot);
  EXPECT_TRUE(released.empty());
  const std::string serial = std::to_string(connection->ConnectionSerial.load());
  connection->Release();  // the last reference
  EXPECT_EQ(released, std::vector<std::string>{"9 " + serial + " 1"});
  g_released = nullptr;
}

}  // namespace
}  // namespace simbus::test
