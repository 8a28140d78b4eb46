// Request encoding and send batching: the three requests byte for byte,
// send numbers, names, failures, and the host path.
#include <chrono>
#include <functional>
#include <future>
#include <utility>
#include <string>

#include "simbus/send_batch.h"
#include "simbus/wire_records.h"
#include "test_support.h"

namespace simbus::test {
namespace {

// Shared ground for the request tests. Each test starts on a connected client whose Open record
// has already been written and whose write log is empty. That record uses send number 1, so the
// first request of a test carries 2, and the expected numbers here build on that.
class RequestsTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    // Kind is virtual and is asked here, not in a constructor, so a derived fixture's override
    // decides the transport.
    connection = Connect(Kind());
    // The Open record is every connection's first reservation.
    std::uint8_t* record = nullptr;
    // The reservation alone is enough: nothing fills in the Open record's own fields, since the
    // tests need only its send number and its block, which is left behind for reuse once written.
    ASSERT_EQ(ReserveRecord(connection, sizeof(OpenRecord), &record), ReserveResult::Reserved);
    ASSERT_EQ(FlushBatch(connection), FlushResult::Sent);
    // The write has to be finished before a test begins. Left outstanding, it would make the first
    // request wait behind it, and the Open bytes would turn up in the test's own CompleteWrites.
    CompleteWrites();
    fake::ClearLogs();
  }
  void TearDown() override {
    // The connection is closed and its pending operations drained before the base fixture takes
    // down what they run on.
    CloseAndDrain(connection);
    ClientTest::TearDown();
  }
  virtual ChannelKind Kind() const { return ChannelKind::Pipe; }
  // The writes of this fixture's transport (WriteFile on a pipe, WSASend on
  // a socket): the shared helper alone would complete only a pipe's.
  std::vector<Bytes> CompleteWrites() const { return test::CompleteWrites(WriteOp(Kind())); }
  // Empty has two forms: no block at all, as after a flush that gave the block to the channel, or
  // a block still held with nothing reserved in it, as after a reservation was given back.
  bool BatchIsEmpty() const { return !connection->Batch().Block || connection->Batch().Block->Length == 0; }
  ClientConnection* connection = nullptr;
};

// Builds the 16 bytes that begin each request: total size at 0, the word 28 at 4, the request id
// at 8 and the send number at 12. The size counts these 16 bytes too, so a request with two 32-bit
// fields is 24 long.
Bytes Header(std::uint32_t size, std::uint32_t id, std::uint32_t number) {
  Bytes bytes;
  PutU32(bytes, 0, size);
  PutU32(bytes, 4, 28);
  PutU32(bytes, 8, id);
  PutU32(bytes, 12, number);
  return bytes;
}

// AutoFlush is on, so each call flushes its own record and the batch is empty afterwards. The
// expected bytes are built by hand instead of from the record structs, so a change in a struct's
// layout shows up here.
TEST_F(RequestsTest, TheThreeRecordsGoOutByteForByteAsThreeWritesInOrder) {
  EXPECT_EQ(SimBus_MapClientEventToSimEvent(connection, 1, "AXIS_THROTTLE1_SET"), kSimBusOk);
  EXPECT_EQ(SimBus_AddClientEventToNotificationGroup(connection, 0, 1, 5), kSimBusOk);
  EXPECT_EQ(SimBus_SetNotificationGroupPriority(connection, 0, 10000000), kSimBusOk);
  EXPECT_TRUE(BatchIsEmpty());
  const std::vector<Bytes> written = CompleteWrites();
  ASSERT_EQ(written.size(), 3u);

  Bytes map = Header(276, 0xF0000004, 2);
  PutU32(map, 16, 1);
  const std::string name = "AXIS_THROTTLE1_SET";
  // 276 is 16 bytes of header, 4 of event id and a name field of 256. The resize fills with zeros,
  // so the comparison also demands that everything after the name's 18 characters is zero.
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
  // The next numbers are 0xFFFFFFFF, then 1: the increment that would give 0 skips it, so no
  // request goes out numbered 0.
  connection->Batch().LastSendNumber = 0xFFFFFFFE;
  for (int i = 0; i < 3; ++i) SimBus_SetNotificationGroupPriority(connection, 0, 1);
  const std::vector<Bytes> written = CompleteWrites();
  ASSERT_EQ(written.size(), 3u);
  EXPECT_EQ(GetU32(written[0], 12), 0xFFFFFFFFu);
  EXPECT_EQ(GetU32(written[1], 12), 1u);
  EXPECT_EQ(GetU32(written[2], 12), 2u);
}

