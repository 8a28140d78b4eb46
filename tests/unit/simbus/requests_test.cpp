// Request encoding and send batching: the three requests byte for byte,
// send numbers, names, failures, and the host path.
#include <string>

#include "simbus/send_batch.h"
#include "simbus/wire_records.h"
#include "test_support.h"

namespace simbus::test {
namespace {

class RequestsTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    connection = Connect(ChannelKind::Pipe);
    // The Open record is every connection's first reservation.
    std::uint8_t* record = nullptr;
    ASSERT_EQ(ReserveRecord(connection, sizeof(OpenRecord), &record), ReserveResult::Reserved);
    ASSERT_EQ(FlushBatch(connection), 0);
    CompleteWrites();
    fake::ClearLogs();
  }
  void TearDown() override {
    CloseAndDrain(connection);
    ClientTest::TearDown();
  }
  bool BatchIsEmptyAndZero() const {
    if (connection->Batch.Write != connection->Batch.Base) return false;
    for (std::uint8_t byte : connection->Batch.Storage)
      if (byte) return false;
    return true;
  }
  ClientConnection* connection = nullptr;
};

Bytes Header(std::uint32_t size, std::uint32_t id, std::uint32_t number) {
  Bytes bytes;
  PutU32(bytes, 0, size);
  PutU32(bytes, 4, 28);
  PutU32(bytes, 8, id);
  PutU32(bytes, 12, number);
  return bytes;
}

TEST_F(RequestsTest, TheThreeRecordsGoOutByteForByteAsThreeWritesInOrder) {
  EXPECT_EQ(SimBus_MapClientEventToSimEvent(connection, 1, "AXIS_THROTTLE1_SET"), kSimBusOk);
  EXPECT_EQ(SimBus_AddClientEventToNotificationGroup(connection, 0, 1, 5), kSimBusOk);
  EXPECT_EQ(SimBus_SetNotificationGroupPriority(connection, 0, 10000000), kSimBusOk);
  EXPECT_TRUE(BatchIsEmptyAndZero());
  const std::vector<Bytes> written = CompleteWrites();
  ASSERT_EQ(written.size(), 3u);

  Bytes map = Header(276, 0xF0000004, 2);
  PutU32(map, 16, 1);
  const std::string name = "AXIS_THROTTLE1_SET";
  map.resize(276);
  std::memcpy(map.data() + 20, name.data(), name.size());
  EXPECT_EQ(written[0], map);

  Bytes add = Header(28, 0xF0000007, 3);
  PutU32(add, 16, 0);
  PutU32(add, 20, 1);
  PutU32(add, 24, 5);  // the maskable flag goes out as given
  EXPECT_EQ(written[1], add);

  Bytes priority = Header(24, 0xF0000009, 4);
  PutU32(priority, 16, 0);
  PutU32(priority, 20, 10000000);
  EXPECT_EQ(written[2], priority);
}

TEST_F(RequestsTest, SendNumbersWrapToOne) {
  connection->Batch.LastSendNumber = 0xFFFFFFFE;
  for (int i = 0; i < 3; ++i) SimBus_SetNotificationGroupPriority(connection, 0, 1);
  const std::vector<Bytes> written = CompleteWrites();
  ASSERT_EQ(written.size(), 3u);
  EXPECT_EQ(GetU32(written[0], 12), 0xFFFFFFFFu);
  EXPECT_EQ(GetU32(written[1], 12), 1u);
  EXPECT_EQ(GetU32(written[2], 12), 2u);
}

TEST_F(RequestsTest, NamesOf255CharactersGoWholeAnd256AreRefused) {
  const std::string longest(255, 'N'), tooLong(256, 'X');
  EXPECT_EQ(SimBus_MapClientEventToSimEvent(connection, 7, longest.c_str()), kSimBusOk);
  EXPECT_EQ(SimBus_MapClientEventToSimEvent(connection, 8, tooLong.c_str()), kSimBusNameTooLong);
  EXPECT_TRUE(BatchIsEmptyAndZero());
  EXPECT_EQ(SimBus_MapClientEventToSimEvent(connection, 9, nullptr), kSimBusOk);
  const std::vector<Bytes> written = CompleteWrites();
  ASSERT_EQ(written.size(), 2u) << "the refused one sends nothing";
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(written[0].data() + 20), 255), longest);
  EXPECT_EQ(written[0][275], 0);
  EXPECT_EQ(GetU32(written[0], 12), 2u);
  EXPECT_EQ(GetU32(written[1], 12), 4u) << "the refused reservation's number is not used again";
  EXPECT_EQ(Bytes(written[1].begin() + 20, written[1].end()), Bytes(256, 0)) << "a null name is all zero";
}

