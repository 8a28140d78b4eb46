// Every callback of the client's on the pool holds the module: each
// completion armed before its call, and given back once after its routine
// has returned or, when none will come, cancelled at once; each work item
// held from its submission until it has run. At every quiet point the
// module references held are exactly those of what is armed and queued; a
// running callback still holds its own; after the close and its last
// completion none is left and the binding is closed.
#include <functional>
#include <string>
#include <vector>

#include "simbus/message_block.h"
#include "test_support.h"

namespace simbus::test {
namespace {

class ModuleHoldTest : public ClientTest {
 protected:
  // What the pool holds for, with no callback running.
  static void ExpectHeldForWhatIsArmed(const char* when) {
    EXPECT_EQ(fake::ModuleReferences(),
              static_cast<std::int64_t>(fake::ArmedCompletions() + fake::QueuedWorkItems()))
        << when;
    EXPECT_EQ(fake::ArmedCompletions(), fake::Pending().size()) << when << ": a call armed without its completion";
  }

  static EnqueueResult Send(ClientConnection* c, std::uint32_t n) {
    BlockPtr block(NewBlock(n));
    std::memset(block->Bytes(), 7, n);
    block->Length = n;
    return c->EnqueueSend(std::move(block));
  }
};

struct HoldCase {
  const char* name;
  bool socketOnly;  // the socket skips the completion of a call done at once
  std::function<void(ChannelKind, ClientConnection*)> steps;
};

TEST_F(ModuleHoldTest, EveryCompletionAndContinuationTakesAndGivesBackItsReferenceOnce) {
  constexpr std::uint32_t kBrokenPipe = 109;
  const HoldCase cases[] = {
      {"a read completed, the next one pending", false,
       [](ChannelKind kind, ClientConnection*) {
         ASSERT_TRUE(Receive(kind, Concat({Record(24), Record(40)})));
         ExpectHeldForWhatIsArmed("after the completion");
         EXPECT_EQ(fake::ModuleReferences(), 1) << "the next read's";
       }},
      {"the next read fails at once", false,
       [=](ChannelKind kind, ClientConnection*) {
         fake::ScriptNextIo(ReadOp(kind), kBrokenPipe);
         ASSERT_TRUE(Receive(kind, Record(24)));
         ExpectHeldForWhatIsArmed("after the failed start");
         EXPECT_EQ(fake::ModuleReferences(), 0);
       }},
      {"writes pending, completed, one failing at once", false,
       [=](ChannelKind kind, ClientConnection* c) {
         EXPECT_EQ(Send(c, 30), EnqueueResult::Queued);
         EXPECT_EQ(Send(c, 31), EnqueueResult::Queued);
         ExpectHeldForWhatIsArmed("with a write pending");
         EXPECT_EQ(fake::ModuleReferences(), 2) << "the read's and the write's";
         fake::ScriptNextIo(WriteOp(kind), kBrokenPipe);
         auto write = fake::Oldest(WriteOp(kind));
         ASSERT_TRUE(write);
         fake::Complete(*write, 0, write->Length);  // the next write fails at once
         ExpectHeldForWhatIsArmed("after the write failed at once");
         EXPECT_EQ(fake::ModuleReferences(), 1) << "the read's, until the close's end of it comes";
       }},
      {"reads done at once, then the pool goes on", true,
       [](ChannelKind kind, ClientConnection*) {
         for (int i = 0; i < 3 * StreamChannel::kReadsInARow; ++i) fake::ScriptNextRead(ReadOp(kind), Record(16));
         ASSERT_TRUE(Receive(kind, Record(16)));
         ExpectHeldForWhatIsArmed("with the continuation queued");
         EXPECT_EQ(fake::QueuedWorkItems(), 1u);
         EXPECT_EQ(fake::ModuleReferences(), 1) << "the continuation's";
         EXPECT_GE(fake::RunWorkItems(), 2u);
         ExpectHeldForWhatIsArmed("after the continuations ran");
         EXPECT_EQ(fake::ModuleReferences(), 1) << "the read pending at last";
       }},
      {"the continuation cannot be queued", true,
       [](ChannelKind kind, ClientConnection*) {
         for (int i = 0; i < 2 * StreamChannel::kReadsInARow; ++i) fake::ScriptNextRead(ReadOp(kind), Record(16));
         fake::FailNextWorkItem(8);
         ASSERT_TRUE(Receive(kind, Record(16)));
         ExpectHeldForWhatIsArmed("after the refused submission");
         EXPECT_EQ(fake::ModuleReferences(), 0);
       }},
      {"a write done at once", true,
       [](ChannelKind kind, ClientConnection* c) {
         fake::ScriptNextIo(WriteOp(kind), 0);
         EXPECT_EQ(Send(c, 30), EnqueueResult::Queued);
         ExpectHeldForWhatIsArmed("after the write done at once");
         EXPECT_EQ(fake::ModuleReferences(), 1) << "the read's alone";
       }},
  };
  for (ChannelKind kind : kBothKinds) {
    for (const HoldCase& c : cases) {
      if (c.socketOnly && kind != ChannelKind::Socket) continue;
      SCOPED_TRACE(std::string(KindName(kind)) + ": " + c.name);
      Restart();
      ClientConnection* connection = Connect(kind);
      ExpectHeldForWhatIsArmed("after the connect");
      EXPECT_EQ(fake::ModuleReferences(), 1) << "the first read's";
      EXPECT_EQ(fake::OpenIoBindings(), 1u);
      c.steps(kind, connection);
      CloseConnection(connection);
      ExpectHeldForWhatIsArmed("after the close");
      // What the close ended comes back last, and gives the module back.
      DrainPending();
      fake::RunWorkItems();
      EXPECT_EQ(fake::ModuleReferences(), 0) << "a reference outlived its callback";
      EXPECT_EQ(fake::ArmedCompletions(), 0u);
      EXPECT_EQ(fake::OpenIoBindings(), 0u) << "the binding outlived the channel";
    }
  }
}

// Inside its routine a completion still holds its reference: one more than
// what is armed and queued then (the notification is posted from inside the
// completion that brought the record).
TEST_F(ModuleHoldTest, ACompletionHoldsTheModuleWhileItsRoutineRuns) {
  for (ChannelKind kind : kBothKinds) {
    SCOPED_TRACE(KindName(kind));
    Restart();
    ClientConnection* connection = ClientConnection::Create(kind);
    const os::OsHandle handle = fake::OpenHandle();
    ASSERT_TRUE(connection->Attach(handle, 41088, false));
    connection->Reset();
    connection->SetNotification(nullptr, reinterpret_cast<os::WindowHandle>(0x5000), 0x8001, 0);
    connection->PostReceive();
    std::vector<std::int64_t> surplus;
    fake::SetCallEntryHook([&](const char* call) {
      if (std::string(call) == "PostMessageW")
        surplus.push_back(fake::ModuleReferences() -
                          static_cast<std::int64_t>(fake::ArmedCompletions() + fake::QueuedWorkItems()));
    });
    ASSERT_TRUE(Receive(kind, Record(24)));
    fake::SetCallEntryHook(nullptr);
    EXPECT_EQ(surplus, std::vector<std::int64_t>{1}) << "the running completion's own reference";
    ExpectHeldForWhatIsArmed("after the completion");
    CloseAndDrain(connection);
    EXPECT_EQ(fake::ModuleReferences(), 0);
  }
}

}  // namespace
}  // namespace simbus::test