// The name field has 256 bytes and one is kept for the terminating zero, which makes 255 the
// longest name. The refusal comes after the record was reserved, so the reservation has to be
// given back, and a batch left empty shows that it was.
TEST_F(RequestsTest, NamesOf255CharactersGoWholeAnd256AreRefused) {
  const std::string longest(255, 'N'), tooLong(256, 'X');
  EXPECT_EQ(SimBus_MapClientEventToSimEvent(connection, 7, longest.c_str()), kSimBusOk);
  EXPECT_EQ(SimBus_MapClientEventToSimEvent(connection, 8, tooLong.c_str()), kSimBusNameTooLong);
  EXPECT_TRUE(BatchIsEmpty());
  EXPECT_EQ(SimBus_MapClientEventToSimEvent(connection, 9, nullptr), kSimBusOk);
  const std::vector<Bytes> written = CompleteWrites();
  ASSERT_EQ(written.size(), 2u) << "the refused one sends nothing";
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(written[0].data() + 20), 255), longest);
  // Offset 275 is 20 + 255, the last byte of the record: the terminator is still there behind the
  // longest name.
  EXPECT_EQ(written[0][275], 0);
  EXPECT_EQ(GetU32(written[0], 12), 2u);
  // The long name took 2, the refused one used up 3, and the null name gets 4. A gap in the
  // numbers is therefore normal after a refused name, unlike a refusal for backlog or memory,
  // which takes no number.
  EXPECT_EQ(GetU32(written[1], 12), 4u) << "the refused reservation's number is not used again";
  EXPECT_EQ(Bytes(written[1].begin() + 20, written[1].end()), Bytes(256, 0)) << "a null name is all zero";
}

TEST_F(RequestsTest, ANullHandleAnswersEFailAndSendsNothing) {
  EXPECT_EQ(SimBus_MapClientEventToSimEvent(nullptr, 1, "A"), kSimBusFail);
  EXPECT_EQ(SimBus_AddClientEventToNotificationGroup(nullptr, 0, 1, 1), kSimBusFail);
  EXPECT_EQ(SimBus_SetNotificationGroupPriority(nullptr, 0, 1), kSimBusFail);
  EXPECT_TRUE(fake::Writes().empty());
}

// The caller gets the status the link was closed with when that is a failure code. Statuses 0 and
// 5 do not read as failures, so kSimBusFail stands in for them and a request on a broken link
// cannot look accepted.
TEST_F(RequestsTest, ABrokenLinkAnswersItsStatusAndSendsNothing) {
  struct BrokenCase {
    std::int32_t status;
    SimBusResult expected;
  };
  for (const BrokenCase& c : {BrokenCase{static_cast<std::int32_t>(os::kStatusPipeBroken),
                                         static_cast<SimBusResult>(os::kStatusPipeBroken)},
                              BrokenCase{0, kSimBusFail}, BrokenCase{5, kSimBusFail}}) {
    SCOPED_TRACE(c.status);
    // Each case needs a connection of its own because closing is final. These connections send no
    // Open record, so the write log stays empty for the check after the loop.
    ClientConnection* broken = Connect(ChannelKind::Socket);
    broken->Close(CloseReason::Disconnected, c.status);
    EXPECT_EQ(SimBus_MapClientEventToSimEvent(broken, 1, "A"), c.expected);
    EXPECT_EQ(SimBus_AddClientEventToNotificationGroup(broken, 0, 1, 1), c.expected);
    EXPECT_EQ(SimBus_SetNotificationGroupPriority(broken, 0, 1), c.expected);
    EXPECT_FALSE(broken->Batch().Block) << "nothing was reserved";
    CloseAndDrain(broken);
  }
  EXPECT_TRUE(fake::Writes().empty());
}

// With AutoFlush off, records gather in one block until FlushBatch. Two are reserved directly and
// left unfilled, yet they carry numbers 2 and 3 below, which shows that ReserveRecord itself
// writes the send number.
TEST_F(RequestsTest, AFlushHandsTheBatchItselfToTheChannelAsOneWrite) {
  connection->Batch().AutoFlush = false;
  std::uint8_t* first = nullptr;
  std::uint8_t* second = nullptr;
  ASSERT_EQ(ReserveRecord(connection, 24, &first), ReserveResult::Reserved);
  ASSERT_EQ(ReserveRecord(connection, 28, &second), ReserveResult::Reserved);
  EXPECT_EQ(second, first + 24) << "reservations follow each other";
  EXPECT_EQ(SimBus_SetNotificationGroupPriority(connection, 0, 1), kSimBusOk);
  EXPECT_TRUE(fake::Writes().empty());
  EXPECT_EQ(FlushBatch(connection), FlushResult::Sent);
  // From here the channel owns the block, and its memory has to stay in place until the write
  // completes. The next reservation therefore needs another block.
  EXPECT_FALSE(connection->Batch().Block) << "the block went to the channel";
  auto write = fake::Oldest(fake::IoOp::WriteFile);
  ASSERT_TRUE(write);
  EXPECT_EQ(write->Buffer, first) << "written from where the records were encoded, not from a copy";
  EXPECT_EQ(write->Length, 24u + 28u + 24u);
  EXPECT_EQ(GetU32(write->Written, 12), 2u);
  // The records start at 0, 24 and 24 + 28 = 52, and each has its send number 12 bytes in.
  EXPECT_EQ(GetU32(write->Written, 24 + 12), 3u);
  EXPECT_EQ(GetU32(write->Written, 52 + 12), 4u);
  CompleteWrites();
}

