// The channel's overlapped I/O through the scripted OS: every completion
// case, the write queue, calls that finish or fail at once, the reads
// handled in a row, the blocks recycled, and the reference that outlives the
// owner.
#include <thread>

#include "simbus/dispatch.h"
#include "simbus/message_block.h"
#include "simbus/send_batch.h"
#include "test_support.h"

namespace simbus::test {
namespace {

void KVO_CALL Ignore(void*, std::uint32_t, void*) {}


class ChannelIoTest : public ClientTest {
 protected:
  // A block of n bytes of `fill`, as a flush hands it over.
  static EnqueueResult Send(ClientConnection* c, std::uint32_t n, std::uint8_t fill) {
    BlockPtr block(NewBlock(n));
    std::memset(block->Bytes(), fill, n);
    block->Length = n;
    return c->EnqueueSend(std::move(block));
  }

  // As Connect, with the application's window and event known before the
  // first read starts.
  static ClientConnection* ConnectNotifying(ChannelKind kind, os::OsHandle event,
                                            std::uint32_t maxReceiveSize = 41088) {
    ClientConnection* connection = ClientConnection::Create(kind);
    const os::OsHandle handle = fake::OpenHandle();
    EXPECT_TRUE(os::BindIoCompletionCallback(handle, &StreamChannel::OnIoComplete, 0));
    EXPECT_TRUE(connection->Attach(handle, maxReceiveSize, false));
    connection->Reset();
    connection->SetNotification(nullptr, kWindow, kMessage, event);
    connection->PostReceive();
    return connection;
  }

};

struct CompletionCase {
  const char* name;
  bool onSend;  // the write's completion rather than the read's
  std::uint32_t status;
  std::uint32_t bytes;
  CloseReason pipeReason, socketReason;  // Orderly: the channel stays open
  std::int32_t closeStatus;
};

TEST_F(ChannelIoTest, EveryCompletionStatusIsHandledAsItsKindRequires) {
  const auto link = static_cast<std::int32_t>(os::kStatusLinkFailed);
  const CompletionCase cases[] = {
      {"zero bytes on the read", false, 0, 0, CloseReason::PeerClosed, CloseReason::PeerClosed, link},
      {"zero bytes on the write", true, 0, 0, CloseReason::PeerClosed, CloseReason::PeerClosed, link},
      {"buffer overflow", false, os::kStatusBufferOverflow, 24, CloseReason::Orderly, CloseReason::IoFailed,
       static_cast<std::int32_t>(os::kStatusBufferOverflow)},
      {"write cancelled", true, os::kStatusCancelled, 0, CloseReason::Cancelled, CloseReason::Cancelled,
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
  for (ChannelKind kind : kBothKinds) {
    for (const CompletionCase& c : cases) {
      SCOPED_TRACE(std::string(KindName(kind)) + ": " + c.name);
      Restart();
      const os::OsHandle event = os::CreateEventW(true, false);
      ClientConnection* connection = ConnectNotifying(kind, event);
      const os::OsHandle handle = connection->Handle();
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
      EXPECT_EQ(connection->LastCloseReason(), expected);
      EXPECT_EQ(fake::SignalCount(event), 1u) << "one record, or the break";
      EXPECT_EQ(Posts(), 1u);
      if (expected == CloseReason::Orderly) {
        EXPECT_FALSE(connection->IsBroken());
        EXPECT_EQ(fake::PendingCount(ReadOp(kind)), 1u) << "the next read started";
        EXPECT_EQ(DispatchAll(connection), std::vector<Bytes>{Record(c.bytes)}) << "the bytes were framed";
      } else {
        EXPECT_TRUE(connection->IsBroken());
        EXPECT_EQ(connection->CloseStatus(), c.closeStatus);
        EXPECT_EQ(connection->State(), ChannelState::Closed);
        EXPECT_EQ(connection->Handle(), os::kInvalidHandle);
        EXPECT_FALSE(fake::IsStillOpen(*io));
        EXPECT_FALSE(fake::IsOpen(handle));
        EXPECT_EQ(fake::PendingCount(ReadOp(kind)), c.onSend ? 1u : 0u) << "no further read";
        EXPECT_EQ(SimBus_CallDispatch(connection, &Ignore, nullptr), c.closeStatus);
      }
      CloseAndDrain(connection);
      os::CloseHandle(event);
    }
  }
}

// Under Wine a read started on a pool thread is cancelled when that thread
// ends after its idle seconds; nothing of the client asked for it, and the
// link must live on: the read starts again and later records arrive.
TEST_F(ChannelIoTest, AReadCancelledWhileTheLinkIsOpenStartsAgainAndTheLinkLivesOn) {
  for (ChannelKind kind : kBothKinds) {
    SCOPED_TRACE(KindName(kind));
    Restart();
    const os::OsHandle event = os::CreateEventW(true, false);
    ClientConnection* connection = ConnectNotifying(kind, event);
    auto cancelled = fake::Oldest(ReadOp(kind));
    ASSERT_TRUE(cancelled);
    fake::Complete(*cancelled, os::kStatusCancelled, 0);
    EXPECT_FALSE(connection->IsBroken());
    EXPECT_EQ(connection->State(), ChannelState::Connected);
    EXPECT_EQ(fake::SignalCount(event), 0u) << "nothing to tell the application";
    EXPECT_EQ(Posts(), 0u);
    auto again = fake::Oldest(ReadOp(kind));
    ASSERT_TRUE(again) << "the read started again";
    fake::CompleteRead(*again, os::kStatusSuccess, Record(24, 4, 9));
    EXPECT_EQ(DispatchAll(connection), std::vector<Bytes>{Record(24, 4, 9)});
    CloseAndDrain(connection);
    os::CloseHandle(event);
  }
}

TEST_F(ChannelIoTest, TwoRecordsOfOneReadAreQueuedInOrderBeforeTheNextRead) {
  ClientConnection* connection = Connect(ChannelKind::Pipe);
  auto first = fake::Oldest(fake::IoOp::ReadFile);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Length, kReceiveBufferInitial);
  fake::CompleteRead(*first, 0, Concat({Record(24, 4, 1), Record(40, 4, 2)}));
  auto next = fake::Oldest(fake::IoOp::ReadFile);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->Buffer, first->Buffer) << "the emptied buffer is read into from its front";
  EXPECT_EQ(next->Length, kReceiveBufferInitial);
  EXPECT_EQ(DispatchAll(connection), (std::vector<Bytes>{Record(24, 4, 1), Record(40, 4, 2)}));
  CloseAndDrain(connection);
}

TEST_F(ChannelIoTest, AnUnfinishedRecordIsReadOnIntoTheRestOfTheBuffer) {
  ClientConnection* connection = Connect(ChannelKind::Socket);
  auto first = fake::Oldest(fake::IoOp::WSARecv);
  const Bytes record = Record(100);
  fake::CompleteRead(*first, 0, Bytes(record.begin(), record.begin() + 10));
  auto next = fake::Oldest(fake::IoOp::WSARecv);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->Buffer, static_cast<std::uint8_t*>(first->Buffer) + 10);
  EXPECT_EQ(next->Length, kReceiveBufferInitial - 10);
  EXPECT_TRUE(connection->Received().Empty());
  fake::CompleteRead(*next, 0, Bytes(record.begin() + 10, record.end()));
  EXPECT_EQ(DispatchAll(connection), std::vector<Bytes>{record});
  CloseAndDrain(connection);
}

// A pipe handle that reads messages hands a message larger than the read's
// buffer over in parts: the first answers ERROR_MORE_DATA when it is there
// at once, or completes with STATUS_BUFFER_OVERFLOW, and its bytes are good
// either way. Such a handle keeps every completion: under Wine a read that
// answers ERROR_MORE_DATA at once gets none in the skip mode.
TEST_F(ChannelIoTest, APartOfALongerMessageOnAPipeIsReadOnAndTheRecordArrivesWhole) {
  for (const bool atOnce : {false, true}) {
    SCOPED_TRACE(atOnce ? "the read answers ERROR_MORE_DATA at once" : "the read completes with the overflow");
    Restart();
    ClientConnection* connection = Connect(ChannelKind::Pipe, 41088, false, os::kPipeReadModeMessage);
    EXPECT_EQ(fake::CompletionNotificationModes(connection->Handle()), 0u) << "no skip mode on a handle reading messages";
    const Bytes small = Record(24, 4, 1), large = Record(3000, 4, 2);
    ASSERT_GT(large.size(), kReceiveBufferInitial) << "larger than the first read";
    const Bytes head(large.begin(), large.begin() + kReceiveBufferInitial), tail(large.begin() + kReceiveBufferInitial, large.end());
    if (atOnce) {
      // The read that the first record's completion starts finds the message there.
      fake::ScriptNextReadMoreData(fake::IoOp::ReadFile, head);
      ASSERT_TRUE(Receive(ChannelKind::Pipe, small));
      auto part = fake::Oldest(fake::IoOp::ReadFile);
      ASSERT_TRUE(part) << "its completion comes";
      EXPECT_FALSE(connection->IsBroken()) << std::hex << connection->CloseStatus();
      fake::Complete(*part, os::kStatusBufferOverflow, static_cast<std::uint32_t>(head.size()));
    } else {
      ASSERT_TRUE(Receive(ChannelKind::Pipe, small));
      ASSERT_TRUE(Receive(ChannelKind::Pipe, head, os::kStatusBufferOverflow));
    }
    EXPECT_FALSE(connection->IsBroken()) << std::hex << connection->CloseStatus();
    ASSERT_TRUE(Receive(ChannelKind::Pipe, tail)) << "the rest of the message is read on";
    EXPECT_FALSE(connection->IsBroken()) << std::hex << connection->CloseStatus();
    EXPECT_EQ(DispatchAll(connection), (std::vector<Bytes>{small, large}));
    EXPECT_EQ(fake::PendingCount(fake::IoOp::ReadFile), 1u);
    CloseAndDrain(connection);
  }
}

TEST_F(ChannelIoTest, FramingFailuresCloseTheChannelWithTheirReasonsAfterTheRecordsBeforeThem) {
  struct FramingFailure {
    const char* name;
    Bytes bytes;
    std::uint64_t failAllocation;  // 0: none
    CloseReason reason;
    std::int32_t status;
    std::vector<Bytes> queued;
  };
  Bytes tooLarge, badLength;
  PutU32(tooLarge, 0, 501);
  PutU32(badLength, 0, 2);
  const FramingFailure cases[] = {
      {"a record above the limit", Concat({Record(24), tooLarge}), 0, CloseReason::RecordTooLarge, kStatusEAbort,
       {Record(24)}},
      {"a length of 2", badLength, 0, CloseReason::BadRecordLength, kStatusEAbort, {}},
      {"no block for the records", Concat({Record(24), Record(30)}), 1, CloseReason::OutOfMemory,
       kStatusEOutOfMemory, {}},
  };
  for (const FramingFailure& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    const os::OsHandle event = os::CreateEventW(true, false);
    ClientConnection* connection = ConnectNotifying(ChannelKind::Socket, event, 500);
    fake::FailAllocation(c.failAllocation);
    ASSERT_TRUE(Receive(ChannelKind::Socket, c.bytes));
    fake::FailAllocation(0);
    EXPECT_EQ(connection->LastCloseReason(), c.reason);
    EXPECT_EQ(connection->CloseStatus(), c.status);
    EXPECT_EQ(fake::PendingCount(fake::IoOp::WSARecv), 0u);
    EXPECT_EQ(Posts(), c.queued.size() + 1) << "each record, then the break";
    EXPECT_EQ(DispatchAll(connection), c.queued);
    CloseAndDrain(connection);
    os::CloseHandle(event);
  }
}

// The Win32 errors of calls that fail at once, as they reach the channel.
constexpr std::uint32_t kErrorNoData = 232;
constexpr std::uint32_t kErrorNetnameDeleted = 64;

TEST_F(ChannelIoTest, AReadOrWriteThatFailsAtOnceClosesTheLinkAsItsCompletionWouldAndTellsTheApplication) {
  enum class Where { FirstRead, LaterRead, Write, WriteStartedByACompletion };
  struct AtOnceCase {
    const char* name;
    ChannelKind kind;
    Where where;
    std::uint32_t error;
    // What the same failure reported by a completion records; 0: no
    // completion status stands for the error, which is recorded as an HRESULT.
    std::uint32_t completionStatus;
    CloseReason reason;
  };
  const AtOnceCase cases[] = {
      // A broken link closes the same whichever way it is noticed.
      {"a broken pipe, on a later read", ChannelKind::Pipe, Where::LaterRead, os::kErrorBrokenPipe,
       os::kStatusPipeBroken, CloseReason::Disconnected},
      {"a broken pipe, on the first read", ChannelKind::Pipe, Where::FirstRead, os::kErrorBrokenPipe,
       os::kStatusPipeBroken, CloseReason::Disconnected},
      {"a broken pipe, on a write", ChannelKind::Pipe, Where::Write, os::kErrorBrokenPipe, os::kStatusPipeBroken,
       CloseReason::Disconnected},
      {"a disconnected pipe instance, on a read", ChannelKind::Pipe, Where::LaterRead, os::kErrorPipeNotConnected,
       os::kStatusPipeDisconnected, CloseReason::IoFailed},
      {"a reset socket, on a later read", ChannelKind::Socket, Where::LaterRead, os::kWsaConnReset,
       os::kStatusConnectionReset, CloseReason::Disconnected},
      {"a reset socket, on a write", ChannelKind::Socket, Where::Write, os::kWsaConnReset, os::kStatusConnectionReset,
       CloseReason::Disconnected},
      {"an aborted socket, on a write the last one's completion starts", ChannelKind::Socket,
       Where::WriteStartedByACompletion, os::kWsaConnAborted, os::kStatusConnectionAborted, CloseReason::IoFailed},
      // Errors that are not a broken link keep their own value.
      {"an invalid handle, on the first read of a pipe", ChannelKind::Pipe, Where::FirstRead,
       os::kErrorInvalidHandle, 0, CloseReason::IoFailed},
      {"a pipe being closed, on a write", ChannelKind::Pipe, Where::Write, kErrorNoData, 0, CloseReason::IoFailed},
      {"a deleted network name, on a later read of a socket", ChannelKind::Socket, Where::LaterRead,
       kErrorNetnameDeleted, 0, CloseReason::IoFailed},
  };
  for (const AtOnceCase& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    CancelClosedOnSleep();
    const os::OsHandle event = os::CreateEventW(true, false);
    if (c.where == Where::FirstRead) fake::ScriptNextIo(ReadOp(c.kind), c.error);
    ClientConnection* connection = ConnectNotifying(c.kind, event);
    const os::OsHandle handle = connection->Handle();
    switch (c.where) {
      case Where::FirstRead:
        break;
      case Where::LaterRead:
        fake::ScriptNextIo(ReadOp(c.kind), c.error);
        ASSERT_TRUE(Receive(c.kind, Record(24)));
        break;
      case Where::Write:
        fake::ScriptNextIo(WriteOp(c.kind), c.error);
        static_cast<void>(Send(connection, 24, 1));
        break;
      case Where::WriteStartedByACompletion: {
        ASSERT_EQ(Send(connection, 24, 1), EnqueueResult::Queued);
        ASSERT_EQ(Send(connection, 24, 2), EnqueueResult::Queued);
        fake::ScriptNextIo(WriteOp(c.kind), c.error);
        auto write = fake::Oldest(WriteOp(c.kind));
        ASSERT_TRUE(write);
        fake::Complete(*write, 0, write->Length);
        break;
      }
    }
    const std::int32_t status = c.completionStatus != 0 ? static_cast<std::int32_t>(c.completionStatus)
                                                        : StatusFromWin32Error(c.error);
    ASSERT_LT(status, 0);
    EXPECT_EQ(connection->LastCloseReason(), c.reason);
    EXPECT_EQ(connection->CloseStatus(), status);
    EXPECT_EQ(connection->State(), ChannelState::Closed);
    EXPECT_FALSE(fake::IsOpen(handle)) << "the handle is closed at once";
    const std::size_t records = c.where == Where::LaterRead ? 1 : 0;
    EXPECT_EQ(fake::SignalCount(event), records + 1) << "the application learns of the break";
    EXPECT_EQ(Posts(), records + 1);
    const bool writeFailed = c.where == Where::Write || c.where == Where::WriteStartedByACompletion;
    EXPECT_EQ(fake::PendingCount(ReadOp(c.kind)), writeFailed ? 1u : 0u) << "a failed read starts no other";

    // Every later request answers the status, and nothing more is written.
    const std::size_t writes = fake::Writes().size();
    EXPECT_EQ(SimBus_CallDispatch(connection, &Ignore, nullptr), status);
    EXPECT_EQ(SimBus_SetNotificationGroupPriority(connection, 0, 1), status);
    EXPECT_EQ(SimBus_MapClientEventToSimEvent(connection, 1, "A"), status);
    EXPECT_EQ(Send(connection, 8, 3), EnqueueResult::Refused);
    EXPECT_EQ(fake::Writes().size(), writes);

    // The close finds nothing it must wait for.
    EXPECT_EQ(SimBus_Close(connection), kSimBusOk);
    EXPECT_EQ(Globals().LiveChannelCount.load(), 0u);
    EXPECT_TRUE(fake::Pending().empty());
    os::CloseHandle(event);
  }
}

TEST_F(ChannelIoTest, WritesLeaveOneAtATimeInQueueOrderEachStartedByTheLastOnesCompletion) {
  for (ChannelKind kind : kBothKinds) {
    SCOPED_TRACE(KindName(kind));
    Restart();
    ClientConnection* connection = Connect(kind);
    for (std::uint8_t fill = 1; fill <= 4; ++fill) EXPECT_EQ(Send(connection, 8u + fill, fill), EnqueueResult::Queued);
    for (std::uint8_t fill = 1; fill <= 4; ++fill) {
      ASSERT_EQ(fake::PendingCount(WriteOp(kind)), 1u) << "one write at a time";
      auto write = fake::Oldest(WriteOp(kind));
      EXPECT_EQ(write->Written, Bytes(8u + fill, fill));
      fake::Complete(*write, 0, write->Length);
    }
    EXPECT_EQ(fake::PendingCount(WriteOp(kind)), 0u);
    EXPECT_EQ(Send(connection, 5, 9), EnqueueResult::Queued);
    EXPECT_EQ(fake::PendingCount(WriteOp(kind)), 1u) << "an idle channel writes at once";
    CloseAndDrain(connection);
  }
}

TEST_F(ChannelIoTest, WritesThatFinishAtOnceAreHandledWhereTheyStartedAndTheQueueGoesOn) {
  // On a socket, the transport that skips the completion for calls done at once.
  for (ChannelKind kind : {ChannelKind::Socket}) {
    SCOPED_TRACE(KindName(kind));
    Restart();
    ClientConnection* connection = Connect(kind);
    fake::ScriptNextIo(WriteOp(kind), 0);
    EXPECT_EQ(Send(connection, 10, 1), EnqueueResult::Queued);
    EXPECT_EQ(fake::PendingCount(WriteOp(kind)), 0u) << "no completion comes";
    // A pending write, and behind it two that finish at once when started.
    EXPECT_EQ(Send(connection, 11, 2), EnqueueResult::Queued);
    EXPECT_EQ(Send(connection, 12, 3), EnqueueResult::Queued);
    EXPECT_EQ(Send(connection, 13, 4), EnqueueResult::Queued);
    fake::ScriptNextIo(WriteOp(kind), 0);
    fake::ScriptNextIo(WriteOp(kind), 0);
    auto pending = fake::Oldest(WriteOp(kind));
    ASSERT_TRUE(pending);
    fake::Complete(*pending, 0, pending->Length);
    EXPECT_EQ(fake::Writes(), (std::vector<Bytes>{Bytes(10, 1), Bytes(11, 2), Bytes(12, 3), Bytes(13, 4)}));
    EXPECT_TRUE(fake::Pending().size() == 1 && IsIoRead(fake::Pending()[0].Op)) << "only the read is left";
    EXPECT_FALSE(connection->IsBroken());
    EXPECT_EQ(connection->References(), 2) << "the owner's and the read's";
    CloseAndDrain(connection);
  }
}

// Inline where the skip mode is honoured and safe: a socket whose provider
// hands out real handles, a pipe handle that reads bytes (the client's own
// end); not a handle that reads messages, nor one whose state is not known.
TEST_F(ChannelIoTest, CallsDoneAtOnceAreHandledInlineOnlyOnRealSocketHandlesAndPipesReadingBytes) {
  struct ProviderCase {
    const char* name;
    ChannelKind kind;
    bool ifsHandles;
    std::uint32_t pipeState;
    bool stateFails;
    bool inline_;
  };
  const ProviderCase cases[] = {
      {"a socket of a base provider", ChannelKind::Socket, true, 0, false, true},
      {"a socket of a layered provider without real handles", ChannelKind::Socket, false, 0, false, false},
      {"a pipe reading bytes", ChannelKind::Pipe, true, 0, false, true},
      {"a pipe reading bytes without waiting", ChannelKind::Pipe, true, 0x1, false, true},
      {"a pipe reading messages", ChannelKind::Pipe, true, os::kPipeReadModeMessage, false, false},
      {"a pipe whose state cannot be asked", ChannelKind::Pipe, true, 0, true, false},
  };
  for (const ProviderCase& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    fake::OfferProviderWithoutIfsHandles(!c.ifsHandles);
    fake::FailPipeHandleState(c.stateFails);
    ClientConnection* connection = Connect(c.kind, 41088, false, c.pipeState);
    const os::OsHandle handle = connection->Handle();
    const bool inline_ = c.inline_;
    // Where the mode would not be honoured it must not be set: a completion
    // queued all the same would handle the call a second time.
    ASSERT_EQ(fake::CompletionNotificationModes(handle), inline_ ? os::kFileSkipCompletionPortOnSuccess : 0);

    // A read that finishes at once, started by the completion of the one before.
    const Bytes first = Record(20, 4, 1), second = Record(24, 4, 2);
    fake::ScriptNextRead(ReadOp(c.kind), second);
    ASSERT_TRUE(Receive(c.kind, first));
    if (inline_) {
      EXPECT_EQ(DispatchAll(connection), (std::vector<Bytes>{first, second})) << "handled where it was started";
    } else {
      EXPECT_EQ(DispatchAll(connection), std::vector<Bytes>{first}) << "its completion is still to come";
      auto done = fake::Oldest(ReadOp(c.kind));
      ASSERT_TRUE(done);
      fake::Complete(*done, 0, static_cast<std::uint32_t>(second.size()));
      EXPECT_EQ(DispatchAll(connection), std::vector<Bytes>{second}) << "handled once, by its completion";
    }
    EXPECT_EQ(fake::PendingCount(ReadOp(c.kind)), 1u) << "the next read";

    // A write that finishes at once.
    fake::ScriptNextIo(WriteOp(c.kind), 0);
    ASSERT_EQ(Send(connection, 16, 7), EnqueueResult::Queued);
    EXPECT_EQ(fake::PendingCount(WriteOp(c.kind)), inline_ ? 0u : 1u);
    if (!inline_) {
      auto write = fake::Oldest(WriteOp(c.kind));
      ASSERT_TRUE(write);
      fake::Complete(*write, 0, write->Length);
    }
    EXPECT_EQ(fake::Writes(), std::vector<Bytes>{Bytes(16, 7)});
    EXPECT_EQ(connection->References(), 2) << "the owner's and the read's: each call's reference went back once";
    EXPECT_FALSE(connection->IsBroken());
    CloseAndDrain(connection);
  }
}

TEST_F(ChannelIoTest, ReadsThatFinishAtOnceAreHandledInARowAndThenThePoolGoesOn) {
  // On either transport: both skip the completion for calls done at once.
  for (ChannelKind kind : kBothKinds) {
    SCOPED_TRACE(KindName(kind));
    Restart();
    ClientConnection* connection = Connect(kind);
    std::vector<Bytes> expected = {Record(16, 4, 0)};
    for (std::uint8_t i = 1; i <= 2 * StreamChannel::kReadsInARow + 8; ++i) {
      expected.push_back(Record(16 + i, 4, i));
      fake::ScriptNextRead(ReadOp(kind), expected.back());
    }
    ASSERT_TRUE(Receive(kind, expected[0]));
    // The completion's thread handled as many reads as it may; the next
    // one finished at once and waits for the pool.
    std::vector<Bytes> seen = DispatchAll(connection);
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(StreamChannel::kReadsInARow));
    EXPECT_EQ(fake::QueuedWorkItems(), 1u);
    EXPECT_EQ(fake::PendingCount(ReadOp(kind)), 0u);
    EXPECT_GE(fake::RunWorkItems(), 2u);
    for (Bytes& record : DispatchAll(connection)) seen.push_back(std::move(record));
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(fake::PendingCount(ReadOp(kind)), 1u) << "reading goes on";
    EXPECT_EQ(connection->References(), 2);
    CloseAndDrain(connection);
  }
}

