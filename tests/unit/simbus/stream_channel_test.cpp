// The channel object: Reset, Close and release on both kinds.
#include "simbus/message_block.h"
#include "test_support.h"

namespace simbus::test {
namespace {

// Runs a channel through connecting, a read, a write and closing against the fake system layer,
// then checks the calls and handles this leaves behind. Tests find a pending operation with
// fake::Oldest and read its Overlapped to see which event it carries. Many expectations are exact
// counts or positions in the shared call log, so an added or reordered system call in the channel
// shows up here. Each connection is closed before its test ends, so that operations still pending
// can come back.
class StreamChannelTest : public ClientTest {
 protected:
  // The move gives the block away, so a test looks at the resulting write through fake::Oldest and
  // not at the block.
  static EnqueueResult Send(ClientConnection* c, std::uint32_t n) {
    BlockPtr block(NewBlock(n));
    std::memset(block->Bytes(), 0x11, n);
    block->Length = n;
    return c->EnqueueSend(std::move(block));
  }
};

TEST_F(StreamChannelTest, APipeResetMakesTwoEventsThatEachOperationCarriesAndCloseClosesWithTheHandle) {
  ClientConnection* connection = Connect(ChannelKind::Pipe);
  const os::OsHandle handle = connection->Handle();
  // Copied before anything is sent, so entries 0 and 1 are the calls made while connecting; the
  // size check keeps the indexing below in range.
  const std::vector<std::string> calls = fake::Calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(fake::CountCalls("CreateEventW(1,0)"), 2u) << "manual-reset, not signalled";
  EXPECT_EQ(fake::OpenEventCount(), 2u);
  auto read = fake::Oldest(fake::IoOp::ReadFile);
  ASSERT_TRUE(read);
  ASSERT_EQ(Send(connection, 16), EnqueueResult::Queued);
  auto write = fake::Oldest(fake::IoOp::WriteFile);
  ASSERT_TRUE(write);
  // The event numbers are copied out while both operations are pending. Matching them with the log
  // ties creation order to direction: the first event made is the write's, the second the read's.
  const os::OsHandle sendEvent = write->Overlapped->Event, recvEvent = read->Overlapped->Event;
  EXPECT_NE(sendEvent, recvEvent);
  EXPECT_EQ(calls[0], "CreateEventW(1,0)->" + std::to_string(sendEvent)) << "the send side's first";
  EXPECT_EQ(calls[1], "CreateEventW(1,0)->" + std::to_string(recvEvent));

  // Close is called directly, so the handle and events can be checked before CloseAndDrain lets
  // the operations come back.
  connection->Close(CloseReason::IoFailed, -5);
  EXPECT_EQ(connection->Handle(), os::kInvalidHandle);
  EXPECT_FALSE(fake::IsStillOpen(*read));
  EXPECT_FALSE(fake::IsOpen(handle));
  EXPECT_EQ(fake::OpenEventCount(), 0u);
  EXPECT_EQ(fake::CountCalls("setsockopt"), 0u);
  CloseAndDrain(connection);
  EXPECT_EQ(fake::CountCalls("CreateEventW"), 2u) << "the close sequence makes no new events";
}

TEST_F(StreamChannelTest, ASocketCloseShutsDownCancelsAndClosesInThatOrder) {
  ClientConnection* connection = Connect(ChannelKind::Socket);
  const std::string h = std::to_string(connection->Handle());
  // The handle's number is saved first and the log emptied after, since the comparison below is
  // with the whole log: for handle 7 it must hold just shutdown(7,2), CancelIo(7) and
  // closesocket(7).
  fake::ClearLogs();
  connection->Close(CloseReason::Orderly, 0);
  const std::vector<std::string> expected = {"shutdown(" + h + ",2)", "CancelIo(" + h + ")", "closesocket(" + h + ")"};
  EXPECT_EQ(fake::Calls(), expected);
  EXPECT_EQ(fake::OpenEventCount(), 0u) << "a socket channel makes no events";
  // The read is still pending after the close, so its Overlapped can still be examined.
  auto read = fake::Oldest(fake::IoOp::WSARecv);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->Overlapped->Event, 0u) << "a socket's operations carry no event (all ones would name the process)";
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
    // Counts must start from zero for each case: the second expects no setsockopt right after the
    // first made one.
    Restart();
    ClientConnection* connection = Connect(c.kind, 41088, c.disable);
    EXPECT_EQ(fake::CountCalls("setsockopt"), c.setsockopts);
    if (c.setsockopts) {
      EXPECT_EQ(fake::CountCalls("setsockopt(" + std::to_string(connection->Handle()) + ",6,1,1)"), 1u);
    }
    // The pipe case expects true here although no option was set: the connection keeps the flag as
    // given, whatever its kind.
    EXPECT_EQ(connection->DisableNagle(), c.disable);
    EXPECT_EQ(connection->State(), ChannelState::Connected);
    CloseAndDrain(connection);
  }
}