TEST_F(RequestsTest, ANullHandleAnswersEFailAndSendsNothing) {
  EXPECT_EQ(SimBus_MapClientEventToSimEvent(nullptr, 1, "A"), kSimBusFail);
  EXPECT_EQ(SimBus_AddClientEventToNotificationGroup(nullptr, 0, 1, 1), kSimBusFail);
  EXPECT_EQ(SimBus_SetNotificationGroupPriority(nullptr, 0, 1), kSimBusFail);
  EXPECT_TRUE(fake::Writes().empty());
}

TEST_F(RequestsTest, ABrokenLinkAnswersItsStatusAndSendsNothing) {
  struct BrokenCase {
    std::int32_t status;
    SimBusResult expected;
  };
  for (const BrokenCase& c : {BrokenCase{static_cast<std::int32_t>(os::kStatusPipeBroken),
                                         static_cast<SimBusResult>(os::kStatusPipeBroken)},
                              BrokenCase{0, kSimBusFail}, BrokenCase{5, kSimBusFail}}) {
    connection->CloseStatus = c.status;
    connection->CloseReason = CloseReason::Disconnected;
    EXPECT_EQ(SimBus_MapClientEventToSimEvent(connection, 1, "A"), c.expected);
    EXPECT_EQ(SimBus_AddClientEventToNotificationGroup(connection, 0, 1, 1), c.expected);
    EXPECT_EQ(SimBus_SetNotificationGroupPriority(connection, 0, 1), c.expected);
  }
  EXPECT_TRUE(fake::Writes().empty());
  EXPECT_TRUE(BatchIsEmptyAndZero());
}

TEST_F(RequestsTest, AFlushWithoutMemoryKeepsTheBatchAndTheNextFlushSendsIt) {
  for (std::uint64_t nth : {1, 2, 3}) {  // the array, the block, the send queue's node
    SCOPED_TRACE(nth);
    fake::FailAllocation(nth);
    EXPECT_EQ(SimBus_SetNotificationGroupPriority(connection, 0, 1), kSimBusOk);
    fake::FailAllocation(0);
    EXPECT_FALSE(BatchIsEmptyAndZero()) << "the record waits in the batch";
    EXPECT_TRUE(fake::Writes().empty());
    EXPECT_EQ(SimBus_SetNotificationGroupPriority(connection, 0, 2), kSimBusOk);
    const std::vector<Bytes> written = CompleteWrites();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].size(), 48u) << "both records in one write";
    EXPECT_EQ(GetU32(written[0], 20), 1u);
    EXPECT_EQ(GetU32(written[0], 44), 2u);
    fake::ClearLogs();
  }
}

TEST_F(RequestsTest, FlushAndReturnAnswerOneWhenThereIsNothingToDo) {
  EXPECT_EQ(FlushBatch(nullptr), 1);
  EXPECT_EQ(FlushBatch(connection), 1) << "empty batch";
  EXPECT_EQ(FlushIfAuto(nullptr), 1);
  EXPECT_EQ(ReturnRecord(nullptr, connection->Batch.Base, 4), 1);
  EXPECT_EQ(ReturnRecord(connection, nullptr, 4), 1);
  connection->AutoFlush = 0;
  EXPECT_EQ(SimBus_SetNotificationGroupPriority(connection, 0, 1), kSimBusOk);
  EXPECT_TRUE(fake::Writes().empty()) << "without AutoFlush the record waits";
  EXPECT_EQ(FlushBatch(connection), 0);
  EXPECT_EQ(CompleteWrites().size(), 1u);
}

// ---- the host path, with host functions the test provides ----

struct Host {
  std::vector<std::string> calls;
  std::vector<Bytes> sent;
  std::vector<std::uint8_t*> buffers;
  bool giveNone = false;
  ~Host() {
    for (std::uint8_t* b : buffers) delete[] b;
  }
};
Host* g_host = nullptr;