// SimBus_Open starts the first read on the application's thread; a server
// that floods at once must not keep that thread: a read done there at once
// goes on in the pool, where the reads in a row are bounded.
TEST_F(ChannelIoTest, AReadDoneAtOnceOnTheApplicationsThreadIsHandledByThePool) {
  std::vector<Bytes> expected;
  for (std::uint8_t i = 0; i < 3; ++i) {
    expected.push_back(Record(20 + i, 4, i));
    fake::ScriptNextRead(fake::IoOp::WSARecv, expected.back());
  }
  ClientConnection* connection = Connect(ChannelKind::Socket);
  EXPECT_TRUE(connection->Received().Empty()) << "the application's thread handled a read";
  EXPECT_EQ(fake::QueuedWorkItems(), 1u);
  EXPECT_EQ(fake::PendingCount(fake::IoOp::WSARecv), 0u) << "one read at a time";
  EXPECT_EQ(fake::RunWorkItems(), 1u);
  EXPECT_EQ(DispatchAll(connection), expected);
  EXPECT_EQ(fake::PendingCount(fake::IoOp::WSARecv), 1u) << "reading goes on";
  EXPECT_EQ(connection->References(), 2);
  CloseAndDrain(connection);
}

// The pool may run the item that carries a run of reads on before the
// thread that queued it has gone on: everything the item needs is in place
// before it is queued.
TEST_F(ChannelIoTest, AReadCarriedOnByThePoolAtOnceOnAnotherThreadHasItsByteCount) {
  ClientConnection* connection = Connect(ChannelKind::Socket);
  fake::SetWorkItemMode(fake::WorkItemMode::AtOnceOnNewThread);
  // Every read a different size, so that a count from any other read shows.
  std::vector<Bytes> expected = {Record(16, 4, 0)};
  for (std::uint8_t i = 1; i <= 3 * StreamChannel::kReadsInARow + 5; ++i) {
    expected.push_back(Record(16 + i, 4, i));
    fake::ScriptNextRead(fake::IoOp::WSARecv, expected.back());
  }
  ASSERT_TRUE(Receive(ChannelKind::Socket, expected[0]));
  EXPECT_FALSE(connection->IsBroken()) << std::hex << connection->CloseStatus();
  EXPECT_EQ(fake::QueuedWorkItems(), 0u);
  EXPECT_EQ(DispatchAll(connection), expected);
  EXPECT_EQ(fake::PendingCount(fake::IoOp::WSARecv), 1u) << "reading goes on";
  EXPECT_EQ(connection->References(), 2);
  CloseAndDrain(connection);
}

