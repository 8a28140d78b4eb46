// The in-process link through the fake OS: the test plays the simulator's
// main window (its WM_COMMAND procedure and its five functions), opens
// connections with SimBus_Open over a scripted pipe and answers them with
// Open replies, and checks every record the client sends to the window.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "simbus/client_connection.h"
#include "simbus/client_globals.h"
#include "simbus/host_link.h"
#include "simbus/protocol_names.h"
#include "simbus/session_close.h"
#include "simbus/simbus_api.h"
#include "tests/fakes/fake_link_os.h"
#include "tests/fakes/fake_os.h"
#include "tests/fakes/fault_sweep.h"
#include "tests/unit/simbus/test_support.h"

namespace {

namespace fake = simbus::fake;
namespace os = simbus::os;
using simbus::ClientConnection;
using simbus::HostLinkState;
using fake::Link;
using simbus::test::Bytes;
using simbus::test::CompleteWrites;

const std::wstring kDefaultPipe = std::wstring(L"\\\\.\\pipe\\") + SIMBUS_WIDE(SIMBUS_DEFAULT_PIPE_NAME);
const DispatchProc kPumpProcedure = reinterpret_cast<DispatchProc>(static_cast<std::intptr_t>(-2));
void* const kPumpContext = reinterpret_cast<void*>(static_cast<std::intptr_t>(-3));

std::uint32_t U32(const Bytes& bytes, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, bytes.data() + at, 4);
  return v;
}
std::uint64_t U64(const Bytes& bytes, std::size_t at) {
  std::uint64_t v;
  std::memcpy(&v, bytes.data() + at, 8);
  return v;
}
std::uint64_t AddressOf(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }
const std::uint64_t kDispatchEntry = AddressOf(reinterpret_cast<const void*>(&SimBus_CallDispatch));

// The simulator's side: what its window received, and its functions.
struct Simulator {
  std::vector<Bytes> records;  // each link record as it arrived
  bool writesTeardown = true;
  bool allocates = true;
  std::vector<std::string> calls;  // its functions, as called
  std::vector<Bytes> sent;         // requests given to HostSend
  std::vector<std::uint8_t*> buffers;
  std::vector<void*> released;
  // Whether it calls the dispatch entry: from the DispatchEntry record until
  // it is told to tear the link down.
  bool pumps = false;
  ~Simulator() {
    for (std::uint8_t* b : buffers) delete[] b;
  }
  std::vector<std::uint32_t> Types() const {
    std::vector<std::uint32_t> types;
    for (const Bytes& r : records) types.push_back(U32(r, 4));
    return types;
  }
};
Simulator* g_sim = nullptr;

void KVO_CALL Teardown(void* entry) {
  g_sim->calls.push_back("teardown " + std::to_string(AddressOf(entry) == kDispatchEntry));
  g_sim->pumps = false;
}
void* KVO_CALL Allocate(std::uint32_t link, std::uint32_t, std::uint32_t size) {
  g_sim->calls.push_back("allocate " + std::to_string(link) + " " + std::to_string(size));
  if (!g_sim->allocates) return nullptr;
  g_sim->buffers.push_back(new std::uint8_t[size]);
  return g_sim->buffers.back();
}
void* KVO_CALL OtherAllocate(std::uint32_t, std::uint32_t, std::uint32_t) {
  g_sim->calls.push_back("other allocate");
  return nullptr;
}
void KVO_CALL Discard(std::uint32_t, std::uint32_t, void*) { g_sim->calls.push_back("discard"); }
void KVO_CALL Send(std::uint32_t link, std::uint32_t, std::uint32_t length, void* buffer) {
  g_sim->calls.push_back("send " + std::to_string(link) + " " + std::to_string(length));
  auto* bytes = static_cast<std::uint8_t*>(buffer);
  g_sim->sent.emplace_back(bytes, bytes + length);
}
void KVO_CALL Release(std::uint32_t link, std::uint32_t serial, void* buffer) {
  g_sim->calls.push_back("release " + std::to_string(link) + " " + std::to_string(serial));
  g_sim->released.push_back(buffer);
}

std::intptr_t WindowProcedure(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam) {
  if (message != os::kWmCommand || wParam != simbus::HostLinkCommand) return 0;
  auto* record = reinterpret_cast<std::uint8_t*>(lParam);
  std::uint32_t size;
  std::memcpy(&size, record, 4);
  g_sim->records.emplace_back(record, record + size);
  if (U32(g_sim->records.back(), 4) == simbus::kHostRecordDispatchEntry) g_sim->pumps = true;
  if (U32(g_sim->records.back(), 4) == simbus::kHostRecordTeardownQuery && g_sim->writesTeardown) {
    const std::uint64_t teardown = AddressOf(reinterpret_cast<const void*>(&Teardown));
    std::memcpy(record + 16, &teardown, 8);
  }
  return 0;
}

simbus::HostFunctions Functions(const ClientConnection* c, simbus::HostAllocateFn allocate = &Allocate) {
  simbus::HostFunctions f{};
  f.Size = sizeof f;
  f.Type = simbus::kHostRecordHostFunctions;
  f.LinkId = c->Host().LinkId.load();
  f.ConnectionSerial = c->ConnectionSerial();
  f.HostAllocate = AddressOf(reinterpret_cast<const void*>(allocate));
  f.HostDiscard = AddressOf(reinterpret_cast<const void*>(&Discard));
  f.HostSend = AddressOf(reinterpret_cast<const void*>(&Send));
  f.HostRelease = AddressOf(reinterpret_cast<const void*>(&Release));
  return f;
}

