// The connection object, the module's state and the walks of its list.
#include "simbus/client_module.h"
#include "simbus/dispatch.h"
#include "simbus/host_link.h"
#include "tests/fakes/fault_sweep.h"
#include "test_support.h"

namespace simbus::test {
namespace {

class ClientConnectionTest : public ClientTest {};

TEST_F(ClientConnectionTest, TheModuleLockAndTheListLockExistFromLoadAndSpin) {
  EXPECT_EQ(fake::SpinCountOf(&Globals().ClientLock), 100u);
  EXPECT_EQ(fake::SpinCountOf(&Globals().ConnectionListLock), 100u);
}

TEST_F(ClientConnectionTest, ANewConnectionStartsEmptyAndIsCountedAndListedInCreationOrder) {
  ClientConnection* first = ClientConnection::Create(ChannelKind::Pipe);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(Globals().ConnectionListHead, first);
  EXPECT_EQ(Globals().ConnectionListTail, first);
  ClientConnection* second = ClientConnection::Create(ChannelKind::Socket);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(Globals().ConnectionCount.load(), 2u);
  EXPECT_EQ(Globals().LiveChannelCount.load(), 2u);
  EXPECT_EQ(Globals().ConnectionListHead, first);
  EXPECT_EQ(Globals().ConnectionListTail, second);
  EXPECT_LT(first->CreationNumber(), second->CreationNumber());

  // The walks answer them in creation order, each with a reference of its own.
  ClientConnection* walked = AcquireConnectionAfter(0);
  EXPECT_EQ(walked, first);
  EXPECT_EQ(first->References(), 2);
  ClientConnection* next = AcquireConnectionAfter(walked->CreationNumber());
  EXPECT_EQ(next, second);
  EXPECT_EQ(AcquireConnectionAfter(second->CreationNumber()), nullptr);
  walked->Release();
  next->Release();

  EXPECT_EQ(second->Kind(), ChannelKind::Socket);
  EXPECT_EQ(second->State(), ChannelState::Closed);
  EXPECT_EQ(second->Handle(), os::kInvalidHandle);
  EXPECT_EQ(second->References(), 1);
  EXPECT_FALSE(second->IsBroken());
  EXPECT_EQ(second->CloseStatus(), 0);
  EXPECT_EQ(second->ConnectionSerial(), 0u);
  EXPECT_FALSE(second->Framing().HasBuffer()) << "no receive buffer before Attach";
  EXPECT_EQ(second->Framing().MaxReceiveSize(), kDefaultMaxReceiveSize);
  EXPECT_TRUE(second->Batch().AutoFlush);
  EXPECT_EQ(second->Batch().LastSendNumber, 0u);
  EXPECT_FALSE(second->Batch().Block) << "an idle connection holds no request buffer";
  EXPECT_TRUE(second->Received().Empty());
  EXPECT_EQ(fake::SpinCountOf(second->Received().LockObject()), 100u);
  EXPECT_EQ(second->DispatchCallback(), nullptr);
  EXPECT_EQ(second->DefaultDispatch(), nullptr);
  EXPECT_FALSE(second->Closing());
  EXPECT_EQ(second->Host().State.load(), HostLinkState::Unlinked);
  EXPECT_EQ(second->Host().LinkId.load(), 0u);

  CloseConnection(second);
  EXPECT_EQ(Globals().ConnectionCount.load(), 1u);
  EXPECT_EQ(Globals().ConnectionListTail, first);
  CloseConnection(first);
}

TEST_F(ClientConnectionTest, CreationWithoutMemoryAnswersNullAndCountsNothing) {
  ClientConnection* connection = nullptr;
  fake::SweepAllocationFailures([&] { connection = ClientConnection::Create(ChannelKind::Pipe); },
                                [&](int k, bool fired) {
                                  SCOPED_TRACE(k);
                                  EXPECT_EQ(connection == nullptr, fired);
                                  EXPECT_EQ(Globals().ConnectionCount.load(), fired ? 0u : 1u);
                                  EXPECT_EQ(Globals().ConnectionListHead, connection);
                                  CloseConnection(connection);
                                });
}

TEST_F(ClientConnectionTest, AttachWithoutMemoryLeavesTheHandleToTheCaller) {
  ClientConnection* connection = ClientConnection::Create(ChannelKind::Pipe);
  const os::OsHandle handle = fake::OpenHandle();
  bool attached = false;
  fake::SweepAllocationFailures([&] { attached = connection->Attach(handle, 41088, false); },
                                [&](int k, bool fired) {
                                  SCOPED_TRACE(k);
                                  EXPECT_EQ(attached, !fired);
                                  EXPECT_EQ(connection->Handle(), fired ? os::kInvalidHandle : handle);
                                  EXPECT_EQ(connection->Framing().HasBuffer(), !fired);
                                  EXPECT_TRUE(fake::IsOpen(handle));
                                });
  EXPECT_EQ(connection->Framing().Capacity(), kReceiveBufferInitial);
  EXPECT_EQ(connection->Framing().MaxReceiveSize(), 41088u);
  // The client's end of a pipe reads bytes: calls done at once are handled
  // where they started (see the transports).
  EXPECT_EQ(fake::CompletionNotificationModes(handle), os::kFileSkipCompletionPortOnSuccess);
  connection->Reset();
  CloseConnection(connection);

  // A socket handles reads and writes that finish at once where they started.
  ClientConnection* socket = ClientConnection::Create(ChannelKind::Socket);
  const os::OsHandle socketHandle = fake::OpenHandle();
  ASSERT_TRUE(socket->Attach(socketHandle, 41088, false));
  EXPECT_EQ(fake::CompletionNotificationModes(socketHandle), os::kFileSkipCompletionPortOnSuccess);
  socket->Reset();
  CloseConnection(socket);
  EXPECT_FALSE(fake::IsOpen(handle)) << "once attached, the channel closes it";
}

TEST_F(ClientConnectionTest, ConnectionSerialsRunFromOneAndSkipZeroAndACloseClearsThem) {
  ClientConnection* connection = ClientConnection::Create(ChannelKind::Socket);
  Globals().ConnectionSerialCounter = 0xFFFFFFFE;
  connection->Reset();
  EXPECT_EQ(connection->ConnectionSerial(), 0xFFFFFFFFu);
  connection->Reset();
  EXPECT_EQ(connection->ConnectionSerial(), 1u);
  EXPECT_EQ(connection->State(), ChannelState::Connected);
  connection->Close(CloseReason::Orderly, 0);
  EXPECT_EQ(connection->ConnectionSerial(), 0u);
  CloseConnection(connection);
}

std::vector<void*>* g_returned = nullptr;
void KVO_CALL NoteReturned(std::uint32_t, std::uint32_t, void* buffer) { g_returned->push_back(buffer); }

// A connection whose last reference has just gone is still in the list
// until its destructor takes it out: a walk then must not take a
// reference on it (a reference on a count that reached zero would revive
// an object being freed). The window is held open at the close of the
// connection's events, where the fake lets the test walk the list.
TEST_F(ClientConnectionTest, TheListWalksSkipAConnectionWhoseLastReferenceIsGone) {
  ClientConnection* dying = ClientConnection::Create(ChannelKind::Pipe);
  const os::OsHandle handle = fake::OpenHandle();
  ASSERT_TRUE(os::BindIoCompletionCallback(handle, &StreamChannel::OnIoComplete, 0));
  ASSERT_TRUE(dying->Attach(handle, 41088, false));
  dying->Reset();  // its events are closed as it goes
  Seen seen;
  ASSERT_EQ(SimBus_CallDispatch(dying, &CollectRecord, &seen), kSimBusOk);  // the pump would serve it
  dying->Host().LinkId.store(5);
  dying->Host().State.store(HostLinkState::Registered);
  std::vector<void*> returned;
  g_returned = &returned;
  ASSERT_TRUE(dying->Host().Publish({nullptr, nullptr, nullptr, &NoteReturned}));
  const std::uint32_t serial = dying->ConnectionSerial();
  ASSERT_NE(serial, 0u);

  bool walked = false;
  ClientConnection* found = reinterpret_cast<ClientConnection*>(1);
  std::uint8_t hostBuffer[24] = {};
  fake::SetCallEntryHook([&](const char* call) {
    if (walked || std::string(call) != "CloseHandle") return;
    walked = true;
    ASSERT_EQ(Globals().ConnectionListHead, dying) << "still listed while it goes";
    found = AcquireConnectionAfter(0);
    DeliverHostRecord(5, serial, sizeof hostBuffer, hostBuffer);
    EXPECT_EQ(SimBus_CallDispatch(nullptr, kPumpProcedureMarker, kPumpContextMarker), kSimBusFail);
  });
  EXPECT_TRUE(dying->Release());
  fake::SetCallEntryHook(nullptr);
  ASSERT_TRUE(walked);
  EXPECT_EQ(found, nullptr);
  EXPECT_TRUE(returned.empty()) << "the record was not taken: the buffer stays the host's, untouched";
  EXPECT_TRUE(seen.records.empty());
  EXPECT_EQ(Globals().ConnectionListHead, nullptr);
  os::CloseHandle(handle);  // never closed: the channel was released without a close
  g_returned = nullptr;
}

}  // namespace
}  // namespace simbus::test

