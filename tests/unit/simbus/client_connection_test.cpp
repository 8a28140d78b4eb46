// The connection object and the module's state.
#include "simbus/allocation.h"
#include "test_support.h"

namespace simbus::test {
namespace {

class ClientConnectionTest : public ClientTest {};

TEST_F(ClientConnectionTest, TheModuleLockAndTheListLockExistFromLoadAndSpin) {
  EXPECT_EQ(fake::SpinCountOf(&Globals().ClientLock), 100u);
  EXPECT_EQ(fake::SpinCountOf(&Globals().ConnectionListLock), 100u);
}

TEST_F(ClientConnectionTest, ANewConnectionStartsEmptyAndIsCountedAndListed) {
  ClientConnection* first = ClientConnection::Create(ChannelKind::Pipe);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(Globals().ConnectionListHead, first);
  EXPECT_EQ(Globals().ConnectionListTail, first);
  ClientConnection* second = ClientConnection::Create(ChannelKind::Socket);
  EXPECT_EQ(Globals().ConnectionCount.load(), 2u);
  EXPECT_EQ(Globals().LiveChannelCount.load(), 2u);
  EXPECT_EQ(Globals().ConnectionListHead, first);
  EXPECT_EQ(Globals().ConnectionListTail, second);
  EXPECT_EQ(first->NextConnection, second);
  EXPECT_EQ(second->PrevConnection, first);

  EXPECT_EQ(second->AutoFlush, 1);
  EXPECT_EQ(second->Batch.LastSendNumber, 0u);
  EXPECT_EQ(second->Batch.Base, second->Batch.Storage);
  EXPECT_EQ(second->Batch.Write, second->Batch.Base);
  EXPECT_EQ(second->Batch.Capacity, 41088u);
  bool allZero = true;
  for (std::uint8_t byte : second->Batch.Storage) allZero &= byte == 0;
  EXPECT_TRUE(allZero);
  EXPECT_EQ(second->State.load(), ChannelState::Closed);
  EXPECT_EQ(second->Handle.load(), os::kInvalidHandle);
  EXPECT_EQ(second->Recv.MaxReceiveSize, 1024u);
  EXPECT_EQ(second->RecvContext.Overlapped.Event, os::kInvalidHandle);
  EXPECT_EQ(second->SendContext.Overlapped.Event, os::kInvalidHandle);
  EXPECT_EQ(second->RefCount.load(), 1);
  EXPECT_EQ(fake::SpinCountOf(second->ReceiveQueue.LockObject()), 100u);
  EXPECT_EQ(fake::SpinCountOf(second->SendQueue.LockObject()), 100u);

  CloseConnection(second);
  EXPECT_EQ(Globals().ConnectionCount.load(), 1u);
  CloseConnection(first);
}

TEST_F(ClientConnectionTest, CreationWithoutMemoryAnswersNullAndCountsNothing) {
  fake::FailAllocation(1);
  EXPECT_EQ(ClientConnection::Create(ChannelKind::Pipe), nullptr);
  EXPECT_EQ(Globals().ConnectionCount.load(), 0u);
}

TEST_F(ClientConnectionTest, AttachWithoutMemoryLeavesTheHandleToTheCaller) {
  for (std::uint64_t nth : {1, 2}) {  // the receive buffer, the holder
    SCOPED_TRACE(nth);
    ClientConnection* connection = ClientConnection::Create(ChannelKind::Pipe);
    const os::OsHandle handle = fake::OpenHandle();
    fake::FailAllocation(nth);
    EXPECT_FALSE(connection->Attach(handle, 41088, false));
    EXPECT_EQ(connection->Handle.load(), os::kInvalidHandle);
    EXPECT_TRUE(fake::IsOpen(handle));
    os::CloseHandle(handle);
    CloseConnection(connection);
  }
}

TEST_F(ClientConnectionTest, ConnectionSerialsRunFromOneAndSkipZero) {
  ClientConnection* connection = ClientConnection::Create(ChannelKind::Socket);
  Globals().ConnectionSerialCounter = 0xFFFFFFFE;
  connection->Reset();
  EXPECT_EQ(connection->ConnectionSerial.load(), 0xFFFFFFFFu);
  connection->Reset();
  EXPECT_EQ(connection->ConnectionSerial.load(), 1u);
  connection->Close(CloseReason::Orderly, 0);
  EXPECT_EQ(connection->ConnectionSerial.load(), 0u);
  CloseConnection(connection);
}

}  // namespace
}  // namespace simbus::test