TEST_F(StreamChannelTest, ABrokenLinkKeepsItsFirstStatusAndAnOrderlyCloseClearsTheBreak) {
  ClientConnection* connection = Connect(ChannelKind::Pipe);
  connection->Close(CloseReason::Disconnected, static_cast<std::int32_t>(os::kStatusPipeBroken));
  EXPECT_TRUE(connection->IsBroken());
  connection->Close(CloseReason::IoFailed, 123);  // already closed: only the reason changes
  EXPECT_EQ(connection->CloseStatus(), static_cast<std::int32_t>(os::kStatusPipeBroken));
  EXPECT_EQ(connection->LastCloseReason(), CloseReason::IoFailed);
  // IsBroken turns false while the handle stays closed, so it cannot be used to tell whether the
  // channel is open.
  connection->Close(CloseReason::Orderly, 0);
  EXPECT_FALSE(connection->IsBroken());
  CloseAndDrain(connection);
}

TEST_F(StreamChannelTest, APipeThatBrokeEarlierGoesWithItsEventsClosedAndNoNewOnesMade) {
  ClientConnection* connection = Connect(ChannelKind::Pipe);
  // The failed read is not followed by another, so nothing is pending and CloseConnection alone
  // brings the live count to zero, with no draining.
  ASSERT_TRUE(Receive(ChannelKind::Pipe, Bytes{}, os::kStatusPipeBroken));
  ASSERT_TRUE(fake::Pending().empty());
  EXPECT_EQ(fake::OpenEventCount(), 0u) << "the break closed them with the handle";
  CloseConnection(connection);
  EXPECT_EQ(Globals().LiveChannelCount.load(), 0u);
  EXPECT_EQ(fake::OpenEventCount(), 0u);
  EXPECT_EQ(fake::CountCalls("CreateEventW"), 2u);
  EXPECT_EQ(fake::CountCalls("CloseHandle"), 3u) << "the pipe and its two events, once each";
}

TEST_F(StreamChannelTest, AFailedEventCreationIsPrintedAndTheChannelGoesOn) {
  // Connected by hand, because the failure has to be armed after Attach and before Reset, which
  // makes the events. Only the next creation fails, and the send side's comes first, so the write
  // goes without an event while the read has one.
  ClientConnection* connection = ClientConnection::Create(ChannelKind::Pipe);
  const os::OsHandle handle = fake::OpenHandle();
  os::BindIoCompletionCallback(handle, &StreamChannel::OnIoComplete, 0);
  ASSERT_TRUE(connection->Attach(handle, 41088, false));
  fake::FailNextCreateEvent(1450);
  connection->Reset();
  EXPECT_EQ(fake::StandardOutput(), "CreateEvent failed with 1450.\n");
  connection->PostReceive();
  auto read = fake::Oldest(fake::IoOp::ReadFile);
  ASSERT_TRUE(read);
  EXPECT_NE(read->Overlapped->Event, 0u) << "the read's event was made";
  ASSERT_EQ(Send(connection, 16), EnqueueResult::Queued);
  auto write = fake::Oldest(fake::IoOp::WriteFile);
  ASSERT_TRUE(write);
  EXPECT_EQ(write->Overlapped->Event, 0u) << "the write goes without one";
  // Completing all 16 bytes and then receiving a record shows that both directions still work
  // after the failed creation.
  fake::Complete(*write, 0, 16);
  ASSERT_TRUE(Receive(ChannelKind::Pipe, Record(16)));
  EXPECT_EQ(DispatchAll(connection), std::vector<Bytes>{Record(16)});
  CloseAndDrain(connection);
}

}  // namespace
}  // namespace simbus::test