namespace simbus::test {
namespace {

// The module unloaded while a completion still holds a connection: the late
// release and any walk of the list must find the locks they take, and the
// locks go with the last unload that finds nothing alive.
TEST_F(ClientConnectionTest, AnUnloadWithALateReferenceKeepsTheLocksItStillNeeds) {
  const std::size_t sections = fake::LiveCriticalSections();  // the module's, and the fake's own
  ClientConnection* connection = Connect(ChannelKind::Pipe);
  auto read = fake::Oldest(fake::IoOp::ReadFile);
  ASSERT_TRUE(read);
  const std::size_t withConnection = fake::LiveCriticalSections();

  SimBusClientDetach();
  EXPECT_EQ(fake::LiveCriticalSections(), withConnection) << "a lock deleted while a connection lives";
  EXPECT_EQ(SimBus_CallDispatch(nullptr, kPumpProcedureMarker, kPumpContextMarker), kSimBusFail)
      << "the pump walks the list";
  connection->Release();                              // the owner's
  fake::Complete(*read, os::kStatusPipeBroken, 0);    // the late one: frees and unlinks it
  EXPECT_EQ(Globals().LiveChannelCount.load(), 0u);
  EXPECT_EQ(fake::LiveCriticalSections(), sections);

  SimBusClientDetach();
  EXPECT_EQ(fake::LiveCriticalSections(), sections - 3)
      << "nothing alive: the module's three locks (ClientLock, the list's, WinSock's) go";
  SimBusClientAttach();
  EXPECT_EQ(fake::LiveCriticalSections(), sections);
}

}  // namespace
}  // namespace simbus::test