// Blocks whose write has completed are kept and used again. A round needs two at once, one being
// written and one waiting, so the count can only settle after both have been allocated.
TEST_F(RequestsTest, RequestsInTheSteadyStateAllocateNothing) {
  // Two requests in a row: the second waits behind the first's write.
  auto round = [&](std::uint32_t i) {
    ASSERT_EQ(SimBus_MapClientEventToSimEvent(connection, i, "AXIS_THROTTLE1_SET"), kSimBusOk);
    ASSERT_EQ(SimBus_SetNotificationGroupPriority(connection, 0, i), kSimBusOk);
    ASSERT_EQ(CompleteWrites().size(), 2u);
  };
  // Warm-up: these rounds may allocate the blocks, and the hundred that follow must manage with
  // them.
  for (std::uint32_t i = 0; i < 3; ++i) round(i);
  const std::uint64_t allocations = fake::AllocationCount();
  for (std::uint32_t i = 0; i < 100; ++i) round(i);
  EXPECT_EQ(fake::AllocationCount(), allocations) << "written blocks serve the next requests";
}

// Runs on a socket, where the channel may join waiting flushes because a byte stream has no
// message boundaries to keep.
class SocketRequestsTest : public RequestsTest {
 protected:
  ChannelKind Kind() const override { return ChannelKind::Socket; }
};

// A server that reads nothing: the first write stays outstanding and every
// later request waits behind it. On a byte stream the flushes behind it
// share blocks.
TEST_F(SocketRequestsTest, BehindAServerThatReadsNothingMemoryGrowsWithTheBytes) {
  constexpr std::uint32_t kRequests = 4000;
  ASSERT_EQ(SimBus_SetNotificationGroupPriority(connection, 0, 0), kSimBusOk);
  // Measured after the first request, whose write is now outstanding, so that the difference
  // covers only what the waiting requests add.
  const std::int64_t live = fake::LiveAllocations();
  for (std::uint32_t i = 1; i <= kRequests; ++i)
    ASSERT_EQ(SimBus_SetNotificationGroupPriority(connection, 0, i), kSimBusOk) << i;
  // One block per flush would be one allocation per request.
  EXPECT_LE(fake::LiveAllocations() - live, std::int64_t{kRequests} * 24 / 128 + 16);
  // How the stream is cut into writes is left open, so the bytes are joined and then read as
  // consecutive 24-byte records.
  Bytes all;
  for (const Bytes& w : CompleteWrites()) all.insert(all.end(), w.begin(), w.end());
  ASSERT_EQ(all.size(), std::size_t{kRequests + 1} * 24) << "every request written, once";
  for (std::uint32_t i = 0; i <= kRequests; ++i) {
    ASSERT_EQ(GetU32(all, i * 24 + 8), 0xF0000009u) << i;
    // Request 0 carries number 2, after the Open record's 1, so request i carries i + 2.
    ASSERT_EQ(GetU32(all, i * 24 + 12), i + 2) << "in order";
    ASSERT_EQ(GetU32(all, i * 24 + 20), i) << "in order";
  }
}

// A message-mode pipe hands the server each write as one message, so behind
// the same backlog every flush stays a write of its own.
TEST_F(RequestsTest, BehindAServerThatReadsNothingAPipeKeepsOneMessagePerFlush) {
  constexpr std::uint32_t kRequests = 4000;
  for (std::uint32_t i = 0; i <= kRequests; ++i)
    ASSERT_EQ(SimBus_SetNotificationGroupPriority(connection, 0, i), kSimBusOk) << i;
  const std::vector<Bytes> writes = CompleteWrites();
  ASSERT_EQ(writes.size(), std::size_t{kRequests} + 1);
  for (std::uint32_t i = 0; i <= kRequests; ++i) {
    ASSERT_EQ(writes[i].size(), 24u) << i;
    ASSERT_EQ(GetU32(writes[i], 20), i) << "in order";
  }
}