TEST_F(ChannelIoTest, AReadThatCannotBeHandedToThePoolClosesTheLinkWithTheError) {
  ClientConnection* connection = Connect(ChannelKind::Socket);
  for (int i = 0; i < 2 * StreamChannel::kReadsInARow; ++i) fake::ScriptNextRead(fake::IoOp::WSARecv, Record(16));
  constexpr std::uint32_t kNotEnoughMemory = 8;
  fake::FailNextWorkItem(kNotEnoughMemory);
  ASSERT_TRUE(Receive(ChannelKind::Socket, Record(16)));
  EXPECT_EQ(connection->LastCloseReason(), CloseReason::IoFailed);
  EXPECT_EQ(connection->CloseStatus(), StatusFromWin32Error(kNotEnoughMemory));
  EXPECT_EQ(fake::QueuedWorkItems(), 0u);
  EXPECT_EQ(connection->References(), 1) << "no read holds the channel";
  EXPECT_EQ(DispatchAll(connection).size(), static_cast<std::size_t>(StreamChannel::kReadsInARow));
  CloseAndDrain(connection);
}

TEST_F(ChannelIoTest, InTheSteadyStateNoRecordCostsAnAllocationAndEveryRecordIsAligned) {
  for (ChannelKind kind : kBothKinds) {
    SCOPED_TRACE(KindName(kind));
    Restart();
    ClientConnection* connection = Connect(kind);
    const Bytes read = Concat({Record(13, 4, 1), Record(100, 4, 2), Record(17, 4, 3), Record(24, 4, 4)});
    Seen seen;
    auto cycle = [&] {
      ASSERT_TRUE(Receive(kind, read));
      ASSERT_EQ(SimBus_CallDispatch(connection, &CollectRecord, &seen), kSimBusOk);
    };
    for (int i = 0; i < 4; ++i) cycle();
    const std::uint64_t allocations = fake::AllocationCount();
    for (int i = 0; i < 200; ++i) cycle();
    EXPECT_EQ(fake::AllocationCount(), allocations) << "blocks go round; none is made per record";
    EXPECT_EQ(seen.records.size(), 4u * 204u);
    for (const void* at : seen.at) ASSERT_EQ(reinterpret_cast<std::uintptr_t>(at) % kHeapAlignment, 0u);
    CloseAndDrain(connection);
  }
}

