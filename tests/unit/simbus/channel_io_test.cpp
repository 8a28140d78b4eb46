// The channel's overlapped I/O through the scripted OS: every completion
// case, the write queue, failures at once and the reference that outlives
// the owner.
#include <thread>

#include "simbus/allocation.h"
#include "simbus/dispatch.h"
#include "test_support.h"

namespace simbus::test {
namespace {

void KVO_CALL Ignore(void*, std::uint32_t, void*) {}

constexpr ChannelKind kKinds[] = {ChannelKind::Pipe, ChannelKind::Socket};
const char* Name(ChannelKind kind) { return kind == ChannelKind::Pipe ? "pipe" : "socket"; }

class ChannelIoTest : public ClientTest {
 protected:
  // A block of n bytes of `fill`, as a flush makes it.
  static BlockSlot Block(std::uint32_t n, std::uint8_t fill) {
    auto* bytes = static_cast<std::uint8_t*>(Allocate(n));
    std::memset(bytes, fill, n);
    BlockSlot slot;
    MakeBlock(slot, bytes, n, 0);
    return slot;
  }
  static EnqueueResult Send(ClientConnection* c, std::uint32_t n, std::uint8_t fill) {
    BlockSlot slot = Block(n, fill);
    const EnqueueResult result = c->EnqueueSend(slot);
    ReleaseBlock(slot);
    return result;
  }
};

struct CompletionCase {
  const char* name;
  bool onSend;  // the write's completion rather than the receive's
  std::uint32_t status;
  std::uint32_t bytes;
  CloseReason pipeReason, socketReason;  // Orderly: the channel stays open
  std::int32_t closeStatus;
};

TEST_F(ChannelIoTest, EveryCompletionStatusIsHandledAsItsKindRequires) {
  const auto link = static_cast<std::int32_t>(os::kStatusLinkFailed);
  const CompletionCase cases[] = {
      {"zero bytes on the receive", false, 0, 0, CloseReason::PeerClosed, CloseReason::PeerClosed, link},
      {"zero bytes on the write", true, 0, 0, CloseReason::PeerClosed, CloseReason::PeerClosed, link},
      {"buffer overflow", false, os::kStatusBufferOverflow, 24, CloseReason::Orderly, CloseReason::IoFailed,
       static_cast<std::int32_t>(os::kStatusBufferOverflow)},
      {"cancelled", false, os::kStatusCancelled, 0, CloseReason::Cancelled, CloseReason::Cancelled,
       static_cast<std::int32_t>(os::kStatusCancelled)},
      {"remote disconnect", false, os::kStatusRemoteDisconnect, 0, CloseReason::Disconnected,
       CloseReason::Disconnected, static_cast<std::int32_t>(os::kStatusRemoteDisconnect)},
      {"pipe broken", false, os::kStatusPipeBroken, 0, CloseReason::Disconnected, CloseReason::Disconnected,
       static_cast<std::int32_t>(os::kStatusPipeBroken)},
      {"connection reset", true, os::kStatusConnectionReset, 0, CloseReason::Disconnected,
       CloseReason::Disconnected, static_cast<std::int32_t>(os::kStatusConnectionReset)},
      {"any other failure", true, 0xC0000001, 0, CloseReason::IoFailed, CloseReason::IoFailed,
       static_cast<std::int32_t>(0xC0000001)},
  };
  for (ChannelKind kind : kKinds) {
    for (const CompletionCase& c : cases) {
      SCOPED_TRACE(std::string(Name(kind)) + ": " + c.name);
      fake::Reset();
      ClientConnection* connection = Connect(kind);
      const os::OsHandle event = os::CreateEventW(true, false);
      connection->SetNotification(nullptr, nullptr, 0, event);
      const os::OsHandle handle = connection->Handle.load();
      if (c.onSend) {
        ASSERT_EQ(Send(connection, 24, 7), EnqueueResult::Queued);
      }
      auto io = fake::Oldest(c.onSend ? WriteOp(kind) : ReadOp(kind));
      ASSERT_TRUE(io);
      if (c.onSend || c.bytes == 0) {
        fake::Complete(*io, c.status, c.bytes);
      } else {
        fake::CompleteRead(*io, c.status, Record(c.bytes));
      }

      const CloseReason expected = kind == ChannelKind::Pipe ? c.pipeReason : c.socketReason;
      EXPECT_EQ(connection->CloseReason.load(), expected);
      if (expected == CloseReason::Orderly) {
        EXPECT_FALSE(connection->IsBroken());
        EXPECT_EQ(connection->ReceiveQueue.Count, 1) << "the bytes were framed";
        EXPECT_EQ(fake::PendingCount(ReadOp(kind)), 1u) << "and the next receive started";
        EXPECT_EQ(fake::SignalCount(event), 1u);
      } else {
        EXPECT_TRUE(connection->IsBroken());
        EXPECT_EQ(connection->CloseStatus.load(), c.closeStatus);
        EXPECT_EQ(connection->State.load(), ChannelState::Closed);
        EXPECT_EQ(connection->Handle.load(), os::kInvalidHandle);
        EXPECT_FALSE(fake::IsOpen(handle));
        EXPECT_EQ(fake::PendingCount(ReadOp(kind)), c.onSend ? 1u : 0u) << "no further receive";
        EXPECT_EQ(fake::SignalCount(event), 1u) << "the application learns of the break";
        EXPECT_EQ(SimBus_CallDispatch(connection, &Ignore, nullptr), c.closeStatus);
      }
      CloseAndDrain(connection);
      os::CloseHandle(event);
    }
  }
}

TEST_F(ChannelIoTest, TwoRecordsOfOneReceiveAreQueuedInOrderBeforeTheNextReceive) {
  ClientConnection* connection = Connect(ChannelKind::Pipe);
  ASSERT_TRUE(Receive(ChannelKind::Pipe, Concat({Record(24, 4, 1), Record(40, 4, 2)})));
  ASSERT_EQ(connection->ReceiveQueue.Count, 2);
  BlockSlot slot;
  ASSERT_TRUE(connection->ReceiveQueue.PopLocked(slot));
  EXPECT_EQ(Bytes(slot->Data, slot->Data + slot->Length), Record(24, 4, 1));
  ASSERT_TRUE(connection->ReceiveQueue.PopLocked(slot));
  EXPECT_EQ(Bytes(slot->Data, slot->Data + slot->Length), Record(40, 4, 2));
  ReleaseBlock(slot);
  auto next = fake::Oldest(fake::IoOp::ReadFile);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->Buffer, connection->Recv.RecvBuffer) << "the emptied buffer is received into from its front";
  EXPECT_EQ(next->Length, 2048u);
  CloseAndDrain(connection);
}

TEST_F(ChannelIoTest, FramingFailuresCloseTheChannelWithTheirReasons) {
  struct FramingFailure {
    const char* name;
    Bytes bytes;
    std::uint64_t failAllocation;  // 0: none
    CloseReason reason;
    std::int32_t status;
  };
  Bytes tooLarge, badLength;
  PutU32(tooLarge, 0, 501);
  PutU32(badLength, 0, 2);
  const FramingFailure cases[] = {
      {"a record above the limit", tooLarge, 0, CloseReason::RecordTooLarge, kStatusEAbort},
      {"a length of 2", badLength, 0, CloseReason::BadRecordLength, kStatusEAbort},
      {"no array for the record", Record(24), 1, CloseReason::OutOfMemory, kStatusEOutOfMemory},
      {"no block for the record", Record(24), 2, CloseReason::OutOfMemory, kStatusEOutOfMemory},
      {"no queue node for the record", Record(24), 3, CloseReason::OutOfMemory, kStatusEOutOfMemory},
  };
  for (const FramingFailure& c : cases) {
    SCOPED_TRACE(c.name);
    fake::Reset();
    ClientConnection* connection = Connect(ChannelKind::Socket, 500);
    fake::FailAllocation(c.failAllocation);
    ASSERT_TRUE(Receive(ChannelKind::Socket, c.bytes));
    fake::FailAllocation(0);
    EXPECT_EQ(connection->CloseReason.load(), c.reason);
    EXPECT_EQ(connection->CloseStatus.load(), c.status);
    EXPECT_EQ(connection->ReceiveQueue.Count, 0);
    EXPECT_EQ(fake::PendingCount(fake::IoOp::WSARecv), 0u);
    CloseAndDrain(connection);
  }
}

TEST_F(ChannelIoTest, AReceiveThatFailsAtOnceDropsItsReferenceAndRecordsNothing) {
  ClientConnection* connection = Connect(ChannelKind::Pipe);
  fake::ScriptNextIo(fake::IoOp::ReadFile, os::kErrorInvalidHandle);
  ASSERT_TRUE(Receive(ChannelKind::Pipe, Record(24)));  // the next receive is the one that fails
  EXPECT_EQ(fake::PendingCount(fake::IoOp::ReadFile), 0u);
  EXPECT_EQ(connection->RefCount.load(), 1) << "only the owner's reference is left";
  EXPECT_FALSE(connection->IsBroken());
  EXPECT_EQ(connection->State.load(), ChannelState::Connected);
  CloseAndDrain(connection);
}

TEST_F(ChannelIoTest, ThreeSendsWhileOneIsOutstandingLeaveInOrderEachStartedByTheLast) {
  for (ChannelKind kind : kKinds) {
    SCOPED_TRACE(Name(kind));
    fake::Reset();
    ClientConnection* connection = Connect(kind);
    for (std::uint8_t fill = 1; fill <= 4; ++fill) EXPECT_EQ(Send(connection, 8u + fill, fill), EnqueueResult::Queued);
    for (std::uint8_t fill = 1; fill <= 4; ++fill) {
      ASSERT_EQ(fake::PendingCount(WriteOp(kind)), 1u) << "one write at a time";
      auto write = fake::Oldest(WriteOp(kind));
      EXPECT_EQ(write->Written, Bytes(8u + fill, fill));
      fake::Complete(*write, 0, write->Length);
    }
    EXPECT_EQ(fake::PendingCount(WriteOp(kind)), 0u);
    EXPECT_EQ(connection->SendInFlight, 0);
    EXPECT_EQ(connection->SendContext.Data, nullptr) << "the last write's bytes are freed when the queue runs dry";
    EXPECT_EQ(Send(connection, 5, 9), EnqueueResult::Queued);
    EXPECT_EQ(fake::PendingCount(WriteOp(kind)), 1u) << "an idle channel writes at once";
    CloseAndDrain(connection);
  }
}

TEST_F(ChannelIoTest, AWriteThatFailsAtOnceStopsTheWritesUntilReset) {
  ClientConnection* connection = Connect(ChannelKind::Socket);
  fake::ScriptNextIo(fake::IoOp::WSASend, os::kWsaConnReset);
  EXPECT_EQ(Send(connection, 8, 1), EnqueueResult::Queued);
  EXPECT_EQ(fake::PendingCount(fake::IoOp::WSASend), 0u);
  EXPECT_EQ(connection->SendInFlight, 1);
  EXPECT_EQ(connection->RefCount.load(), 2) << "the owner's and the receive's";
  EXPECT_FALSE(connection->IsBroken());
  EXPECT_EQ(Send(connection, 8, 2), EnqueueResult::Queued);
  EXPECT_EQ(fake::PendingCount(fake::IoOp::WSASend), 0u);
  EXPECT_EQ(connection->SendQueue.Count, 1) << "later blocks wait";
  connection->Reset();
  EXPECT_EQ(connection->SendQueue.Count, 0);
  EXPECT_EQ(Send(connection, 8, 3), EnqueueResult::Queued);
  EXPECT_EQ(fake::PendingCount(fake::IoOp::WSASend), 1u) << "after Reset the first send writes at once";
  CloseAndDrain(connection);
}

TEST_F(ChannelIoTest, AClosedChannelRefusesBlocksAndTheirBytesGoWithThem) {
  ClientConnection* connection = Connect(ChannelKind::Pipe);
  connection->Close(CloseReason::Orderly, 0);
  const std::int64_t live = fake::LiveAllocations();
  EXPECT_EQ(Send(connection, 16, 1), EnqueueResult::Refused);
  EXPECT_EQ(fake::LiveAllocations(), live);
  EXPECT_EQ(connection->SendQueue.Count, 0);
  EXPECT_TRUE(fake::Writes().empty());
  CloseAndDrain(connection);
}

TEST_F(ChannelIoTest, TheCloseSequenceLeavesTheBytesOfAnOutstandingWriteValidUntilItsCompletion) {
  for (ChannelKind kind : kKinds) {
    SCOPED_TRACE(Name(kind));
    fake::Reset();
    ClientConnection* connection = Connect(kind);
    ASSERT_EQ(Send(connection, 64, 0x5A), EnqueueResult::Queued);
    auto write = fake::Oldest(WriteOp(kind));
    ASSERT_TRUE(write);
    const std::int64_t live = fake::LiveAllocations();
    CloseConnection(connection);  // Close, Reset and the owner's release, with the write outstanding
    EXPECT_EQ(fake::LiveAllocations(), live) << "the write's bytes were freed under it";
    EXPECT_EQ(Bytes(static_cast<std::uint8_t*>(write->Buffer), static_cast<std::uint8_t*>(write->Buffer) + 64),
              Bytes(64, 0x5A));
    DrainPending();  // the system gives both operations back, cancelled; the last frees everything
  }
}

TEST_F(ChannelIoTest, AfterAResetTheNextWriteWaitsForTheOneStillOutstanding) {
  ClientConnection* connection = Connect(ChannelKind::Pipe);
  ASSERT_EQ(Send(connection, 64, 0x5A), EnqueueResult::Queued);
  auto write = fake::Oldest(fake::IoOp::WriteFile);
  ASSERT_TRUE(write);
  connection->Reset();
  EXPECT_EQ(Bytes(static_cast<std::uint8_t*>(write->Buffer), static_cast<std::uint8_t*>(write->Buffer) + 64),
            Bytes(64, 0x5A));
  EXPECT_EQ(Send(connection, 8, 1), EnqueueResult::Queued);
  EXPECT_EQ(fake::PendingCount(fake::IoOp::WriteFile), 1u) << "a second write over the outstanding one";
  fake::Complete(*write, 0, 64);
  auto next = fake::Oldest(fake::IoOp::WriteFile);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->Written, Bytes(8, 1));
  CloseAndDrain(connection);
}