void* KVO_CALL HostAllocate(std::uint32_t linkId, std::uint32_t serial, std::uint32_t size) {
  g_host->calls.push_back("allocate " + std::to_string(linkId) + " " + std::to_string(serial) + " " +
                          std::to_string(size));
  if (g_host->giveNone) return nullptr;
  auto* buffer = new std::uint8_t[size];
  std::memset(buffer, 0xEE, size);  // the client must zero it
  g_host->buffers.push_back(buffer);
  return buffer;
}
void KVO_CALL HostDiscard(std::uint32_t, std::uint32_t, void* buffer) {
  g_host->calls.push_back("discard " + std::to_string(buffer == g_host->buffers.back()));
}
void KVO_CALL HostSend(std::uint32_t linkId, std::uint32_t, std::uint32_t length, void* buffer) {
  g_host->calls.push_back("send " + std::to_string(linkId) + " " + std::to_string(length));
  auto* bytes = static_cast<std::uint8_t*>(buffer);
  g_host->sent.emplace_back(bytes, bytes + length);
}

class HostPathTest : public RequestsTest {
 protected:
  void SetUp() override {
    RequestsTest::SetUp();
    g_host = &host;
    connection->HostLinkId = 77;
    connection->HostAllocate = &HostAllocate;
    connection->HostDiscard = &HostDiscard;
    connection->HostSend = &HostSend;
    connection->HostFunctionsSet = 1;
  }
  void TearDown() override {
    RequestsTest::TearDown();
    g_host = nullptr;
  }
  Host host;
};

TEST_F(HostPathTest, RequestsAreEncodedInHostBuffersAndHandedOverInOrder) {
  const std::string serial = std::to_string(connection->ConnectionSerial.load());
  EXPECT_EQ(SimBus_AddClientEventToNotificationGroup(connection, 3, 4, 1), kSimBusOk);
  EXPECT_EQ(SimBus_SetNotificationGroupPriority(connection, 3, 9), kSimBusOk);
  const std::vector<std::string> expected = {"allocate 77 " + serial + " 28", "send 77 28",
                                             "allocate 77 " + serial + " 24", "send 77 24"};
  EXPECT_EQ(host.calls, expected);
  ASSERT_EQ(host.sent.size(), 2u);
  Bytes add = Header(28, 0xF0000007, 2);
  PutU32(add, 16, 3);
  PutU32(add, 20, 4);
  PutU32(add, 24, 1);
  EXPECT_EQ(host.sent[0], add);
  EXPECT_EQ(GetU32(host.sent[1], 12), 3u) << "send numbers are shared with the batch";
  EXPECT_TRUE(fake::Writes().empty()) << "nothing went through the channel";
  EXPECT_EQ(connection->HostBuffers.Count, 0u);
}

TEST_F(HostPathTest, ARefusedNameGoesBackToTheHost) {
  EXPECT_EQ(SimBus_MapClientEventToSimEvent(connection, 1, std::string(300, 'x').c_str()), kSimBusNameTooLong);
  ASSERT_EQ(host.calls.size(), 2u);
  EXPECT_EQ(host.calls[1], "discard 1");
  EXPECT_EQ(connection->HostBuffers.Count, 0u);
  EXPECT_TRUE(host.sent.empty());
}

TEST_F(HostPathTest, AHostWithoutABufferLeavesTheRequestToTheChannel) {
  host.giveNone = true;
  EXPECT_EQ(SimBus_SetNotificationGroupPriority(connection, 1, 2), kSimBusOk);
  EXPECT_TRUE(host.sent.empty());
  const std::vector<Bytes> written = CompleteWrites();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(GetU32(written[0], 20), 2u);
}

TEST_F(HostPathTest, NoRoomToNoteAHostBufferGivesItBackAndUsesTheBatch) {
  fake::FailAllocation(1);  // the list of host buffers cannot grow
  EXPECT_EQ(SimBus_SetNotificationGroupPriority(connection, 1, 2), kSimBusOk);
  ASSERT_GE(host.calls.size(), 2u);
  EXPECT_EQ(host.calls[1], "discard 1");
  EXPECT_TRUE(host.sent.empty());
  EXPECT_EQ(CompleteWrites().size(), 1u);
}

}  // namespace
}  // namespace simbus::test