TEST_F(ChannelIoTest, ABusyLinkReadingFullBuffersOfSmallRecordsAllocatesNothingInTheSteadyState) {
  ClientConnection* connection = Connect(ChannelKind::Socket);
  Seen seen;
  std::size_t expected = 0;
  auto cycle = [&] {
    // As much as the read may bring, in records of 16 bytes.
    auto io = fake::Oldest(fake::IoOp::WSARecv);
    ASSERT_TRUE(io);
    ASSERT_EQ(io->Length % 16, 0u);
    Bytes bytes;
    bytes.reserve(io->Length);
    const Bytes record = Record(16);
    for (std::uint32_t i = 0; i < io->Length / 16; ++i) bytes.insert(bytes.end(), record.begin(), record.end());
    fake::CompleteRead(*io, 0, bytes);
    expected += io->Length / 16;
    ASSERT_EQ(SimBus_CallDispatch(connection, &CollectRecord, &seen), kSimBusOk);
  };
  // The buffer doubles up to its busy size; then every read is as large.
  for (int i = 0; i < 12; ++i) cycle();
  ASSERT_EQ(connection->Framing().Capacity(), kReceiveBufferBusy);
  const std::uint64_t allocations = fake::AllocationCount();
  for (int i = 0; i < 20; ++i) cycle();
  EXPECT_EQ(fake::AllocationCount(), allocations) << "blocks go round at full speed too";
  EXPECT_EQ(seen.records.size(), expected);
  CloseAndDrain(connection);
}