namespace simbus::test {
namespace {

// A close that begins while a notification is on its way to the notify
// lock: the notification must look at the close only once it holds the
// lock, or it posts to a window the application may destroy as soon as its
// close returns. The fake runs the close's first step exactly between the
// two, for each way a notification starts.
TEST_F(ClientConnectionTest, ACloseBegunAsANotificationReachesItsLockSilencesIt) {
  enum class Trigger { Records, BrokenLink, HostRecord };
  struct SilenceCase {
    const char* name;
    Trigger trigger;
  };
  auto* const window = reinterpret_cast<os::WindowHandle>(0x5000);
  for (SilenceCase c : {SilenceCase{"a read's records", Trigger::Records},
                        SilenceCase{"a broken link", Trigger::BrokenLink},
                        SilenceCase{"a record of the host", Trigger::HostRecord}}) {
    SCOPED_TRACE(c.name);
    Restart();
    ClientConnection* connection = Connect(ChannelKind::Pipe);
    const os::OsHandle event = os::CreateEventW(false, false);
    connection->SetNotification(nullptr, window, 0x8001, event);
    bool begun = false;
    fake::BeforeNextEntry(connection->NotifyLockObject(), [&] {
      connection->BeginClose();
      begun = true;
    });
    std::uint8_t hostBuffer[24] = {};
    switch (c.trigger) {
      case Trigger::Records: ASSERT_TRUE(Receive(ChannelKind::Pipe, Record(16))); break;
      case Trigger::BrokenLink: ASSERT_TRUE(Receive(ChannelKind::Pipe, Bytes{}, os::kStatusPipeBroken)); break;
      case Trigger::HostRecord: ASSERT_TRUE(connection->QueueHostRecord(hostBuffer, sizeof hostBuffer)); break;
    }
    fake::BeforeNextEntry(nullptr, nullptr);
    EXPECT_TRUE(begun);
    EXPECT_EQ(fake::CountCalls("PostMessageW"), 0u);
    EXPECT_EQ(fake::SignalCount(event), 0u);
    CloseAndDrain(connection);
    os::CloseHandle(event);
  }
}

}  // namespace
}  // namespace simbus::test