TEST_F(ChannelIoTest, AReceiveOutstandingAcrossResetCutsNothingFromItsStaleBytes) {
  ClientConnection* connection = Connect(ChannelKind::Pipe);
  const Bytes record = Record(100);
  ASSERT_TRUE(Receive(ChannelKind::Pipe, Bytes(record.begin(), record.begin() + 10)));
  auto outstanding = fake::Oldest(fake::IoOp::ReadFile);
  ASSERT_TRUE(outstanding);
  EXPECT_EQ(outstanding->Buffer, connection->Recv.RecvBuffer + 10);
  connection->Reset();  // the receive is outstanding: the buffer is not the application thread's
  fake::CompleteReadOnNewThread(*outstanding, 0, Bytes(record.begin() + 10, record.end()));
  EXPECT_EQ(connection->ReceiveQueue.Count, 0) << "a record was cut from bytes of before the Reset";
  EXPECT_EQ(connection->Recv.RecvRead, connection->Recv.RecvBuffer);
  EXPECT_EQ(connection->Recv.RecvWrite, connection->Recv.RecvBuffer);
  auto next = fake::Oldest(fake::IoOp::ReadFile);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->Buffer, connection->Recv.RecvBuffer) << "the next receive starts a fresh stream";
  ASSERT_TRUE(Receive(ChannelKind::Pipe, Record(24)));
  EXPECT_EQ(connection->ReceiveQueue.Count, 1);
  CloseAndDrain(connection);
}