TEST_F(ChannelIoTest, AClosedChannelRefusesBlocksAndTheirBytesGoWithThem) {
  ClientConnection* connection = Connect(ChannelKind::Pipe);
  connection->Close(CloseReason::Orderly, 0);
  const std::int64_t live = fake::LiveAllocations();
  EXPECT_EQ(Send(connection, 16, 1), EnqueueResult::Refused);
  EXPECT_EQ(fake::LiveAllocations(), live);
  EXPECT_TRUE(fake::Writes().empty());
  CloseAndDrain(connection);
}

TEST_F(ChannelIoTest, ACloseDropsTheUnwrittenBlocksAndKeepsTheOneBeingWrittenUntilItsCompletion) {
  for (ChannelKind kind : kBothKinds) {
    SCOPED_TRACE(KindName(kind));
    Restart();
    ClientConnection* connection = Connect(kind);
    ASSERT_EQ(Send(connection, 64, 0x5A), EnqueueResult::Queued);
    ASSERT_EQ(Send(connection, 32, 1), EnqueueResult::Queued);
    ASSERT_EQ(Send(connection, 32, 2), EnqueueResult::Queued);
    auto write = fake::Oldest(WriteOp(kind));
    ASSERT_TRUE(write);
    const std::int64_t live = fake::LiveAllocations();
    connection->Close(CloseReason::Orderly, 0);
    EXPECT_EQ(fake::LiveAllocations(), live - 2) << "the two unwritten blocks went";
    CloseConnection(connection);  // the owner's release too, with the write outstanding
    EXPECT_EQ(Bytes(static_cast<std::uint8_t*>(write->Buffer), static_cast<std::uint8_t*>(write->Buffer) + 64),
              Bytes(64, 0x5A))
        << "the bytes of the outstanding write stay valid";
    DrainPending();  // the system gives both operations back, cancelled; the last frees everything
    EXPECT_EQ(fake::Writes().size(), 1u) << "nothing written after the close";
  }
}