// Past kMaxSendBacklog of blocks waiting, a request is refused with its own
// status and sends nothing; once the server has read, requests go again.
TEST_F(RequestsTest, ABacklogOfSeveralMiBRefusesRequestsUntilTheServerReads) {
  // Fills the backlog without completing a write until a request is refused, then lets the server
  // read and checks what arrived. The event id equals the request's index, which shows a lost,
  // repeated or reordered request.
  const std::string name = "AXIS_THROTTLE1_SET";
  ASSERT_EQ(SimBus_MapClientEventToSimEvent(connection, 0, name.c_str()), kSimBusOk);
  std::uint32_t accepted = 1;
  SimBusResult refusal = kSimBusOk;
  // Twice as many requests as the bound has room for. It ends the loop if no refusal ever comes;
  // refusal is then still kSimBusOk and the assertion after the loop fails.
  const std::uint32_t limit = static_cast<std::uint32_t>(2 * kMaxSendBacklog / 276);
  while (accepted < limit) {
    refusal = SimBus_MapClientEventToSimEvent(connection, accepted, name.c_str());
    if (refusal != kSimBusOk) break;
    ++accepted;
  }
  ASSERT_EQ(refusal, kSimBusSendBacklogFull) << "no bound after " << accepted << " requests";
  EXPECT_GE(std::uint64_t{accepted} * 276, kMaxSendBacklog / 2) << "refused long before the bound";
  // A 28-byte request is refused like the 276-byte one: what counts is the bytes already waiting,
  // not the size of the newcomer.
  EXPECT_EQ(SimBus_AddClientEventToNotificationGroup(connection, 0, 1, 0), kSimBusSendBacklogFull);
  EXPECT_FALSE(connection->IsBroken()) << "a backlog is no broken link";
  const auto countLines = [](const char* text) {
    int n = 0;
    for (const std::string& line : fake::DebugLines()) n += line.find(text) != std::string::npos;
    return n;
  };
  // Two requests have been refused by now, yet there is one line: it marks the change of state,
  // not each refusal.
  EXPECT_EQ(countLines("requests refused"), 1) << "one line when the refusals begin";

  Bytes all;
  for (const Bytes& w : CompleteWrites()) all.insert(all.end(), w.begin(), w.end());
  ASSERT_EQ(all.size(), std::size_t{accepted} * 276) << "the refused requests sent nothing";
  for (std::uint32_t i = 0; i < accepted; ++i) {
    ASSERT_EQ(GetU32(all, i * 276 + 12), i + 2) << "a refused request takes no send number";
    ASSERT_EQ(GetU32(all, i * 276 + 16), i);
  }
  EXPECT_EQ(SimBus_SetNotificationGroupPriority(connection, 0, 1), kSimBusOk);
  EXPECT_EQ(countLines("requests taken again"), 1);
  const std::vector<Bytes> after = CompleteWrites();
  ASSERT_EQ(after.size(), 1u);
  // The accepted requests used the numbers 2 to accepted + 1, so the next is accepted + 2 only if
  // none of the refusals took one.
  EXPECT_EQ(GetU32(after[0], 12), accepted + 2);
}

// The bound's edge, exactly: requests are taken while the bytes waiting
// (the write outstanding included) are below kMaxSendBacklog, so the
// request that reaches or crosses it is taken and the next one refused;
// and the blocks holding them cost little more than the bytes. Each case
// fills the bound with a few 28-byte requests and then 276-byte ones, so
// that the sum lands where the case says.
struct BacklogEdgeCase {
  const char* name;
  ChannelKind kind;
  std::uint32_t adds;     // 28-byte requests first
  std::uint32_t maps;     // then 276-byte ones, the last of which reaches the bound
  std::uint64_t waiting;  // bytes waiting then
};
// 5 * 28 + 30393 * 276 is the bound itself; 30393 * 276 alone is 140 below
// it, 30394 * 276 is 136 above.
static_assert(5 * 28 + 30393 * 276 == kMaxSendBacklog && 30393 * 276 + 140 == kMaxSendBacklog);
// Both transports run both cases because they store waiting bytes differently: a pipe has to
// remember where each flush ends, a socket does not. The bound must count the requests' bytes
// alike in either case.
constexpr BacklogEdgeCase kBacklogEdges[] = {
    {"pipe_landing_on_it", ChannelKind::Pipe, 5, 30393, kMaxSendBacklog},
    {"pipe_crossing_it", ChannelKind::Pipe, 0, 30394, kMaxSendBacklog + 136},
    {"socket_landing_on_it", ChannelKind::Socket, 5, 30393, kMaxSendBacklog},
    {"socket_crossing_it", ChannelKind::Socket, 0, 30394, kMaxSendBacklog + 136},
};

// Derives from ClientTest directly, so no Open record goes out first: the backlog starts at zero
// bytes and the first request carries number 1.
class BacklogEdgeTest : public ClientTest, public ::testing::WithParamInterface<BacklogEdgeCase> {};