Bytes OpenReply(std::uint32_t length, std::uint32_t linkId, std::uint32_t kind = simbus::kOpenReplyKind) {
  Bytes r(length, 0);
  std::memcpy(r.data(), &length, 4);
  const std::uint32_t version = 1;
  std::memcpy(r.data() + 4, &version, 4);
  if (length >= 12) std::memcpy(r.data() + 8, &kind, 4);
  if (length >= 304) std::memcpy(r.data() + 300, &linkId, 4);
  return r;
}

// What a dispatch procedure saw.
struct Seen {
  std::vector<Bytes> records;
  std::vector<const void*> at;
};
void KVO_CALL Collect(void* record, std::uint32_t length, void* context) {
  auto* seen = static_cast<Seen*>(context);
  auto* bytes = static_cast<std::uint8_t*>(record);
  seen->records.emplace_back(bytes, bytes + length);
  seen->at.push_back(record);
}

class HostLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::Reset();
    fake::ResetLink();
    simbus::Globals().WinsockStarted = 0;
    g_sim = &sim;
    liveAllocations_ = fake::LiveAllocations();
    Link().Pipes[kDefaultPipe] = {fake::PipeOutcome::Opens};
    Link().HostWindowProcess = Link().ProcessId;
    Link().HostWindowProcedure = &WindowProcedure;
    // The system cancels what is outstanding on a handle once it is closed.
    fake::OnSleep([](std::uint32_t) {
      for (const auto& io : fake::Pending())
        if (!fake::IsOpen(io.Handle)) fake::Complete(io, os::kStatusCancelled, 0);
    });
  }
  void TearDown() override {
    while (!open_.empty()) Close(open_.back());
    fake::OnSleep(nullptr);
    for (const auto& io : fake::Pending()) fake::Complete(io, os::kStatusCancelled, 0);
    EXPECT_EQ(simbus::Globals().ConnectionCount.load(), 0u);
    EXPECT_EQ(simbus::Globals().ConnectionListHead, nullptr);
    EXPECT_EQ(fake::LiveAllocations(), liveAllocations_) << "memory outlived the test";
    EXPECT_EQ(fake::OpenHandleCount(), 0u) << "a handle was left open";
    for (const std::string& violation : fake::Violations()) ADD_FAILURE() << "fake OS: " << violation;
    g_sim = nullptr;
  }

  ClientConnection* Open() {
    SimBusHandle handle = nullptr;
    EXPECT_EQ(SimBus_Open(&handle, "KVOGauge", nullptr, 0, nullptr, 0), kSimBusOk);
    auto* c = static_cast<ClientConnection*>(handle);
    if (c) open_.push_back(c);
    return c;
  }
  void Close(ClientConnection* c) {
    std::erase(open_, c);
    EXPECT_EQ(SimBus_Close(c), kSimBusOk);
  }
  // The simulator answers on the connection's pipe.
  static void Reply(ClientConnection* c, const Bytes& record) {
    for (const auto& io : fake::Pending())
      if (io.Op == fake::IoOp::ReadFile && io.Handle == c->Handle()) {
        fake::CompleteRead(io, os::kStatusSuccess, record);
        return;
      }
    ADD_FAILURE() << "no receive pending on that connection";
  }
  // Open, Open reply with this link id, dispatched: a Registered connection.
  ClientConnection* OpenRegistered(std::uint32_t linkId, Seen& seen) {
    ClientConnection* c = Open();
    Reply(c, OpenReply(308, linkId));
    EXPECT_EQ(SimBus_CallDispatch(c, &Collect, &seen), kSimBusOk);
    EXPECT_EQ(c->Host().State.load(), HostLinkState::Registered);
    return c;
  }
  static std::vector<std::wstring> Messages() { return Link().CallsStartingWith(L"send:"); }

  Simulator sim;
  std::vector<ClientConnection*> open_;
  std::int64_t liveAllocations_ = 0;
};

// ---- registration -------------------------------------------------------------

struct WindowCase {
  const char* name;
  std::optional<std::uint32_t> windowProcess;  // relative to ours: nullopt none, 0 ours, else another
  std::vector<std::uint32_t> types;            // link records the window receives, in order
};

class WindowTable : public HostLinkTest, public ::testing::WithParamInterface<WindowCase> {};

TEST_P(WindowTable, OnlyAWindowOfOurOwnProcessIsSpokenTo) {
  const WindowCase& c = GetParam();
  Link().HostWindowProcess.reset();
  if (c.windowProcess) Link().HostWindowProcess = Link().ProcessId + *c.windowProcess;
  ClientConnection* connection = Open();
  ASSERT_NE(connection, nullptr);
  EXPECT_EQ(Link().CallsStartingWith(L"window:"),
            (std::vector<std::wstring>{std::wstring(L"window:") + SIMBUS_WIDE(SIMBUS_HOST_WINDOW_CLASS)}));
  Reply(connection, OpenReply(308, 41));
  Seen seen;
  EXPECT_EQ(SimBus_CallDispatch(connection, &Collect, &seen), kSimBusOk);
  EXPECT_EQ(seen.records, std::vector<Bytes>{OpenReply(308, 41)}) << "the reply reaches the application";
  Close(connection);
  EXPECT_EQ(sim.Types(), c.types);
  EXPECT_EQ(Messages().size(), c.types.size());
  for (const auto& m : Messages()) EXPECT_EQ(m, L"send:111|2002A");
  // Only a linked connection tears the link down.
  EXPECT_EQ(sim.calls, c.types.empty() ? std::vector<std::string>{} : std::vector<std::string>{"teardown 1"});
}