TEST_F(ChannelIoTest, AReadOutstandingAcrossACloseCutsNothingFromItsBytes) {
  for (ChannelKind kind : kBothKinds) {
    SCOPED_TRACE(KindName(kind));
    Restart();
    const os::OsHandle event = os::CreateEventW(true, false);
    ClientConnection* connection = ConnectNotifying(kind, event);
    const Bytes record = Record(100);
    ASSERT_TRUE(Receive(kind, Bytes(record.begin(), record.begin() + 10)));
    auto outstanding = fake::Oldest(ReadOp(kind));
    ASSERT_TRUE(outstanding);
    connection->Close(CloseReason::Orderly, 0);
    // The bytes came in just before the close; the channel is closed now.
    fake::CompleteReadOnNewThread(*outstanding, 0, Bytes(record.begin() + 10, record.end()));
    EXPECT_TRUE(connection->Received().Empty()) << "a record was cut after the close";
    EXPECT_EQ(fake::SignalCount(event), 0u);
    EXPECT_EQ(fake::PendingCount(ReadOp(kind)), 0u) << "no read after the close";
    EXPECT_EQ(connection->References(), 1);
    EXPECT_FALSE(connection->IsBroken());
    CloseAndDrain(connection);
    os::CloseHandle(event);
  }
}