TEST_F(ChannelIoTest, AResetWithNoReceiveOutstandingEmptiesTheBufferAtOnce) {
  ClientConnection* connection = Connect(ChannelKind::Socket);
  const Bytes record = Record(100);
  fake::ScriptNextIo(fake::IoOp::WSARecv, os::kWsaConnReset);  // the receive after these bytes fails at once
  ASSERT_TRUE(Receive(ChannelKind::Socket, Bytes(record.begin(), record.begin() + 30)));
  ASSERT_EQ(connection->Recv.RecvWrite - connection->Recv.RecvBuffer, 30);
  connection->Reset();
  EXPECT_EQ(connection->Recv.RecvWrite, connection->Recv.RecvBuffer);
  EXPECT_EQ(connection->Holder->Data, nullptr) << "the partial record's array went with it";
  CloseAndDrain(connection);
}

TEST_F(ChannelIoTest, TheLastReferenceDroppedByACompletionReleasesTheChannelOnTheIoThread) {
  ClientConnection* connection = Connect(ChannelKind::Pipe);
  auto io = fake::Oldest(fake::IoOp::ReadFile);
  ASSERT_TRUE(io);
  CloseConnection(connection);
  EXPECT_EQ(Globals().LiveChannelCount.load(), 1u) << "the outstanding receive still holds it";
  EXPECT_EQ(Globals().ConnectionCount.load(), 1u);
  fake::CompleteOnNewThread(*io, os::kStatusCancelled, 0);
  EXPECT_EQ(Globals().LiveChannelCount.load(), 0u);
  EXPECT_EQ(Globals().ConnectionCount.load(), 0u);
}

}  // namespace
}  // namespace simbus::test