TEST_P(BacklogEdgeTest, TheRequestThatReachesTheBoundIsTakenAndTheNextRefused) {
  const BacklogEdgeCase c = GetParam();
  const char* const name = "AXIS_THROTTLE1_SET";
  ClientConnection* connection = Connect(c.kind);
  // Taken once the connection exists, so that its own memory is not counted as memory held for the
  // backlog.
  const std::int64_t heapBefore = fake::LiveAllocatedBytes();
  std::uint32_t taken = 0;
  // The running count doubles as the event id, and the check of the written bytes reads it back at
  // the offset where each kind of request keeps it.
  for (std::uint32_t i = 0; i < c.adds; ++i, ++taken)
    ASSERT_EQ(SimBus_AddClientEventToNotificationGroup(connection, 0, taken, 1), kSimBusOk) << taken;
  // In the crossing cases 30393 requests leave 140 bytes to the bound, so one more is still taken
  // and ends 136 above it. In the landing cases the last one ends exactly on it, and since equal
  // is not below, the next is refused.
  for (std::uint32_t i = 0; i < c.maps; ++i, ++taken) {
    ASSERT_EQ(SimBus_MapClientEventToSimEvent(connection, taken, name), kSimBusOk)
        << "refused at request " << taken + 1 << ", " << connection->SendBacklogBytes() << " bytes waiting";
  }
  EXPECT_EQ(connection->SendBacklogBytes(), c.waiting);
  EXPECT_EQ(SimBus_SetNotificationGroupPriority(connection, 0, taken), kSimBusSendBacklogFull)
      << "taken past the bound";
  // A second refusal, with the larger request: neither kind may slip in once the bound is reached.
  EXPECT_EQ(SimBus_MapClientEventToSimEvent(connection, taken, name), kSimBusSendBacklogFull);
  // The blocks holding the backlog: a pipe keeps each flush's 2-byte length
  // beside it; beyond that, the first blocks before they are shared and one
  // block's header per 64 KiB.
  const std::int64_t held = fake::LiveAllocatedBytes() - heapBefore;
  // For the pipe's landing case this is 30398 requests times 2, or 60796 bytes. They count as
  // memory held but not in SendBacklogBytes, which was compared with the requests' bytes alone.
  const std::int64_t frames = c.kind == ChannelKind::Pipe ? std::int64_t{taken} * 2 : 0;
  EXPECT_LE(held, static_cast<std::int64_t>(c.waiting) + frames + 160 * 1024)
      << "memory held for " << c.waiting << " bytes of requests";

  // Every request taken goes out once, in order, each flush on a pipe as a
  // message of its own.
  const std::vector<Bytes> writes = CompleteWrites(WriteOp(c.kind));
  Bytes all;
  for (const Bytes& w : writes) all.insert(all.end(), w.begin(), w.end());
  ASSERT_EQ(all.size(), c.waiting);
  if (c.kind == ChannelKind::Pipe) {
    ASSERT_EQ(writes.size(), std::size_t{taken});
  }
  // The records differ in size, so the position is carried along: 28 bytes for each of the first
  // c.adds records, 276 for each one after.
  std::size_t at = 0;
  for (std::uint32_t i = 0; i < taken; ++i) {
    const std::uint32_t size = i < c.adds ? 28 : 276;
    ASSERT_EQ(GetU32(all, at), size) << i;
    ASSERT_EQ(GetU32(all, at + 12), i + 1) << "in order, and no number taken by a refusal";
    // The event id is at 20 in the 28-byte request, behind the group id, and at 16 in the 276-byte
    // one, in front of the name.
    ASSERT_EQ(GetU32(all, at + (i < c.adds ? 20 : 16)), i) << i;
    if (c.kind == ChannelKind::Pipe) {
      ASSERT_EQ(writes[i].size(), size) << i;
    }
    at += size;
  }
  EXPECT_EQ(connection->SendBacklogBytes(), 0u);
  EXPECT_EQ(SimBus_SetNotificationGroupPriority(connection, 0, 1), kSimBusOk) << "taken again once read";
  CompleteWrites(WriteOp(c.kind));
  CloseAndDrain(connection);
}

INSTANTIATE_TEST_SUITE_P(Edges, BacklogEdgeTest, ::testing::ValuesIn(kBacklogEdges),
                         [](const ::testing::TestParamInfo<BacklogEdgeCase>& info) {
                           // The name becomes part of the test's name, where GoogleTest accepts
                           // only letters, digits and underscores.
                           return std::string(info.param.name);
                         });

// A close while a pipe's backlog is half written: the message being written
// comes back through its completion, the rest is freed, nothing is written
// after the close, and what waits no longer counts against the bound.
TEST_F(RequestsTest, ACloseHalfWayThroughASharedBacklogFreesItAndWritesNothingMore) {
  // The first request starts a write and the other 2999 wait behind it.
  for (std::uint32_t i = 0; i < 3000; ++i)
    ASSERT_EQ(SimBus_SetNotificationGroupPriority(connection, 0, i), kSimBusOk) << i;
  // Past the first blocks, into the shared one.
  for (int i = 0; i < 1000; ++i) {
    auto write = fake::Oldest(fake::IoOp::WriteFile);
    ASSERT_TRUE(write);
    ASSERT_EQ(GetU32(write->Written, 20), static_cast<std::uint32_t>(i));
    // Completing a write starts the next one, so each turn finds exactly the following message as
    // the oldest outstanding.
    fake::Complete(*write, 0, write->Length);
  }
  // 1000 of the 3000 are written. The 2000 left include the one now outstanding.
  EXPECT_EQ(connection->SendBacklogBytes(), 2000u * 24);
  connection->Close(CloseReason::Orderly, 0);
  // The outstanding write's buffer is still in use by the system, so its 24 bytes stay counted,
  // and its block stays alive, until the completion comes back.
  EXPECT_EQ(connection->SendBacklogBytes(), 24u) << "only the write outstanding";
  const std::size_t writesBefore = fake::Writes().size();
  DrainPending(0);  // the outstanding write "succeeds" after the close
  EXPECT_EQ(fake::Writes().size(), writesBefore) << "a write started after the close";
  EXPECT_EQ(connection->SendBacklogBytes(), 0u);
}

