// The channel object: Reset, Close and release on both kinds.
#include "test_support.h"

namespace simbus::test {
namespace {

class StreamChannelTest : public ClientTest {};

TEST_F(StreamChannelTest, APipeResetMakesTwoEventsThatCloseClosesWithTheHandle) {
  ClientConnection* connection = Connect(ChannelKind::Pipe);
  const os::OsHandle handle = connection->Handle.load();
  const os::OsHandle sendEvent = connection->SendContext.Overlapped.Event;
  const os::OsHandle recvEvent = connection->RecvContext.Overlapped.Event;
  EXPECT_NE(sendEvent, 0u);
  EXPECT_NE(recvEvent, 0u);
  EXPECT_EQ(fake::Calls()[0], "CreateEventW(1,0)->" + std::to_string(sendEvent)) << "the send context's first";
  EXPECT_EQ(fake::OpenEventCount(), 2u);
  connection->Close(CloseReason::IoFailed, -5);
  EXPECT_EQ(connection->Handle.load(), os::kInvalidHandle);
  EXPECT_EQ(connection->RecvContext.Overlapped.Event, os::kInvalidHandle);
  EXPECT_EQ(connection->SendContext.Overlapped.Event, os::kInvalidHandle);
  EXPECT_FALSE(fake::IsOpen(handle));
  EXPECT_EQ(fake::OpenEventCount(), 0u);
  EXPECT_EQ(fake::CountCalls("setsockopt"), 0u);
  CloseAndDrain(connection);
}

TEST_F(StreamChannelTest, ASocketCloseShutsDownCancelsAndClosesInThatOrder) {
  ClientConnection* connection = Connect(ChannelKind::Socket);
  const std::string h = std::to_string(connection->Handle.load());
  fake::ClearLogs();
  connection->Close(CloseReason::Orderly, 0);
  const std::vector<std::string> expected = {"shutdown(" + h + ",2)", "CancelIo(" + h + ")", "closesocket(" + h + ")"};
  EXPECT_EQ(fake::Calls(), expected);
  EXPECT_EQ(fake::OpenEventCount(), 0u) << "a socket channel makes no events";
  CloseAndDrain(connection);
}

TEST_F(StreamChannelTest, NagleIsSwitchedOffOnASocketOnlyWhenAsked) {
  struct NagleCase {
    ChannelKind kind;
    bool disable;
    std::size_t setsockopts;
  };
  for (const NagleCase& c : {NagleCase{ChannelKind::Socket, true, 1}, NagleCase{ChannelKind::Socket, false, 0},
                             NagleCase{ChannelKind::Pipe, true, 0}}) {
    fake::Reset();
    ClientConnection* connection = Connect(c.kind, 41088, c.disable);
    EXPECT_EQ(fake::CountCalls("setsockopt"), c.setsockopts);
    if (c.setsockopts) {
      EXPECT_EQ(fake::CountCalls("setsockopt(" + std::to_string(connection->Handle.load()) + ",6,1,1)"), 1u);
    }
    EXPECT_EQ(connection->State.load(), ChannelState::Connected);
    CloseAndDrain(connection);
  }
}

TEST_F(StreamChannelTest, ABrokenLinkStaysBrokenUntilTheNextOrderlyClose) {
  ClientConnection* connection = Connect(ChannelKind::Pipe);
  connection->Close(CloseReason::Disconnected, static_cast<std::int32_t>(os::kStatusPipeBroken));
  EXPECT_TRUE(connection->IsBroken());
  connection->Close(CloseReason::IoFailed, 123);  // already closed: only the reason changes
  EXPECT_EQ(connection->CloseStatus.load(), static_cast<std::int32_t>(os::kStatusPipeBroken));
  EXPECT_EQ(connection->CloseReason.load(), CloseReason::IoFailed);
  connection->Close(CloseReason::Orderly, 0);
  EXPECT_FALSE(connection->IsBroken());
  CloseAndDrain(connection);
}

TEST_F(StreamChannelTest, EventsAResetMadeAreClosedWhenTheChannelGoesWithoutAnotherClose) {
  // A pipe that broke earlier: the close sequence's Close finds it closed and
  // closes nothing, and its Reset makes two new events.
  ClientConnection* connection = Connect(ChannelKind::Pipe);
  ASSERT_TRUE(Receive(ChannelKind::Pipe, Bytes{}, os::kStatusPipeBroken));
  ASSERT_TRUE(fake::Pending().empty());
  CloseConnection(connection);
  EXPECT_EQ(Globals().LiveChannelCount.load(), 0u);
  EXPECT_EQ(fake::OpenEventCount(), 0u);
  EXPECT_EQ(fake::CountCalls("CreateEventW"), 4u);
}

TEST_F(StreamChannelTest, AFailedEventCreationIsPrintedAndTheChannelGoesOn) {
  ClientConnection* connection = ClientConnection::Create(ChannelKind::Pipe);
  const os::OsHandle handle = fake::OpenHandle();
  os::BindIoCompletionCallback(handle, &StreamChannel::OnIoComplete, 0);
  ASSERT_TRUE(connection->Attach(handle, 41088, false));
  fake::FailNextCreateEvent(1450);
  connection->Reset();
  EXPECT_EQ(fake::StandardOutput(), "CreateEvent failed with 1450.\n");
  EXPECT_EQ(connection->SendContext.Overlapped.Event, 0u);
  EXPECT_NE(connection->RecvContext.Overlapped.Event, 0u);
  connection->PostReceive();
  ASSERT_TRUE(Receive(ChannelKind::Pipe, Record(16)));
  EXPECT_EQ(connection->ReceiveQueue.Count, 1);
  CloseAndDrain(connection);
}

TEST_F(StreamChannelTest, ResetEmptiesTheSendQueueAndGivesANewSerial) {
  ClientConnection* connection = Connect(ChannelKind::Socket);
  const std::uint32_t serial = connection->ConnectionSerial.load();
  fake::ScriptNextIo(fake::IoOp::WSASend, 10054);
  for (int i = 0; i < 3; ++i) {
    BlockSlot slot;
    MakeBlock(slot, nullptr, 0, 0);
    connection->EnqueueSend(slot);
    ReleaseBlock(slot);
  }
  EXPECT_EQ(connection->SendQueue.Count, 2);
  connection->Reset();
  EXPECT_EQ(connection->SendQueue.Count, 0);
  EXPECT_EQ(connection->SendInFlight, 0);
  EXPECT_EQ(connection->ConnectionSerial.load(), serial + 1);
  CloseAndDrain(connection);
}

}  // namespace
}  // namespace simbus::test