TEST_F(ChannelIoTest, AResetEmptiesTheBufferOfAnUnfinishedRecord) {
  ClientConnection* connection = Connect(ChannelKind::Socket);
  const Bytes record = Record(100);
  fake::ScriptNextIo(fake::IoOp::WSARecv, os::kWsaConnReset);  // the read after these bytes fails at once
  ASSERT_TRUE(Receive(ChannelKind::Socket, Bytes(record.begin(), record.begin() + 30)));
  ASSERT_EQ(connection->Framing().Buffered(), 30u);
  ASSERT_EQ(fake::PendingCount(fake::IoOp::WSARecv), 0u);
  connection->Reset();
  EXPECT_EQ(connection->Framing().Buffered(), 0u);
  EXPECT_EQ(connection->Framing().FreeLength(), connection->Framing().Capacity());
  CloseAndDrain(connection);
}

TEST_F(ChannelIoTest, TheLastReferenceDroppedByACompletionReleasesTheChannelOnTheIoThread) {
  ClientConnection* connection = Connect(ChannelKind::Pipe);
  auto io = fake::Oldest(fake::IoOp::ReadFile);
  ASSERT_TRUE(io);
  CloseConnection(connection);
  EXPECT_EQ(Globals().LiveChannelCount.load(), 1u) << "the outstanding read still holds it";
  EXPECT_EQ(Globals().ConnectionCount.load(), 1u);
  fake::CompleteOnNewThread(*io, os::kStatusCancelled, 0);
  EXPECT_EQ(Globals().LiveChannelCount.load(), 0u);
  EXPECT_EQ(Globals().ConnectionCount.load(), 0u);
}

}  // namespace
}  // namespace simbus::test