// The block goes out dirty, comes back after its write and serves the next reservation. Encoders
// write only the bytes they have, such as a short name, so leftovers of an older request would
// otherwise be sent in the rest of the record.
TEST_F(RequestsTest, ARecycledBlockIsZeroedWhereARecordIsReserved) {
  connection->Batch().AutoFlush = false;
  std::uint8_t* record = nullptr;
  ASSERT_EQ(ReserveRecord(connection, 276, &record), ReserveResult::Reserved);
  std::memset(record + 16, 0xAB, 276 - 16);
  ASSERT_EQ(FlushBatch(connection), FlushResult::Sent);
  CompleteWrites();
  ASSERT_EQ(ReserveRecord(connection, 276, &record), ReserveResult::Reserved);
  // The check starts at 16 because the reservation fills in the header itself, so those bytes are
  // not zero.
  EXPECT_EQ(Bytes(record + 16, record + 276), Bytes(260, 0));
  // Given back so that no half-made record is left in the batch when the fixture closes.
  EXPECT_EQ(ReturnRecord(connection, record, 276), 0);
}

// Growing the batch must not lose what it already holds: the new block has to be obtained before
// the old one is let go.
TEST_F(RequestsTest, AGrowthWithoutMemoryRefusesTheRequestAndKeepsWhatWasReserved) {
  connection->Batch().AutoFlush = false;
  // The Open record's block (512 bytes) serves the first; the second needs
  // a larger block.
  EXPECT_EQ(SimBus_MapClientEventToSimEvent(connection, 1, "FIRST"), kSimBusOk);
  const std::uint32_t capacity = connection->Batch().Block->Capacity;
  // Confirms the premise: two records need 552 bytes, so the second one has to ask for a larger
  // block. If the first block had room for both, the failure set up below would not be reached.
  ASSERT_LT(capacity, 2u * sizeof(MapClientEventRecord));
  fake::FailAllocation(1);
  EXPECT_EQ(SimBus_MapClientEventToSimEvent(connection, 2, "SECOND"), kSimBusFail);
  // Shows that the refusal came from the failed allocation and not from some other cause.
  EXPECT_TRUE(fake::AllocationFailureFired());
  fake::FailAllocation(0);
  EXPECT_EQ(connection->Batch().Block->Length, sizeof(MapClientEventRecord));
  // These 24 bytes bring the batch to 300, so they go behind the first record.
  EXPECT_EQ(SimBus_SetNotificationGroupPriority(connection, 0, 7), kSimBusOk) << "a later request has memory";
  EXPECT_EQ(FlushBatch(connection), FlushResult::Sent);
  const std::vector<Bytes> written = CompleteWrites();
  ASSERT_EQ(written.size(), 1u);
  ASSERT_EQ(written[0].size(), sizeof(MapClientEventRecord) + sizeof(SetGroupPriorityRecord));
  EXPECT_EQ(GetU32(written[0], 16), 1u);
  EXPECT_EQ(GetU32(written[0], 12), 2u);
  EXPECT_EQ(GetU32(written[0], 276 + 12), 3u) << "the refused request took no send number";
}

TEST_F(RequestsTest, ABatchNeverHoldsMoreThanItsCapacity) {
  // Without AutoFlush requests gather until the batch is full; then they
  // are refused, however large the block behind it has grown.
  connection->Batch().AutoFlush = false;
  std::uint32_t accepted = 0;
  while (accepted < 1000 && SimBus_MapClientEventToSimEvent(connection, accepted, "A") == kSimBusOk) ++accepted;
  EXPECT_EQ(accepted, kSendBatchCapacity / sizeof(MapClientEventRecord));
  ASSERT_TRUE(connection->Batch().Block);
  EXPECT_LE(connection->Batch().Block->Length, kSendBatchCapacity);
  std::uint8_t* record = nullptr;
  // The batch already holds records, so a request of the full capacity cannot fit; the caller is
  // left with a null pointer, not one into the block.
  EXPECT_EQ(ReserveRecord(connection, kSendBatchCapacity, &record), ReserveResult::Refused);
  EXPECT_EQ(record, nullptr);
  EXPECT_EQ(FlushBatch(connection), FlushResult::Sent);
  const std::vector<Bytes> written = CompleteWrites();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_LE(written[0].size(), kSendBatchCapacity);
  // An empty batch takes a request of the whole capacity.
  EXPECT_EQ(ReserveRecord(connection, kSendBatchCapacity, &record), ReserveResult::Reserved);
  EXPECT_EQ(ReturnRecord(connection, record, kSendBatchCapacity), 0);
}

// An orderly close stops the channel but does not mark the link as broken, so a reservation still
// succeeds and the refusal appears only at the flush. The batch gives up its block even then, so
// the records in it are gone and cannot be flushed again.
TEST_F(RequestsTest, AFlushTheChannelNoLongerTakesIsRefusedAndItsBytesGo) {
  connection->Close(CloseReason::Orderly, 0);
  std::uint8_t* record = nullptr;
  connection->Batch().AutoFlush = false;
  ASSERT_EQ(ReserveRecord(connection, 24, &record), ReserveResult::Reserved) << "an orderly close is no break";
  // Counted while the batch still holds its block, so that freeing it shows as a lower number.
  const std::int64_t live = fake::LiveAllocations();
  EXPECT_EQ(FlushBatch(connection), FlushResult::Refused);
  EXPECT_FALSE(connection->Batch().Block);
  EXPECT_LT(fake::LiveAllocations(), live) << "the refused block was freed";
  EXPECT_TRUE(fake::Writes().empty());
}