INSTANTIATE_TEST_SUITE_P(Rows, WindowTable,
                         ::testing::Values(WindowCase{"no_window", std::nullopt, {}},
                                           WindowCase{"window_of_another_process", 7, {}},
                                           WindowCase{"window_of_this_process", 0, {5, 4, 1}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HostLinkTest, TheRecordsGoOutByteForByte) {
  Seen seen;
  ClientConnection* c = OpenRegistered(41, seen);
  ASSERT_EQ(sim.records.size(), 3u);
  const Bytes& query = sim.records[0];
  ASSERT_EQ(query.size(), 24u);
  EXPECT_EQ(U32(query, 0), 24u);
  EXPECT_EQ(U32(query, 4), 5u);
  EXPECT_EQ(U64(query, 8), 0u);
  EXPECT_EQ(U64(query, 16), 0u) << "zero when sent";
  const Bytes& entry = sim.records[1];
  ASSERT_EQ(entry.size(), 24u);
  EXPECT_EQ(U32(entry, 0), 24u);
  EXPECT_EQ(U32(entry, 4), 4u);
  EXPECT_EQ(U64(entry, 8), 0u);
  EXPECT_EQ(U64(entry, 16), kDispatchEntry);
  const Bytes& reg = sim.records[2];
  ASSERT_EQ(reg.size(), 32u);
  EXPECT_EQ(U32(reg, 0), 32u);
  EXPECT_EQ(U32(reg, 4), 1u);
  EXPECT_EQ(U32(reg, 8), 41u);
  EXPECT_EQ(U32(reg, 12), c->ConnectionSerial());
  EXPECT_EQ(U64(reg, 16), AddressOf(reinterpret_cast<const void*>(&simbus::AcceptHostFunctions)));
  EXPECT_EQ(U64(reg, 24), AddressOf(reinterpret_cast<const void*>(&simbus::DeliverHostRecord)));
  EXPECT_EQ(c->Host().LinkId.load(), 41u);
  EXPECT_EQ(c->Host().Teardown, &Teardown);
  EXPECT_EQ(c->Host().Window, reinterpret_cast<os::WindowHandle>(std::uintptr_t{0x5150}));
  // The reply went through the channel and reached the application too.
  EXPECT_EQ(seen.records, std::vector<Bytes>{OpenReply(308, 41)});
}

TEST_F(HostLinkTest, ASecondConnectionSendsOnlyItsTeardownQueryThenItsOwnRegistration) {
  ClientConnection* first = Open();
  ClientConnection* second = Open();
  EXPECT_EQ(sim.Types(), (std::vector<std::uint32_t>{5, 4, 5}));
  Reply(second, OpenReply(308, 12));
  Reply(first, OpenReply(308, 11));
  Seen seen;
  // The pump serves both, once each has a procedure.
  EXPECT_EQ(SimBus_CallDispatch(first, &Collect, &seen), kSimBusOk);
  EXPECT_EQ(SimBus_CallDispatch(second, &Collect, &seen), kSimBusOk);
  ASSERT_EQ(sim.Types(), (std::vector<std::uint32_t>{5, 4, 5, 1, 1}));
  EXPECT_EQ(U32(sim.records[3], 8), 11u);
  EXPECT_EQ(U32(sim.records[3], 12), first->ConnectionSerial());
  EXPECT_EQ(U32(sim.records[4], 8), 12u);
  EXPECT_EQ(U32(sim.records[4], 12), second->ConnectionSerial());
  EXPECT_NE(first->ConnectionSerial(), second->ConnectionSerial());
}

// Every close takes a serial too, so the simulator sees a later connection
// under the number that counts the connections before it and their closes.
TEST_F(HostLinkTest, EachCloseTakesASerialOfItsOwn) {
  Seen seen;
  ClientConnection* first = OpenRegistered(11, seen);
  ASSERT_EQ(sim.Types(), (std::vector<std::uint32_t>{5, 4, 1}));
  const std::uint32_t firstSerial = U32(sim.records[2], 12);
  Close(first);
  sim.records.clear();
  ClientConnection* second = OpenRegistered(12, seen);
  ASSERT_EQ(sim.Types(), (std::vector<std::uint32_t>{5, 4, 1}));
  EXPECT_EQ(U32(sim.records[2], 12), firstSerial + 2);
  EXPECT_EQ(second->ConnectionSerial(), firstSerial + 2);
}

struct ReplyCase {
  const char* name;
  Bytes reply;
  bool registers;
};

class ReplyTable : public HostLinkTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(ReplyTable, OnlyAWholeReplyWithALinkIdRegisters) {
  const ReplyCase& c = GetParam();
  ClientConnection* connection = Open();
  Reply(connection, c.reply);
  Seen seen;
  EXPECT_EQ(SimBus_CallDispatch(connection, &Collect, &seen), kSimBusOk);
  EXPECT_EQ(seen.records, std::vector<Bytes>{c.reply}) << "the application receives it all the same";
  EXPECT_EQ(sim.Types().size(), c.registers ? 3u : 2u);
  EXPECT_EQ(connection->Host().State.load(), c.registers ? HostLinkState::Registered : HostLinkState::HostFound);
  EXPECT_EQ(connection->Host().LinkId.load(), c.registers ? 41u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Rows, ReplyTable,
                         ::testing::Values(ReplyCase{"whole_with_link_id", OpenReply(308, 41), true},
                                           ReplyCase{"of_304_bytes", OpenReply(304, 41), false},
                                           ReplyCase{"of_312_bytes", OpenReply(312, 41), false},
                                           ReplyCase{"with_link_id_0", OpenReply(308, 0), false},
                                           ReplyCase{"of_another_kind", OpenReply(308, 41, 4), false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HostLinkTest, ASecondOpenReplyRegistersNothingAgain) {
  Seen seen;
  ClientConnection* c = OpenRegistered(41, seen);
  Reply(c, OpenReply(308, 99));
  // Through the pump this time, as the simulator runs it.
  EXPECT_EQ(SimBus_CallDispatch(nullptr, kPumpProcedure, kPumpContext), kSimBusFail);
  EXPECT_EQ(seen.records.size(), 2u);
  EXPECT_EQ(sim.Types(), (std::vector<std::uint32_t>{5, 4, 1}));
  EXPECT_EQ(c->Host().LinkId.load(), 41u);
}

TEST_F(HostLinkTest, AConnectionRegistersWithTheWindowOnlyOnce) {
  ClientConnection* c = Open();
  const auto before = sim.records.size();
  simbus::RegisterWithHost(*c);
  EXPECT_EQ(sim.records.size(), before) << "a connection that found the host does not query again";
}

TEST_F(HostLinkTest, WithoutATeardownFunctionTheCloseSkipsTheTeardown) {
  sim.writesTeardown = false;
  ClientConnection* c = Open();
  EXPECT_EQ(c->Host().State.load(), HostLinkState::HostFound);
  EXPECT_EQ(c->Host().Teardown, nullptr);
  Close(c);
  EXPECT_TRUE(sim.calls.empty());
}

// A broken link clears the connection's serial to 0. An Open reply that was
// queued before the break must not register the connection under that 0,
// and nothing the simulator sends with serial 0 may find it: 0 is "no link".
struct BrokenLinkCase {
  const char* name;
  bool dispatchedBeforeTheBreak;  // else the reply waits in the queue
};

class BrokenLinkTable : public HostLinkTest, public ::testing::WithParamInterface<BrokenLinkCase> {};

TEST_P(BrokenLinkTable, SerialZeroMeansNoConnection) {
  const BrokenLinkCase& row = GetParam();
  ClientConnection* c = Open();
  const std::uint32_t opened = c->ConnectionSerial();
  ASSERT_NE(opened, 0u);
  Reply(c, OpenReply(308, 41));
  Seen seen;
  if (row.dispatchedBeforeTheBreak) {
    EXPECT_EQ(SimBus_CallDispatch(c, &Collect, &seen), kSimBusOk);
  }
  const os::OsHandle pipe = c->Handle();
  bool broke = false;
  for (const auto& io : fake::Pending())
    if (io.Op == fake::IoOp::ReadFile && io.Handle == pipe) {
      fake::Complete(io, os::kStatusPipeBroken, 0);
      broke = true;
      break;
    }
  ASSERT_TRUE(broke) << "no receive pending to break";
  ASSERT_EQ(c->ConnectionSerial(), 0u);
  SimBus_CallDispatch(c, &Collect, &seen);
  EXPECT_EQ(seen.records.size(), 1u) << "the reply still reaches the application";

  // Whatever the window got carries the serial the connection was opened under.
  for (const Bytes& r : sim.records) {
    if (U32(r, 4) == simbus::kHostRecordRegisterConnection) {
      EXPECT_EQ(U32(r, 12), opened);
    }
  }

  simbus::HostFunctions functions = Functions(c);
  functions.LinkId = 41;
  ASSERT_EQ(functions.ConnectionSerial, 0u);
  EXPECT_EQ(simbus::AcceptHostFunctions(&functions), 0u);
  EXPECT_FALSE((c->Host().Functions() != nullptr));
  Bytes record = OpenReply(24, 0, 4);
  simbus::DeliverHostRecord(41, 0, 24, record.data());
  EXPECT_TRUE(c->Received().Empty()) << "a record with serial 0 was queued on a broken connection";
  EXPECT_TRUE(sim.released.empty());
}

INSTANTIATE_TEST_SUITE_P(Rows, BrokenLinkTable,
                         ::testing::Values(BrokenLinkCase{"registered_then_broken", true},
                                           BrokenLinkCase{"reply_queued_then_broken", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the simulator's entries ----------------------------------------------------

struct AcceptCase {
  const char* name;
  void (*spoil)(simbus::HostFunctions&);
};

class AcceptTable : public HostLinkTest, public ::testing::WithParamInterface<AcceptCase> {};

TEST_P(AcceptTable, RefusesWhatIsNotForAConnectionOfOurs) {
  Seen seen;
  ClientConnection* c = OpenRegistered(41, seen);
  simbus::HostFunctions record = Functions(c);
  GetParam().spoil(record);
  EXPECT_EQ(simbus::AcceptHostFunctions(&record), 0u);
  EXPECT_FALSE((c->Host().Functions() != nullptr));
  EXPECT_EQ(c->Host().ReleaseFunction(), nullptr);
  // Requests still go through the channel.
  CompleteWrites();
  EXPECT_EQ(SimBus_SetNotificationGroupPriority(c, 0, 10000000), kSimBusOk);
  EXPECT_EQ(CompleteWrites().size(), 1u);
  EXPECT_TRUE(sim.calls.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, AcceptTable,
    ::testing::Values(AcceptCase{"size_47", [](simbus::HostFunctions& f) { f.Size = 47; }},
                      AcceptCase{"size_56", [](simbus::HostFunctions& f) { f.Size = 56; }},
                      AcceptCase{"type_1", [](simbus::HostFunctions& f) { f.Type = 1; }},
                      AcceptCase{"unknown_link_id", [](simbus::HostFunctions& f) { f.LinkId += 1; }},
                      AcceptCase{"unknown_serial", [](simbus::HostFunctions& f) { f.ConnectionSerial += 1; }},
                      // Each of these is called as it is by a request.
                      AcceptCase{"no_allocate", [](simbus::HostFunctions& f) { f.HostAllocate = 0; }},
                      AcceptCase{"no_discard", [](simbus::HostFunctions& f) { f.HostDiscard = 0; }},
                      AcceptCase{"no_send", [](simbus::HostFunctions& f) { f.HostSend = 0; }}),
    [](const auto& info) { return std::string(info.param.name); });

// A request given back goes to HostDiscard: a table without it, taken,
// would have the client call a null function. Refused, the request is given
// back in the batch and the simulator is asked for nothing.
TEST_F(HostLinkTest, ATableWithoutItsDiscardIsRefusedBecauseAGivenBackRequestCallsIt) {
  Seen seen;
  ClientConnection* c = OpenRegistered(41, seen);
  simbus::HostFunctions partial = Functions(c);
  partial.HostDiscard = 0;
  EXPECT_EQ(simbus::AcceptHostFunctions(&partial), 0u);
  CompleteWrites();
  const std::string tooLong(256, 'n');
  EXPECT_EQ(SimBus_MapClientEventToSimEvent(c, 1, tooLong.c_str()), kSimBusNameTooLong);
  EXPECT_TRUE(sim.calls.empty());
  EXPECT_TRUE(CompleteWrites().empty());
  // With the whole table the same request is given back through HostDiscard.
  const simbus::HostFunctions whole = Functions(c);
  ASSERT_EQ(simbus::AcceptHostFunctions(&whole), 1u);
  EXPECT_EQ(SimBus_MapClientEventToSimEvent(c, 1, tooLong.c_str()), kSimBusNameTooLong);
  EXPECT_EQ(sim.calls, (std::vector<std::string>{"allocate 41 276", "discard"}));
}

// HostRelease is never called when it is missing: such a table is taken,
// requests use the simulator's buffers, and a delivered buffer stays the
// simulator's.
TEST_F(HostLinkTest, ATableWithoutItsReleaseIsTaken) {
  Seen seen;
  ClientConnection* c = OpenRegistered(41, seen);
  simbus::HostFunctions record = Functions(c);
  record.HostRelease = 0;
  EXPECT_EQ(simbus::AcceptHostFunctions(&record), 1u);
  EXPECT_EQ(c->Host().ReleaseFunction(), nullptr);
  CompleteWrites();
  EXPECT_EQ(SimBus_SetNotificationGroupPriority(c, 0, 10000000), kSimBusOk);
  EXPECT_EQ(sim.calls, (std::vector<std::string>{"allocate 41 24", "send 41 24"}));
  EXPECT_TRUE(CompleteWrites().empty()) << "nothing on the pipe";
  seen = Seen{};
  Bytes event = OpenReply(24, 0, 4);
  simbus::DeliverHostRecord(41, c->ConnectionSerial(), 24, event.data());
  EXPECT_EQ(SimBus_CallDispatch(c, &Collect, &seen), kSimBusOk);
  EXPECT_EQ(seen.at, std::vector<const void*>{event.data()});
  EXPECT_TRUE(sim.released.empty());
}

TEST_F(HostLinkTest, ANullRecordAndAnUnregisteredConnectionAreRefused) {
  EXPECT_EQ(simbus::AcceptHostFunctions(nullptr), 0u);
  // A connection that found the host but has no link id yet cannot be meant.
  ClientConnection* c = Open();
  simbus::HostFunctions record = Functions(c);
  EXPECT_EQ(record.LinkId, 0u);
  EXPECT_EQ(simbus::AcceptHostFunctions(&record), 0u);
  EXPECT_FALSE((c->Host().Functions() != nullptr));
}

TEST_F(HostLinkTest, TheFirstFunctionsStayWhenTheSimulatorHandsOverTwice) {
  Seen seen;
  ClientConnection* c = OpenRegistered(41, seen);
  const simbus::HostFunctions first = Functions(c), second = Functions(c, &OtherAllocate);
  EXPECT_EQ(simbus::AcceptHostFunctions(&first), 1u);
  EXPECT_EQ(simbus::AcceptHostFunctions(&second), 0u);
  CompleteWrites();
  EXPECT_EQ(SimBus_AddClientEventToNotificationGroup(c, 0, 1, 1), kSimBusOk);
  EXPECT_EQ(sim.calls, (std::vector<std::string>{"allocate 41 28", "send 41 28"}));
  ASSERT_EQ(sim.sent.size(), 1u);
  EXPECT_EQ(U32(sim.sent[0], 8), 0xF0000007u);
  EXPECT_EQ(U32(sim.sent[0], 12), 2u) << "the Open record took send number 1";
  EXPECT_TRUE(CompleteWrites().empty()) << "nothing on the pipe";
}

TEST_F(HostLinkTest, AHostWithoutABufferLetsTheRequestTakeTheChannel) {
  Seen seen;
  ClientConnection* c = OpenRegistered(41, seen);
  const simbus::HostFunctions f = Functions(c);
  ASSERT_EQ(simbus::AcceptHostFunctions(&f), 1u);
  sim.allocates = false;
  CompleteWrites();
  EXPECT_EQ(SimBus_MapClientEventToSimEvent(c, 1, "AXIS_THROTTLE1_SET"), kSimBusOk);
  EXPECT_EQ(sim.calls, (std::vector<std::string>{"allocate 41 276"}));
  const std::vector<Bytes> writes = CompleteWrites();
  ASSERT_EQ(writes.size(), 1u);
  const Bytes& written = writes[0];
  ASSERT_EQ(written.size(), 276u);
  EXPECT_EQ(U32(written, 8), 0xF0000004u);
  EXPECT_STREQ(reinterpret_cast<const char*>(written.data() + 20), "AXIS_THROTTLE1_SET");
}

TEST_F(HostLinkTest, DeliveredRecordsAreDispatchedInTheHostsBufferAndGivenBack) {
  Seen seen;
  ClientConnection* c = OpenRegistered(41, seen);
  const simbus::HostFunctions f = Functions(c);
  ASSERT_EQ(simbus::AcceptHostFunctions(&f), 1u);
  seen = Seen{};
  Bytes event = OpenReply(24, 0, 4), tiny = OpenReply(8, 0, 4);
  const std::uint32_t serial = c->ConnectionSerial();
  simbus::DeliverHostRecord(41, serial, 24, event.data());
  simbus::DeliverHostRecord(41, serial, 8, tiny.data());
  EXPECT_FALSE(c->Received().Empty());
  EXPECT_TRUE(sim.calls.empty()) << "nothing goes back before dispatch";
  EXPECT_EQ(SimBus_CallDispatch(nullptr, kPumpProcedure, kPumpContext), kSimBusFail);
  EXPECT_EQ(seen.records, std::vector<Bytes>{event}) << "the 8-byte record is not shown";
  EXPECT_EQ(seen.at, std::vector<const void*>{event.data()}) << "dispatched without a copy";
  const std::string release = "release 41 " + std::to_string(serial);
  EXPECT_EQ(sim.calls, (std::vector<std::string>{release, release}));
  EXPECT_EQ(sim.released, (std::vector<void*>{event.data(), tiny.data()}));
}

TEST_F(HostLinkTest, ARecordForNoConnectionOfOursIsDropped) {
  Seen seen;
  ClientConnection* c = OpenRegistered(41, seen);
  const simbus::HostFunctions f = Functions(c);
  ASSERT_EQ(simbus::AcceptHostFunctions(&f), 1u);
  const os::OsHandle event = os::CreateEventW(false, false);
  c->SetNotification(nullptr, reinterpret_cast<os::WindowHandle>(std::uintptr_t{0x77}), 0x8001, event);
  Bytes record = OpenReply(24, 0, 4);
  simbus::DeliverHostRecord(41, c->ConnectionSerial() + 1, 24, record.data());
  simbus::DeliverHostRecord(42, c->ConnectionSerial(), 24, record.data());
  EXPECT_TRUE(c->Received().Empty());
  EXPECT_EQ(fake::SignalCount(event), 0u);
  EXPECT_EQ(fake::CountCalls("PostMessageW"), 0u);
  EXPECT_TRUE(sim.calls.empty()) << "the buffer stays the simulator's";
  // A known one notifies once.
  simbus::DeliverHostRecord(41, c->ConnectionSerial(), 24, record.data());
  EXPECT_EQ(fake::SignalCount(event), 1u);
  EXPECT_EQ(fake::CountCalls("PostMessageW"), 1u);
  c->SetNotification(nullptr, nullptr, 0, 0);
  os::CloseHandle(event);
}

// Each delivered buffer is either queued, and dispatched in order, or given
// back at once for want of memory: never both, never neither.
TEST_F(HostLinkTest, RecordsThatCannotBeQueuedForWantOfMemoryStillGoBack) {
  // More records than a fresh connection has spare blocks for, so that the
  // later ones need memory.
  std::vector<Bytes> records;
  for (std::uint8_t i = 0; i < 4; ++i) {
    records.push_back(OpenReply(24, 0, 4));
    records.back()[12] = i;
  }
  const std::int64_t live = fake::LiveAllocations();
  ClientConnection* c = nullptr;
  os::OsHandle event = 0;
  const auto openRegistered = [&] {
    Seen seen;
    c = OpenRegistered(41, seen);
    const simbus::HostFunctions f = Functions(c);
    ASSERT_EQ(simbus::AcceptHostFunctions(&f), 1u);
    event = os::CreateEventW(false, false);
    c->SetNotification(nullptr, nullptr, 0, event);
    sim.released.clear();
  };
  openRegistered();
  const int runs = fake::SweepAllocationFailures(
      [&] {
        for (Bytes& r : records) simbus::DeliverHostRecord(41, c->ConnectionSerial(), 24, r.data());
      },
      [&](int k, bool fired) {
        SCOPED_TRACE(k);
        const std::vector<void*> givenBack = sim.released;
        EXPECT_EQ(givenBack.size(), fired ? 1u : 0u) << "one failed allocation loses one record";
        Seen dispatched;
        EXPECT_EQ(SimBus_CallDispatch(c, &Collect, &dispatched), kSimBusOk);
        std::vector<Bytes> queued;
        std::vector<void*> released = givenBack;
        for (Bytes& r : records) {
          if (std::find(givenBack.begin(), givenBack.end(), r.data()) != givenBack.end()) continue;
          queued.push_back(r);
          released.push_back(r.data());
        }
        EXPECT_EQ(dispatched.records, queued);
        EXPECT_EQ(sim.released, released) << "every buffer goes back once";
        EXPECT_EQ(fake::SignalCount(event), queued.size()) << "a lost record is not announced";
        // The next run starts from a fresh connection, as this one did.
        c->SetNotification(nullptr, nullptr, 0, 0);
        os::CloseHandle(event);
        Close(c);
        EXPECT_EQ(fake::LiveAllocations(), live);
        if (fired) openRegistered();
      });
  EXPECT_GT(runs, 1) << "no delivery needed memory";
}

TEST_F(HostLinkTest, RecordsStillQueuedAtCloseGoBackUnseen) {
  Seen seen;
  ClientConnection* c = OpenRegistered(41, seen);
  const simbus::HostFunctions f = Functions(c);
  ASSERT_EQ(simbus::AcceptHostFunctions(&f), 1u);
  seen = Seen{};
  Bytes record = OpenReply(24, 0, 4);
  simbus::DeliverHostRecord(41, c->ConnectionSerial(), 24, record.data());
  Close(c);
  EXPECT_TRUE(seen.records.empty());
  EXPECT_EQ(sim.released, std::vector<void*>{record.data()});
}

// ---- every allocation of the link's steps failing in turn -----------------------------

// Whichever allocation fails between the Open reply's read and its dispatch,
// the connection registers, or breaks for want of memory having sent the
// window nothing; either way nothing is left behind.
TEST_F(HostLinkTest, EachFailedAllocationOfTheOpenReplyEndsCleanly) {
  const std::int64_t live = fake::LiveAllocations();
  ClientConnection* c = Open();
  SimBusResult result = kSimBusOk;
  Seen seen;
  const int runs = fake::SweepAllocationFailures(
      [&] {
        Reply(c, OpenReply(308, 41));
        result = SimBus_CallDispatch(c, &Collect, &seen);
      },
      [&](int k, bool fired) {
        SCOPED_TRACE(k);
        const std::vector<std::uint32_t> types = sim.Types();
        const auto registrations = std::count(types.begin(), types.end(), simbus::kHostRecordRegisterConnection);
        if (fired) {
          EXPECT_EQ(result, simbus::kStatusEOutOfMemory);
          EXPECT_TRUE(seen.records.empty());
          EXPECT_EQ(c->Host().State.load(), HostLinkState::HostFound);
          EXPECT_EQ(registrations, 0);
        } else {
          EXPECT_EQ(result, kSimBusOk);
          EXPECT_EQ(seen.records, std::vector<Bytes>{OpenReply(308, 41)});
          EXPECT_EQ(c->Host().State.load(), HostLinkState::Registered);
          EXPECT_EQ(registrations, 1);
        }
        Close(c);
        EXPECT_EQ(fake::LiveAllocations(), live);
        seen = Seen{};
        sim.records.clear();
        if (fired) c = Open();
      });
  EXPECT_GT(runs, 1) << "the reply needed no memory";
}

// Taking the simulator's functions needs no memory it could fail for; if it
// ever does, a failure must leave the connection without them.
TEST_F(HostLinkTest, EachFailedAllocationOfTheHandOverEndsCleanly) {
  const std::int64_t live = fake::LiveAllocations();
  Seen seen;
  ClientConnection* c = OpenRegistered(41, seen);
  std::uint32_t taken = 0;
  fake::SweepAllocationFailures(
      [&] {
        const simbus::HostFunctions f = Functions(c);
        taken = simbus::AcceptHostFunctions(&f);
      },
      [&](int k, bool fired) {
        SCOPED_TRACE(k);
        if (!fired) {
          EXPECT_EQ(taken, 1u);
        }
        EXPECT_EQ((c->Host().Functions() != nullptr), taken == 1u);
        EXPECT_EQ(c->Host().ReleaseFunction() != nullptr, taken == 1u);
        Close(c);
        EXPECT_EQ(fake::LiveAllocations(), live);
        if (fired) c = OpenRegistered(41, seen);
      });
}

struct HostRequestCase {
  const char* name;
  SimBusResult (*request)(SimBusHandle);
  std::uint32_t size, recordId;
};

class HostRequestSweep : public HostLinkTest, public ::testing::WithParamInterface<HostRequestCase> {};

// Whichever allocation fails, a request on a linked connection goes out
// once, in a host buffer or on the channel, or fails with nothing sent; a
// host buffer it could not keep goes back to the simulator.
TEST_P(HostRequestSweep, EachFailedAllocationEndsCleanly) {
  const HostRequestCase& c = GetParam();
  const std::int64_t live = fake::LiveAllocations();
  ClientConnection* connection = nullptr;
  const auto openLinked = [&] {
    Seen seen;
    connection = OpenRegistered(41, seen);
    const simbus::HostFunctions f = Functions(connection);
    ASSERT_EQ(simbus::AcceptHostFunctions(&f), 1u);
    sim.calls.clear();
    sim.sent.clear();
  };
  openLinked();
  SimBusResult result = kSimBusFail;
  const int runs = fake::SweepAllocationFailures(
      [&] { result = c.request(connection); },
      [&](int k, bool fired) {
        SCOPED_TRACE(k);
        if (!fired) {
          EXPECT_EQ(result, kSimBusOk);
        }
        std::vector<Bytes> onChannel = CompleteWrites();
        ASSERT_FALSE(onChannel.empty());
        onChannel.erase(onChannel.begin());  // the Open record
        const std::vector<Bytes> atHost = sim.sent;
        const std::size_t copies = onChannel.size() + atHost.size();
        EXPECT_EQ(copies, result == kSimBusOk ? 1u : 0u);
        for (const std::vector<Bytes>* where : {static_cast<const std::vector<Bytes>*>(&onChannel), &atHost})
          for (const Bytes& r : *where) {
            ASSERT_EQ(r.size(), c.size);
            EXPECT_EQ(U32(r, 8), c.recordId);
          }
        const std::string allocate = "allocate 41 " + std::to_string(c.size);
        const std::string send = "send 41 " + std::to_string(c.size);
        if (!atHost.empty()) {
          EXPECT_EQ(sim.calls, (std::vector<std::string>{allocate, send}));
        } else {
          EXPECT_EQ(sim.calls, (std::vector<std::string>{allocate, "discard"})) << "the buffer goes back";
        }
        Close(connection);
        EXPECT_EQ(fake::LiveAllocations(), live);
        if (fired) openLinked();
      });
  EXPECT_GT(runs, 1) << "the request needed no memory";
}

INSTANTIATE_TEST_SUITE_P(
    Rows, HostRequestSweep,
    ::testing::Values(HostRequestCase{"map_client_event",
                                      [](SimBusHandle h) { return SimBus_MapClientEventToSimEvent(h, 1, "AXIS_THROTTLE_SET"); },
                                      276, 0xF0000004},
                      HostRequestCase{"add_to_group",
                                      [](SimBusHandle h) { return SimBus_AddClientEventToNotificationGroup(h, 0, 1, 1); },
                                      28, 0xF0000007},
                      HostRequestCase{"set_group_priority",
                                      [](SimBusHandle h) { return SimBus_SetNotificationGroupPriority(h, 0, 10000000); },
                                      24, 0xF0000009}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- teardown ------------------------------------------------------------------------

TEST_F(HostLinkTest, OnlyTheLastLinkedConnectionTearsTheLinkDown) {
  Seen seen;
  ClientConnection* first = OpenRegistered(11, seen);
  ClientConnection* second = Open();
  Close(first);
  EXPECT_TRUE(sim.calls.empty()) << "one connection is left";
  EXPECT_EQ(simbus::Globals().ConnectionCount.load(), 1u);
  Close(second);
  EXPECT_EQ(sim.calls, std::vector<std::string>{"teardown 1"}) << "once, with the dispatch entry";
}

// A closed connection may outlive its close while an operation of its
// channel has not come back. It is no longer open: the simulator must pump
// while any connection is open and stop once the last open one has closed,
// or a new connection's records are never dispatched, or the simulator goes
// on calling into a module whose last connection is gone. Judged by
// connections alive rather than by connections open, neither would hold.
struct TeardownCase {
  const char* name;
  bool secondOpenedBeforeTheFirstCloses;
};

class TeardownTable : public HostLinkTest, public ::testing::WithParamInterface<TeardownCase> {};

TEST_P(TeardownTable, TheSimulatorPumpsExactlyWhileAConnectionIsOpen) {
  const TeardownCase& row = GetParam();
  // What is outstanding on a closed handle stays so until the test lets it go.
  fake::OnSleep(nullptr);
  ClientConnection* first = Open();
  EXPECT_TRUE(sim.pumps);
  ClientConnection* second = row.secondOpenedBeforeTheFirstCloses ? Open() : nullptr;
  Close(first);
  ASSERT_GE(simbus::Globals().LiveChannelCount.load(), 1u) << "the first connection did not outlive its close";
  EXPECT_EQ(sim.pumps, second != nullptr);
  if (second == nullptr) {
    second = Open();
    EXPECT_TRUE(sim.pumps) << "a connection opened after the teardown is never pumped";
  }
  Close(second);
  EXPECT_FALSE(sim.pumps) << "the simulator still calls the dispatch entry with no connection open";
  EXPECT_EQ(std::count(sim.calls.begin(), sim.calls.end(), "teardown 1"), row.secondOpenedBeforeTheFirstCloses ? 1 : 2);
}

INSTANTIATE_TEST_SUITE_P(Rows, TeardownTable,
                         ::testing::Values(TeardownCase{"reopened_while_the_closed_one_lives", false},
                                           TeardownCase{"last_closed_while_the_first_one_lives", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the simulator's threads -------------------------------------------------------------

// The simulator hands its functions over on one thread while a request on
// another looks for them. Nothing but the table's own publication orders the
// two (no lock is shared between them): the request must see the table
// whole. Under the thread sanitizer (native-tsan) a publication or a read
// that does not order the table's contents is reported as a race.
TEST_F(HostLinkTest, FunctionsHandedOverOnOneThreadAreSeenWholeByARequestOnAnother) {
  Seen seen;
  ClientConnection* c = OpenRegistered(41, seen);
  CompleteWrites();
  sim.calls.clear();
  const simbus::HostFunctions f = Functions(c);
  bool seenInTime = false;
  SimBusResult result = kSimBusFail;
  std::thread application([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (c->Host().Functions() == nullptr && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    seenInTime = c->Host().Functions() != nullptr;
    if (seenInTime) result = SimBus_SetNotificationGroupPriority(c, 0, 10000000);
  });
  std::thread simulator([&] { EXPECT_EQ(simbus::AcceptHostFunctions(&f), 1u); });
  simulator.join();
  application.join();
  ASSERT_TRUE(seenInTime);
  EXPECT_EQ(result, kSimBusOk);
  EXPECT_EQ(sim.calls, (std::vector<std::string>{"allocate 41 24", "send 41 24"}));
  EXPECT_TRUE(CompleteWrites().empty()) << "the request took the channel";
}

TEST_F(HostLinkTest, RecordsDeliveredOnAnotherThreadWhileThePumpRunsAllArriveInOrder) {
  Seen seen;
  ClientConnection* c = OpenRegistered(41, seen);
  seen = Seen{};
  constexpr int kRecords = 500;
  std::vector<Bytes> records;
  for (int i = 0; i < kRecords; ++i) {
    records.push_back(OpenReply(16, 0, 4));
    std::memcpy(records.back().data() + 12, &i, 4);
  }
  const std::uint32_t serial = c->ConnectionSerial();
  std::thread simulator([&] {
    // The functions are handed over on the simulator's thread, too.
    const simbus::HostFunctions f = Functions(c);
    EXPECT_EQ(simbus::AcceptHostFunctions(&f), 1u);
    for (Bytes& r : records) simbus::DeliverHostRecord(41, serial, 16, r.data());
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (seen.records.size() < kRecords && std::chrono::steady_clock::now() < deadline) {
    SimBus_CallDispatch(nullptr, kPumpProcedure, kPumpContext);
    std::this_thread::yield();
  }
  simulator.join();
  EXPECT_EQ(seen.records, records);
  EXPECT_EQ(sim.released.size(), static_cast<std::size_t>(kRecords));
}

}  // namespace