// Pins the answers callers depend on: Empty is kept apart from Refused, and ReturnRecord answers 1
// when it takes nothing back and 0 when it does.
TEST_F(RequestsTest, FlushAndReturnAnswerWhenThereIsNothingToDo) {
  EXPECT_EQ(FlushBatch(nullptr), FlushResult::Refused);
  EXPECT_EQ(FlushBatch(connection), FlushResult::Empty) << "empty batch";
  EXPECT_EQ(FlushIfAuto(nullptr), FlushResult::Refused);
  std::uint8_t byte = 0;
  EXPECT_EQ(ReturnRecord(nullptr, &byte, 4), 1);
  EXPECT_EQ(ReturnRecord(connection, nullptr, 4), 1);
  EXPECT_EQ(ReturnRecord(connection, &byte, 1), 1) << "not a reservation";
  connection->Batch().AutoFlush = false;
  EXPECT_EQ(SimBus_SetNotificationGroupPriority(connection, 0, 1), kSimBusOk);
  EXPECT_TRUE(fake::Writes().empty()) << "without AutoFlush the record waits";
  // With AutoFlush off this writes nothing and still answers Sent, so a caller may read Sent as
  // "no failure", not as "the bytes are on their way".
  EXPECT_EQ(FlushIfAuto(connection), FlushResult::Sent);
  EXPECT_TRUE(fake::Writes().empty());
  EXPECT_EQ(FlushBatch(connection), FlushResult::Sent);
  EXPECT_EQ(CompleteWrites().size(), 1u);
}

// Reservations are given back last first. With first at 0 to 24 and second at 24 to 52, only a
// record and size that end at 52 are accepted; once second is back the end is 24, which is where
// first ends.
TEST_F(RequestsTest, OnlyTheLatestReservationCanBeGivenBack) {
  connection->Batch().AutoFlush = false;
  std::uint8_t* first = nullptr;
  std::uint8_t* second = nullptr;
  ASSERT_EQ(ReserveRecord(connection, 24, &first), ReserveResult::Reserved);
  ASSERT_EQ(ReserveRecord(connection, 28, &second), ReserveResult::Reserved);
  EXPECT_EQ(ReturnRecord(connection, first, 24), 1) << "another reservation follows it";
  EXPECT_EQ(ReturnRecord(connection, second, 24), 1) << "not its size";
  EXPECT_EQ(ReturnRecord(connection, second, 28), 0);
  EXPECT_EQ(ReturnRecord(connection, second, 28), 1) << "given back already";
  EXPECT_EQ(ReturnRecord(connection, first, 24), 0) << "now the latest";
  EXPECT_EQ(FlushBatch(connection), FlushResult::Empty);
  EXPECT_TRUE(fake::Writes().empty());
}

// ---- the host path, with host functions the test provides ----

struct Host {
  std::vector<std::string> calls;
  std::vector<Bytes> sent;
  std::vector<std::uint8_t*> buffers;
  bool giveNone = false;
  std::function<void()> duringAllocate;  // runs inside HostAllocate
  std::function<void()> duringSend;      // runs inside HostSend
  ~Host() {
    for (std::uint8_t* b : buffers) delete[] b;
  }
};
// The host functions are plain function pointers without a context argument, so they find the
// current test's Host through this.
Host* g_host = nullptr;

// Logs the link id, the connection serial and the size, then runs the hook before deciding whether
// to give a buffer, so the hook also runs when giveNone is set.
void* KVO_CALL HostAllocate(std::uint32_t linkId, std::uint32_t serial, std::uint32_t size) {
  g_host->calls.push_back("allocate " + std::to_string(linkId) + " " + std::to_string(serial) + " " +
                          std::to_string(size));
  // The exchange clears the hook before calling it, so it runs for one allocation only, even if
  // the hook leads back here.
  if (auto during = std::exchange(g_host->duringAllocate, nullptr)) during();
  if (g_host->giveNone) return nullptr;
  auto* buffer = new std::uint8_t[size];
  std::memset(buffer, 0xEE, size);  // the client must zero it
  g_host->buffers.push_back(buffer);
  return buffer;
}
void KVO_CALL HostDiscard(std::uint32_t, std::uint32_t, void* buffer) {
  // Logs 1 if the buffer is the one handed out last and 0 otherwise, so "discard 1" proves the
  // client returned the right one. At least one buffer must have been given out before.
  g_host->calls.push_back("discard " + std::to_string(buffer == g_host->buffers.back()));
}
void KVO_CALL HostReleaseUnused(std::uint32_t, std::uint32_t, void*) {}
void KVO_CALL HostSend(std::uint32_t linkId, std::uint32_t, std::uint32_t length, void* buffer) {
  g_host->calls.push_back("send " + std::to_string(linkId) + " " + std::to_string(length));
  if (auto during = std::exchange(g_host->duringSend, nullptr)) during();
  auto* bytes = static_cast<std::uint8_t*>(buffer);
  // The bytes are copied at the moment of the hand-over, because that is when the record has to be
  // complete.
  g_host->sent.emplace_back(bytes, bytes + length);
}

// The same pipe connection, but with host functions published, so requests are encoded in the
// host's buffers. The Open record went through the channel before that, which is why numbers still
// start at 2 here.
class HostPathTest : public RequestsTest {
 protected:
  void SetUp() override {
    RequestsTest::SetUp();
    g_host = &host;
    HostLinkSide& side = connection->Host();
    // Set before the functions are published, so the first call to one of them already carries the
    // link id.
    side.LinkId.store(77);
    ASSERT_TRUE(side.Publish({&HostAllocate, &HostDiscard, &HostSend, &HostReleaseUnused}));
  }
  void TearDown() override {
    // The connection closes first, while g_host is still set, because a host function called
    // during the close would go through it. The host member outlives both steps, and with it the
    // buffers.
    RequestsTest::TearDown();
    g_host = nullptr;
  }
  Host host;
};

TEST_F(HostPathTest, RequestsAreEncodedInHostBuffersAndHandedOverInOrder) {
  const std::string serial = std::to_string(connection->ConnectionSerial());
  EXPECT_EQ(SimBus_AddClientEventToNotificationGroup(connection, 3, 4, 1), kSimBusOk);
  EXPECT_EQ(SimBus_SetNotificationGroupPriority(connection, 3, 9), kSimBusOk);
  // Each request is allocated and sent before the next begins, in a buffer of exactly its own
  // size.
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
  // The client lists the host buffers it holds. Zero means that both left the list when they were
  // sent.
  EXPECT_EQ(connection->Host().Buffers.Count, 0u);
}

// The simulator's functions may wait for one of its own threads that is in
// the client's entries at that moment (a request on another connection, the
// hand-over of functions): the client must hold no lock while it calls them.
TEST_F(HostPathTest, AHostFunctionThatWaitsForAThreadInsideTheClientIsNotKeptWaiting) {
  // This connection has no host functions, so its requests take the channel and do not come back
  // into HostAllocate or HostSend.
  ClientConnection* other = Connect(ChannelKind::Pipe);
  bool finished[2] = {false, false};
  // Makes a hook that enters the client from a second thread and notes whether that thread got
  // through while the host function was still running.
  auto waitFor = [&](bool& result) {
    return [&, other] {
      // std::launch::async forces a real second thread. A deferred task would run on the calling
      // thread, or not at all, and show nothing about locks.
      auto elsewhere = std::async(std::launch::async, [&, other] {
        EXPECT_EQ(SimBus_SetNotificationGroupPriority(other, 1, 2), kSimBusOk);
        // Link id and serial match the connection whose functions are already published, so the
        // hand-over is turned down with 0. What matters is that the call gets in and out again.
        HostFunctions record{sizeof(HostFunctions), kHostRecordHostFunctions, 77, connection->ConnectionSerial(),
                             0, 0, 0, 0};
        EXPECT_EQ(AcceptHostFunctions(&record), 0u) << "the functions were handed over already";
      });
      result = elsewhere.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    };
  };
  host.duringAllocate = waitFor(finished[0]);
  host.duringSend = waitFor(finished[1]);
  EXPECT_EQ(SimBus_SetNotificationGroupPriority(connection, 3, 9), kSimBusOk);
  EXPECT_TRUE(finished[0]) << "inside HostAllocate, the other thread never got through";
  EXPECT_TRUE(finished[1]) << "inside HostSend, the other thread never got through";
  EXPECT_EQ(host.sent.size(), 1u);
  // Both hooks sent a request on the other connection, and those writes are still outstanding.
  CompleteWrites();
  CloseAndDrain(other);
}

// The host's buffer is obtained before the name is checked, so a name of 300 characters is refused
// with a buffer in hand. It has to be returned and taken off the list, or the host would wait for
// a send that does not come.
TEST_F(HostPathTest, ARefusedNameGoesBackToTheHost) {
  EXPECT_EQ(SimBus_MapClientEventToSimEvent(connection, 1, std::string(300, 'x').c_str()), kSimBusNameTooLong);
  ASSERT_EQ(host.calls.size(), 2u);
  EXPECT_EQ(host.calls[1], "discard 1");
  EXPECT_EQ(connection->Host().Buffers.Count, 0u);
  EXPECT_TRUE(host.sent.empty());
}

// A host that gives no buffer is not an error: the same call falls back to the batch and the pipe,
// and the caller sees success.
TEST_F(HostPathTest, AHostWithoutABufferLeavesTheRequestToTheChannel) {
  host.giveNone = true;
  EXPECT_EQ(SimBus_SetNotificationGroupPriority(connection, 1, 2), kSimBusOk);
  EXPECT_TRUE(host.sent.empty());
  const std::vector<Bytes> written = CompleteWrites();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(GetU32(written[0], 20), 2u);
}

// A host buffer the client cannot list could not be found again at the send, so it is returned at
// once. The request then takes the batch, and the caller still gets kSimBusOk.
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
