// The fallback chain, SimBus_Open and SimBus_Close through the fake OS:
// which attempts are made in which order, what reaches the wire, and what a
// close leaves behind.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "simbus/client_connection.h"
#include "simbus/client_globals.h"
#include "simbus/diagnostics.h"
#include "simbus/link_config.h"
#include "simbus/message_block.h"
#include "simbus/protocol_names.h"
#include "simbus/send_batch.h"
#include "simbus/session_close.h"
#include "simbus/session_open.h"
#include "simbus/simbus_api.h"
#include "tests/fakes/fake_link_os.h"
#include "tests/fakes/fake_os.h"
#include "tests/fakes/fault_sweep.h"

namespace {

namespace fake = simbus::fake;
using fake::ConnectOutcome;
using fake::Link;
using fake::PipeOutcome;
using fake::ProfileFile;

// The configuration file that the fake serves. Config stores its entries under exactly this path,
// and the attempt tables show that an open with index 0 takes its settings from it.
const std::wstring kCurrentFile = L"C:\\Sim\\SimBus.cfg";
const std::wstring kKey = SIMBUS_WIDE(SIMBUS_REGISTRY_KEY);
const std::wstring kDefaultPipe = std::wstring(L"\\\\.\\pipe\\") + SIMBUS_WIDE(SIMBUS_DEFAULT_PIPE_NAME);

// Fixture for the tests that open and close connections. The client's state lives in process-wide
// globals and the fakes keep their own logs, so SetUp resets the fakes and notes what is alive,
// and TearDown demands that the test gave everything back. A test that leaves I/O outstanding can
// rely on TearDown to cancel it.
class Session : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::Reset();
    fake::ResetLink();
    // The flag outlives a test: AConnectionStillAliveAfterItsCloseKeepsWinsock ends with it still
    // set. Without this line a later test would find WinSock marked as started although its fake
    // had just been reset.
    simbus::Globals().WinsockStarted = 0;
    // Kept as a starting value to compare with, so the check in TearDown is about what this test
    // left behind and not about an absolute zero.
    liveAtStart_ = simbus::Globals().LiveChannelCount.load();
    liveAllocations_ = fake::LiveAllocations();
  }
  void TearDown() override {
    // Operations still outstanding come back as the system cancels them once
    // their handle is closed, and so release their channels.
    for (const auto& io : fake::Pending()) fake::Complete(io, simbus::os::kStatusCancelled, 0);
    // These checks come after the loop that completes the outstanding operations, because those
    // operations hold references to their connections. Checked earlier, the counts would include
    // connections that are merely waiting for their last completion.
    EXPECT_EQ(simbus::Globals().ConnectionCount.load(), 0u);
    EXPECT_EQ(simbus::Globals().LiveChannelCount.load(), liveAtStart_);
    EXPECT_EQ(simbus::Globals().ConnectionListHead, nullptr);
    EXPECT_EQ(Link().OutstandingAddrInfo, 0);
    EXPECT_EQ(Link().OutstandingFolderPaths, 0);
    EXPECT_EQ(fake::LiveAllocations(), liveAllocations_) << "memory outlived the test";
    EXPECT_EQ(fake::OpenHandleCount(), 0u) << "a handle was left open";
    // The fake collects misuse of the OS as it happens, for instance a debug line written with a
    // lock held. Turning the list into failures here gives every test on this fixture that check
    // without asking for it.
    for (const std::string& violation : fake::Violations()) ADD_FAILURE() << "fake OS: " << violation;
  }
  // Builds a new file and assigns it over the old one, so a second call replaces the earlier
  // entries instead of adding to them. All entries go into the section SimBus.
  static void Config(std::vector<std::pair<std::wstring, std::wstring>> entries) {
    ProfileFile file;
    for (const auto& [k, v] : entries) file.Set(L"SimBus", k, v);
    Link().Files[kCurrentFile] = file;
  }
  // An empty string writes no registry value at all, so the client meets a missing port and not a
  // port with empty text.
  static void RegistryPorts(const std::wstring& v4, const std::wstring& v6) {
    if (!v4.empty()) Link().SetRegistryText(kKey, SIMBUS_WIDE(SIMBUS_PORT_VALUE_IPV4), v4);
    if (!v6.empty()) Link().SetRegistryText(kKey, SIMBUS_WIDE(SIMBUS_PORT_VALUE_IPV6), v6);
  }
  // The attempts, as pipe opens and name resolutions, in order.
  static std::vector<std::wstring> Attempts() { return Link().CallsStartingWith({L"pipe:", L"resolve:"}); }

  std::uint32_t liveAtStart_ = 0;
  std::int64_t liveAllocations_ = 0;
};

// --- the chain, one row per start of the attempt table ----------------------

struct ChainCase {
  const char* name;
  // Key and value pairs for the configuration file. An empty list still stores a file, one without
  // entries, so the defaults apply.
  std::vector<std::pair<std::wstring, std::wstring>> config;
  std::wstring registryV4, registryV6;
  // The expected log in order. A pipe attempt reads pipe: and the full path, a TCP attempt reads
  // resolve: and then family, host and port, where 23 is the Windows address family of IPv6 and 2
  // that of IPv4.
  std::vector<std::wstring> attempts;
};

// Built from kDefaultPipe, which therefore has to stay above it: namespace-scope objects in one
// source file are initialised in the order they are written.
const std::wstring kP = L"pipe:" + kDefaultPipe;

class ChainTable : public Session, public ::testing::WithParamInterface<ChainCase> {};

// Neither a pipe nor an endpoint is set up, so every attempt fails and the chain runs to its end.
// The log then shows the complete list of attempts for the configuration in the row.
TEST_P(ChainTable, MakesEachAttemptInOrder) {
  const ChainCase& c = GetParam();
  Config(c.config);
  RegistryPorts(c.registryV4, c.registryV6);
  // A value that is neither null nor a real object. With null here, the later check could not tell
  // a slot that was cleared from one that was left alone.
  simbus::ClientConnection* connection = reinterpret_cast<simbus::ClientConnection*>(1);
  EXPECT_EQ(simbus::EstablishConnection(&connection, 0), simbus::kNoAttemptConnected);
  EXPECT_EQ(connection, nullptr);
  EXPECT_EQ(Attempts(), c.attempts);
}

// With no settings the chain is default pipe, IPv6 loopback at 8600, IPv4 loopback at 8500,
// default pipe again. A configured port counts only for the configured attempt: with IPv6, ::1 and
// 700 the first resolution uses 700, but the IPv4 fallback uses the registry's 8500. An address on
// another machine gets a single attempt and no fallback. Without any ports both TCP attempts drop
// out, which leaves the pipe twice.
INSTANTIATE_TEST_SUITE_P(
    Rows, ChainTable,
    ::testing::Values(
        ChainCase{"pipe_local_walks_the_whole_chain", {}, L"8500", L"8600",
                  {kP, L"resolve:23|::1|8600", L"resolve:2|127.0.0.1|8500", kP}},
        ChainCase{"pipe_dot_with_configured_name_ends_on_the_default",
                  {{L"Address", L"."}, {L"Port", L"Other"}}, L"8500", L"8600",
                  {L"pipe:\\\\.\\pipe\\Other", L"resolve:23|::1|8600", L"resolve:2|127.0.0.1|8500", kP}},
        ChainCase{"pipe_on_another_server_only",
                  {{L"Address", L"simbox"}}, L"8500", L"8600",
                  {std::wstring(L"pipe:\\\\simbox\\pipe\\") + SIMBUS_WIDE(SIMBUS_DEFAULT_PIPE_NAME)}},
        ChainCase{"ipv6_loopback_then_ipv4_then_pipe",
                  {{L"Protocol", L"IPv6"}, {L"Address", L"::1"}, {L"Port", L"700"}}, L"8500", L"8600",
                  {L"resolve:23|::1|700", L"resolve:2|127.0.0.1|8500", kP}},
        ChainCase{"ipv6_elsewhere_only",
                  {{L"Protocol", L"IPv6"}, {L"Address", L"fd00::5"}, {L"Port", L"700"}}, L"8500", L"8600",
                  {L"resolve:23|fd00::5|700"}},
        ChainCase{"ipv4_loopback_then_the_default_pipe",
                  {{L"Protocol", L"IPv4"}, {L"Address", L"127.0.0.1"}, {L"Port", L"700"}}, L"8500", L"8600",
                  {L"resolve:2|127.0.0.1|700", kP}},
        ChainCase{"ipv4_elsewhere_only",
                  {{L"Protocol", L"IPv4"}, {L"Address", L"10.0.0.7"}, {L"Port", L"700"}}, L"8500", L"8600",
                  {L"resolve:2|10.0.0.7|700"}},
        ChainCase{"empty_ports_skip_their_attempts", {}, L"", L"", {kP, kP}},
        ChainCase{"ipv6_without_any_port_is_skipped", {{L"Protocol", L"IPv6"}, {L"Address", L"::1"}},
                  L"8500", L"", {L"resolve:2|127.0.0.1|8500", kP}}),
    [](const auto& info) { return std::string(info.param.name); });

// A failed attempt is closed like any connection, and its close takes a
// serial: the connection that follows it is numbered after it.
TEST_F(Session, AFailedAttemptTakesASerialAsEveryCloseDoes) {
  RegistryPorts(L"8500", L"8600");
  // No pipe exists in this test, so the default pipe fails first and the IPv6 loopback attempt is
  // the one that connects.
  Link().Endpoints[L"23|::1|8600"] = {ConnectOutcome::Connects};
  const std::uint32_t before = simbus::Globals().ConnectionSerialCounter.load();
  simbus::ClientConnection* connection = nullptr;
  ASSERT_EQ(simbus::EstablishConnection(&connection, 0), simbus::kConnected);
  ASSERT_EQ(connection->Kind(), simbus::ChannelKind::Socket) << "the pipe attempt was meant to fail";
  // Counted from before: the close of the failed pipe attempt takes the first serial and the
  // connection takes the second, hence before + 2. Closing the connection takes the third, which
  // the last check looks for.
  EXPECT_EQ(connection->ConnectionSerial(), before + 2);
  simbus::CloseConnection(connection);
  EXPECT_EQ(simbus::Globals().ConnectionSerialCounter.load(), before + 3);
}

TEST_F(Session, AFailedWinsockStartEndsTheChain) {
  RegistryPorts(L"8500", L"8600");
  // The pipe attempt comes first and needs no WinSock, so the failure strikes at the first TCP
  // attempt. Only the pipe is in the log afterwards: neither resolution is made, and the second
  // try of the default pipe, which would normally end this chain, is dropped too.
  fake::FailNextWsaStartup(10091);
  simbus::ClientConnection* connection = nullptr;
  EXPECT_EQ(simbus::EstablishConnection(&connection, 0), simbus::kNoAttemptConnected);
  EXPECT_EQ(Attempts(), (std::vector<std::wstring>{kP}));
}

TEST_F(Session, AMissingNumberedSectionTouchesNothing) {
  RegistryPorts(L"8500", L"8600");
  simbus::ClientConnection* connection = reinterpret_cast<simbus::ClientConnection*>(1);
  // No file for section 7 has been set up. That is a different outcome from index 0, where the
  // chain runs on defaults even if no file exists.
  EXPECT_EQ(simbus::EstablishConnection(&connection, 7), simbus::kSectionMissing);
  EXPECT_EQ(connection, nullptr);
  // Asks by prefix and not for an empty log, since looking for the section may itself be logged:
  // the row missing_section below expects Link().Calls to hold something after SimBus_Open was
  // given an unknown index.
  EXPECT_TRUE(Link().CallsStartingWith({L"pipe:", L"resolve:", L"reg:", L"profile:", L"window:"}).empty());
  EXPECT_TRUE(fake::Calls().empty());
}

TEST_F(Session, OnlyTheFirstResolvedAddressIsTried) {
  Config({{L"Protocol", L"IPv4"}, {L"Address", L"sim.example"}, {L"Port", L"700"}});
  // The name resolves to two addresses, the first refusing and the second accepting. A client that
  // walked the list would connect, so the expected failure and the single connect to #0 together
  // prove that it stops after the first.
  Link().Endpoints[L"2|sim.example|700"] = {ConnectOutcome::Refused, ConnectOutcome::Connects};
  simbus::ClientConnection* connection = nullptr;
  EXPECT_EQ(simbus::EstablishConnection(&connection, 0), simbus::kNoAttemptConnected);
  EXPECT_EQ(Link().CallsStartingWith({L"connect:"}), (std::vector<std::wstring>{L"connect:2|sim.example|700#0"}));
  EXPECT_EQ(fake::OpenHandleCount(), 0u) << "the refused socket was not closed";
}

TEST_F(Session, ThePipeIsOpenedForIdentificationOnly) {
  Link().Pipes[kDefaultPipe] = {PipeOutcome::Opens};
  simbus::ClientConnection* connection = nullptr;
  ASSERT_EQ(simbus::EstablishConnection(&connection, 0), simbus::kConnected);
  EXPECT_EQ(Link().LastCreateAccess, simbus::os::kGenericRead | simbus::os::kGenericWrite);
  EXPECT_EQ(Link().LastCreateShare, 0u);
  EXPECT_EQ(Link().LastCreateCreation, simbus::os::kOpenExisting);
  // The identification level takes effect only together with the SQOS flag, so both have to be
  // present. With it the pipe's server can learn who the client is but cannot act in the client's
  // name.
  EXPECT_EQ(Link().LastCreateFlags, simbus::os::kFileFlagOverlapped | simbus::os::kSecuritySqosPresent |
                                        simbus::os::kSecurityIdentification);
  EXPECT_EQ(connection->State(), simbus::ChannelState::Connected);
  // Connecting already starts the first receive, before the caller has done anything with the
  // connection. Other tests depend on this when they complete the oldest ReadFile to feed in a
  // record or to break the link.
  EXPECT_EQ(fake::PendingCount(fake::IoOp::ReadFile), 1u);
  simbus::CloseConnection(connection);
}

struct BusyCase {
  const char* name;
  // Outcomes of successive opens of the default pipe. A single entry also serves repeated opens:
  // wait_times_out lists Busy once and still meets a busy pipe on its second try.
  std::vector<PipeOutcome> opens;
  // Results of successive waits for a free instance, true when one became free in time.
  std::vector<bool> waits;
  bool viaPipe;
  int waitsMade;
};

class BusyTable : public Session, public ::testing::WithParamInterface<BusyCase> {};

TEST_P(BusyTable, WaitsForAFreeInstance) {
  const BusyCase& c = GetParam();
  RegistryPorts(L"8500", L"8600");
  Link().Pipes[kDefaultPipe] = c.opens;
  Link().PipeWaits = c.waits;
  // Gives the chain somewhere to land when the pipe is given up. The open then succeeds in every
  // row, and the kind of the connection tells which way it went.
  Link().Endpoints[L"23|::1|8600"] = {ConnectOutcome::Connects};
  simbus::ClientConnection* connection = nullptr;
  ASSERT_EQ(simbus::EstablishConnection(&connection, 0), simbus::kConnected);
  EXPECT_EQ(connection->Kind(), c.viaPipe ? simbus::ChannelKind::Pipe : simbus::ChannelKind::Socket);
  const auto waits = Link().CallsStartingWith({L"wait:"});
  EXPECT_EQ(static_cast<int>(waits.size()), c.waitsMade);
  // Each wait names the full pipe path and a limit of 5000 milliseconds.
  for (const auto& w : waits) EXPECT_EQ(w, L"wait:" + kDefaultPipe + L"|5000");
  simbus::CloseConnection(connection);
}

// In frees_in_time the opens go busy, busy, open with a successful wait after each busy one, so 2
// waits. In wait_times_out the second wait fails and the pipe is given up, again after 2. In
// other_error_ends_at_once the pipe is gone on the second open, and since only a busy pipe is
// waited for, it stays at 1 wait.
INSTANTIATE_TEST_SUITE_P(
    Rows, BusyTable,
    ::testing::Values(BusyCase{"frees_in_time", {PipeOutcome::Busy, PipeOutcome::Busy, PipeOutcome::Opens},
                               {true, true}, true, 2},
                      BusyCase{"wait_times_out", {PipeOutcome::Busy}, {true, false}, false, 2},
                      BusyCase{"other_error_ends_at_once", {PipeOutcome::Busy, PipeOutcome::Missing}, {true},
                               false, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Session, Ipv4AtTheRegistryPortConnectsAndNagleFollowsTheSetting) {
  for (const bool nagleOff : {false, true}) {
    // Both fakes are reset in each pass, so that the counts and the attempt log below belong to
    // this pass alone and the DisableNagle entry is seen only by the second one.
    fake::Reset();
    fake::ResetLink();
    RegistryPorts(L"8500", L"8600");
    if (nagleOff) Config({{L"DisableNagle", L"1"}});
    Link().Endpoints[L"2|127.0.0.1|8500"] = {ConnectOutcome::Connects};
    simbus::ClientConnection* connection = nullptr;
    ASSERT_EQ(simbus::EstablishConnection(&connection, 0), simbus::kConnected);
    EXPECT_EQ(Attempts(), (std::vector<std::wstring>{kP, L"resolve:23|::1|8600", L"resolve:2|127.0.0.1|8500"}));
    // Without the setting the client makes no setsockopt call whatsoever, instead of making one
    // that asks for the default.
    EXPECT_EQ(fake::CountCalls("setsockopt("), nagleOff ? 1u : 0u);
    EXPECT_EQ(fake::PendingCount(fake::IoOp::WSARecv), 1u);
    simbus::CloseConnection(connection);
    // Hands back the operations the close left outstanding, so that this pass's connection is
    // released before the next pass resets the fakes.
    for (const auto& io : fake::Pending()) fake::Complete(io, simbus::os::kStatusCancelled, 0);
  }
}

// --- SimBus_Open ----------------------------------------------------------------

std::vector<std::uint8_t> ExpectedOpenRecord(const std::string& name) {
  // Builds the expected record independently of the client's own message code. The size comes
  // first, the record id is at offset 8 and the name starts at 16. Zero filling supplies the
  // name's terminator and padding: a name of 255 characters ends at byte 270 and byte 271 remains
  // zero. Callers must keep the name within 255 characters, because nothing here checks it against
  // the fields from 276 on.
  std::vector<std::uint8_t> r(296, 0);
  // Copies the value in the byte order of the machine running the test, which matches the wire
  // only on a little-endian one.
  auto put = [&](std::size_t at, std::uint32_t v) { std::memcpy(&r[at], &v, 4); };
  put(0, 296);
  put(4, 28);
  put(8, 0xF0000001);
  put(12, 1);
  std::memcpy(&r[16], name.data(), name.size());
  put(276, 0x50334400);
  put(280, 4);
  put(284, 2);
  return r;
}

TEST_F(Session, OpenSendsTheOpenRecordByteForByte) {
  Link().Pipes[kDefaultPipe] = {PipeOutcome::Opens};
  // One ordinary name and one of 255 characters, the longest accepted: the failure table below
  // shows 256 being refused.
  for (const std::string& name : {std::string("KVOGauge"), std::string(255, 'n')}) {
    SimBusHandle handle = nullptr;
    ASSERT_EQ(SimBus_Open(&handle, name.c_str(), nullptr, 0, nullptr, 0), kSimBusOk);
    ASSERT_NE(handle, nullptr);
    ASSERT_FALSE(fake::Writes().empty());
    EXPECT_EQ(fake::Writes().back(), ExpectedOpenRecord(name));
    EXPECT_EQ(SimBus_Close(handle), kSimBusOk);
    for (const auto& io : fake::Pending()) fake::Complete(io, simbus::os::kStatusCancelled, 0);
  }
  const auto writes = fake::Writes();
  // Two opens and two closes leave exactly two writes, so a close puts no record of its own on the
  // wire.
  ASSERT_EQ(writes.size(), 2u);
  // Bytes 16 to 24 are the eight letters of the name and its terminator. The explicit length of 9
  // is needed, since a std::string built from the literal alone would stop before the null.
  EXPECT_EQ(std::string(writes.front().begin() + 16, writes.front().begin() + 25), std::string("KVOGauge\0", 9));
}

TEST_F(Session, OpenStoresTheNotificationSettings) {
  Link().Pipes[kDefaultPipe] = {PipeOutcome::Opens};
  SimBusHandle handle = nullptr;
  // An auto-reset event, initially not signalled. It belongs to the test, which has to close it
  // itself, or TearDown would count an open handle.
  const simbus::os::OsHandle event = simbus::os::CreateEventW(false, false);
  auto* window = reinterpret_cast<void*>(std::uintptr_t{0x777});
  ASSERT_EQ(SimBus_Open(&handle, "KVOGauge", window, 0x8001, reinterpret_cast<void*>(event), 0), kSimBusOk);
  // The handle given to the application is the connection pointer itself, so a test can cast it
  // back and look inside.
  auto* connection = static_cast<simbus::ClientConnection*>(handle);
  EXPECT_EQ(connection->DefaultDispatch(), nullptr);
  // A record that arrives is announced to that window with that message,
  // and on that event.
  EXPECT_EQ(fake::CountCalls("PostMessageW("), 0u);
  auto read = fake::Oldest(fake::IoOp::ReadFile);
  ASSERT_TRUE(read);
  // The smallest record used in these tests: 16 bytes long with its size in the first field and
  // the id 4 at offset 8. Setting single bytes is enough because the fields are little-endian and
  // the values small.
  std::vector<std::uint8_t> record(16, 0);
  record[0] = 16;
  record[8] = 4;
  fake::CompleteRead(*read, 0, record);
  // The log shows decimal numbers: 0x777 is 1911 and 0x8001 is 32769. The second count makes sure
  // that no other message was posted beside this one.
  EXPECT_EQ(fake::CountCalls("PostMessageW(1911,32769,0,0)"), 1u);
  EXPECT_EQ(fake::CountCalls("PostMessageW("), 1u);
  EXPECT_EQ(fake::SignalCount(event), 1u);
  EXPECT_EQ(SimBus_Close(handle), kSimBusOk);
  simbus::os::CloseHandle(event);
}

// A system without window messages (Linux): a window can never be told of
// a record, so an open that names one is refused before anything is
// tried; the event alone still opens.
TEST_F(Session, WithoutWindowMessagesAWindowIsRefusedAndTheEventOpens) {
  // Set after SetUp has reset the link, so it holds for this test only.
  Link().WindowMessages = false;
  Link().Pipes[kDefaultPipe] = {PipeOutcome::Opens};
  const simbus::os::OsHandle event = simbus::os::CreateEventW(false, false);
  auto* window = reinterpret_cast<void*>(std::uintptr_t{0x777});
  const SimBusHandle before = reinterpret_cast<SimBusHandle>(1);
  SimBusHandle handle = before;
  EXPECT_EQ(SimBus_Open(&handle, "KVOGauge", window, 0x8001, reinterpret_cast<void*>(event), 0), kSimBusInvalidArg);
  EXPECT_EQ(handle, before) << "an argument refused leaves the slot as it was";
  EXPECT_TRUE(Link().Calls.empty()) << "nothing is tried for an open that cannot notify";
  EXPECT_TRUE(fake::Writes().empty());

  // The second half repeats the open with the same event and without the window. That it succeeds
  // shows the refusal above was caused by the window and not by the event or the pipe.
  handle = nullptr;
  ASSERT_EQ(SimBus_Open(&handle, "KVOGauge", nullptr, 0, reinterpret_cast<void*>(event), 0), kSimBusOk);
  EXPECT_EQ(SimBus_Close(handle), kSimBusOk);
  simbus::os::CloseHandle(event);
}

// Where, on the way to the Open record, the link breaks.
enum class Break {
  Never,
  FirstReadFailsAtOnce,  // the first receive fails as it is started
  WhileRegistering,      // a receive completes failing while the window is spoken to
  WhileReserving,        // ... while the Open record's space is reserved, before its flush
  OpenWriteFailsAtOnce,  // the Open record's write fails as it is started
};

struct OpenFailureCase {
  const char* name;
  // Pass a null pointer for the handle slot or for the name in place of a real one.
  bool nullSlot, nullName;
  // The name is this many letters a, which is enough to test the limit because only the length
  // matters.
  std::size_t nameLength;
  std::uint32_t index;
  bool pipeOpens;
  SimBusResult result;
  // Whether the link's call log may hold anything afterwards. It is false where an argument must
  // be refused before any work is done.
  bool anythingTouched;
  // Has a default so that rows in which the link stays whole can leave it off.
  Break breaks = Break::Never;
};

constexpr std::uint32_t kErrorNetnameDeleted = 64;
constexpr std::uint32_t kErrorNoData = 232;  // the pipe is being closed

#if KVO_HEAP_ALLOC_HOOK
// The one step of SimBus_Open between the Open record's reservation and its
// flush that reaches the OS is the heap, where the fake has no hook: the
// link wraps the fake's HeapAlloc (see CMakeLists.txt), and this runs `hook`
// once, on the allocating thread, at the next allocation of `bytes`.
std::atomic<bool> g_allocationHookArmed{false};
// This size and the hook below are plain variables. They are written before the flag is set with
// release order and read after it was seen with acquire order, and that pairing lets another
// thread use them.
std::size_t g_allocationHookBytes = 0;
std::function<void()> g_allocationHook;

// Arms the hook for one allocation. The flag must be stored last: a thread that sees it set goes
// on to read the size and the function.
void AtNextAllocationOf(std::size_t bytes, std::function<void()> hook) {
  g_allocationHookBytes = bytes;
  g_allocationHook = std::move(hook);
  g_allocationHookArmed.store(true, std::memory_order_release);
}

// The name below is the mangled one, and its final m stands for unsigned long. Where size_t is
// another type the symbol would differ and the wrapper would not be the function called, so the
// build stops here instead.
static_assert(std::is_same_v<std::size_t, unsigned long>, "the wrapped name is HeapAlloc(unsigned long)");
extern "C" void* __real__ZN6simbus2os9HeapAllocEm(std::size_t bytes);
// With the linker's wrap option, calls to HeapAlloc arrive here and the __real_ name leads to the
// fake's own function. The hook runs before the memory is obtained, so whatever it does happens
// ahead of the allocation.
extern "C" void* __wrap__ZN6simbus2os9HeapAllocEm(std::size_t bytes) {
  // The load and the size test come first, so allocations of other sizes leave the flag set. The
  // exchange then lets only one thread through and disarms before the hook runs, so an allocation
  // of the same size made inside the hook does not call it again.
  if (g_allocationHookArmed.load(std::memory_order_acquire) && bytes == g_allocationHookBytes &&
      g_allocationHookArmed.exchange(false))
    std::exchange(g_allocationHook, nullptr)();
  return __real__ZN6simbus2os9HeapAllocEm(bytes);
}
#endif

class OpenFailures : public Session, public ::testing::WithParamInterface<OpenFailureCase> {};

// One body for every way an open can fail. It sets up the break, opens with a window and an event,
// and then demands that the slot is right, that neither notification was used, that no handle
// remains and that nothing was sent.
TEST_P(OpenFailures, LeaveTheSlotNullAndNothingOpen) {
  const OpenFailureCase& c = GetParam();
  if (c.pipeOpens) Link().Pipes[kDefaultPipe] = {PipeOutcome::Opens};
  // Fails the receive that connecting started. The completion comes on a new thread because the
  // caller is a hook running in the middle of SimBus_Open, as a real completion would also arrive
  // beside the opening thread.
  const auto breakTheLink = [] {
    auto read = fake::Oldest(fake::IoOp::ReadFile);
    ASSERT_TRUE(read);
    fake::CompleteOnNewThread(*read, simbus::os::kStatusPipeBroken, 0);
  };
  bool broken = false;
  switch (c.breaks) {
    case Break::Never:
      break;
    case Break::FirstReadFailsAtOnce:
      fake::ScriptNextIo(fake::IoOp::ReadFile, kErrorNetnameDeleted);
      break;
    case Break::OpenWriteFailsAtOnce:
      fake::ScriptNextIo(fake::IoOp::WriteFile, kErrorNoData);
      break;
    case Break::WhileRegistering:
      // Makes the host window appear to belong to the client's own process, so that SimBus_Open
      // speaks to it and the procedure set next gets called.
      Link().HostWindowProcess = Link().ProcessId;
      Link().HostWindowProcedure = [&](std::uint32_t, std::uintptr_t, std::intptr_t) -> std::intptr_t {
        // The window may receive more than one message during an open. Only the first breaks the
        // link, as there is just one receive to fail.
        if (!broken) breakTheLink();
        broken = true;
        return 0;
      };
      break;
    case Break::WhileReserving:
#if KVO_HEAP_ALLOC_HOOK
      // The batch's first block: after the reservation found the link
      // sound, before the flush hands the record to the channel.
      AtNextAllocationOf(simbus::kBlockHeaderSize + simbus::kSendBatchInitial, [&] {
        breakTheLink();
        broken = true;
      });
#else
      GTEST_SKIP() << "this build has no hook at the heap";
#endif
      break;
  }
  const std::string name(c.nameLength, 'a');
  const SimBusHandle before = reinterpret_cast<SimBusHandle>(1);
  SimBusHandle handle = before;
  // The application's window and event: a failed open must tell neither.
  const simbus::os::OsHandle event = simbus::os::CreateEventW(false, false);
  auto* window = reinterpret_cast<void*>(std::uintptr_t{0x777});
  // The window and event are passed in every row, also in those expected to fail before they could
  // matter, so the notification checks below mean something throughout.
  EXPECT_EQ(SimBus_Open(c.nullSlot ? nullptr : &handle, c.nullName ? nullptr : name.c_str(), window, 0x8001,
                        reinterpret_cast<void*>(event), c.index),
            c.result);
  if (!c.nullSlot) {
    // An argument refused leaves the slot as it was; every other failure nulls it.
    EXPECT_EQ(handle, c.nullName ? before : nullptr);
    // A handle answered by mistake is closed, so that later tests start clean.
    if (handle != nullptr && handle != before) SimBus_Close(handle);
  }
  // Guards against a row passing for the wrong reason: if the hook never ran, the link was never
  // broken at the intended point and the result proves nothing about it.
  if (c.breaks == Break::WhileRegistering || c.breaks == Break::WhileReserving) {
    EXPECT_TRUE(broken) << "the link never broke";
  }
  // Completed before the notifications are counted, so that a cancellation arriving after the
  // failed open is covered by the same demand for silence.
  for (const auto& io : fake::Pending()) fake::Complete(io, simbus::os::kStatusCancelled, 0);
  EXPECT_EQ(fake::CountCalls("PostMessageW("), 0u) << "a failed open posted a message";
  EXPECT_EQ(fake::SignalCount(event), 0u) << "a failed open signalled the event";
  // Closed after its signal count has been read and before the handles are counted, since the
  // event would otherwise show up as one left open.
  simbus::os::CloseHandle(event);
  EXPECT_EQ(fake::OpenHandleCount(), 0u);
  EXPECT_TRUE(fake::Writes().empty()) << "an Open record went out";
  EXPECT_EQ(!Link().Calls.empty(), c.anythingTouched);
}

// A broken link is answered with the NT status itself, only converted to the result type. It is
// not translated into one of the kSimBus codes.
const SimBusResult kPipeBroken = static_cast<SimBusResult>(simbus::os::kStatusPipeBroken);

// The rows also fix when things are checked. Null arguments are refused with nothing touched,
// while the unknown section and the name of 256 characters are found after the link's log has an
// entry. The result depends on the moment of the break: a failure already recorded when the
// record's space is reserved is answered with its status, but one at the flush becomes
// kSimBusFail.
INSTANTIATE_TEST_SUITE_P(
    Rows, OpenFailures,
    ::testing::Values(
        OpenFailureCase{"null_slot", true, false, 8, 0, true, kSimBusInvalidArg, false},
        OpenFailureCase{"null_name", false, true, 0, 0, true, kSimBusInvalidArg, false},
        OpenFailureCase{"missing_section", false, false, 8, 9, true, kSimBusInvalidArg, true},
        OpenFailureCase{"name_of_256", false, false, 256, 0, true, kSimBusNameTooLong, true},
        OpenFailureCase{"no_simulator", false, false, 8, 0, false, kSimBusFail, true},
        OpenFailureCase{"first_read_fails_at_once", false, false, 8, 0, true,
                        simbus::StatusFromWin32Error(kErrorNetnameDeleted), true, Break::FirstReadFailsAtOnce},
        OpenFailureCase{"link_broken_before_the_open_record", false, false, 8, 0, true, kPipeBroken, true,
                        Break::WhileRegistering},
        // The reservation found the link sound; the flush that sent nothing
        // answers E_FAIL, whatever status the link recorded meanwhile.
        OpenFailureCase{"link_broken_between_reservation_and_flush", false, false, 8, 0, true, kSimBusFail,
                        true, Break::WhileReserving},
        OpenFailureCase{"open_record_write_fails_at_once", false, false, 8, 0, true, kSimBusFail, true,
                        Break::OpenWriteFailsAtOnce}),
    [](const auto& info) { return std::string(info.param.name); });

// A record that arrives while the open is under way, after the settings are
// stored, is announced once, when the open has succeeded.
TEST_F(Session, ARecordArrivingDuringTheOpenIsAnnouncedOnce) {
#if !KVO_HEAP_ALLOC_HOOK
  GTEST_SKIP() << "needs the allocation hook of the native 64-bit build";
#else
  Link().Pipes[kDefaultPipe] = {PipeOutcome::Opens};
  const simbus::os::OsHandle event = simbus::os::CreateEventW(false, false);
  auto* window = reinterpret_cast<void*>(std::uintptr_t{0x777});
  bool arrived = false;
  // Picks the allocation of the send batch's first block, a moment when the window and event are
  // already stored but the open has not yet succeeded. The record is delivered on the opening
  // thread itself.
  AtNextAllocationOf(simbus::kBlockHeaderSize + simbus::kSendBatchInitial, [&] {
    auto read = fake::Oldest(fake::IoOp::ReadFile);
    ASSERT_TRUE(read);
    std::vector<std::uint8_t> record(16, 0);
    record[0] = 16;
    record[8] = 4;
    fake::CompleteRead(*read, 0, record);
    arrived = true;
  });
  SimBusHandle handle = nullptr;
  ASSERT_EQ(SimBus_Open(&handle, "KVOGauge", window, 0x8001, reinterpret_cast<void*>(event), 0), kSimBusOk);
  EXPECT_TRUE(arrived);
  // One message and one signal in total: announcing the record on arrival and again at the end of
  // the open would give two.
  EXPECT_EQ(fake::CountCalls("PostMessageW("), 1u);
  EXPECT_EQ(fake::SignalCount(event), 1u);
  EXPECT_EQ(SimBus_Close(handle), kSimBusOk);
  simbus::os::CloseHandle(event);
#endif
}

TEST_F(Session, OperationsOnABrokenLinkAnswerItsStatus) {
  Link().Pipes[kDefaultPipe] = {PipeOutcome::Opens};
  simbus::ClientConnection* connection = nullptr;
  ASSERT_EQ(simbus::EstablishConnection(&connection, 0), simbus::kConnected);
  auto read = fake::Oldest(fake::IoOp::ReadFile);
  ASSERT_TRUE(read);
  // No request is in progress when the link fails, so the connection has to remember the status
  // for the next call.
  fake::Complete(*read, simbus::os::kStatusPipeBroken, 0);
  EXPECT_TRUE(connection->IsBroken());
  EXPECT_EQ(SimBus_MapClientEventToSimEvent(connection, 0, "AXIS_THROTTLE_SET"),
            static_cast<SimBusResult>(simbus::os::kStatusPipeBroken));
  // Breaking the link does not release the connection. The application still has to close it, and
  // that close succeeds.
  EXPECT_EQ(SimBus_Close(connection), kSimBusOk);
}

// --- every allocation failing in turn ----------------------------------------------

// The state every run of a sweep must come back to: nothing of the client
// left but what was there before it.
struct Baseline {
  // Read when the object is constructed, so a Baseline has to be declared before the first open it
  // is meant to judge.
  std::int64_t allocations = fake::LiveAllocations();
  // Cancels what is outstanding before it compares, for the same reason as TearDown. It can be
  // called after every run of a sweep, whereas TearDown looks only once at the end.
  void Check() const {
    for (const auto& io : fake::Pending()) fake::Complete(io, simbus::os::kStatusCancelled, 0);
    EXPECT_EQ(fake::LiveAllocations(), allocations) << "memory outlived the run";
    EXPECT_EQ(fake::OpenHandleCount(), 0u) << "a handle outlived the run";
    EXPECT_EQ(simbus::Globals().ConnectionCount.load(), 0u);
    EXPECT_EQ(simbus::Globals().ConnectionListHead, nullptr);
  }
};

struct OpenSweepCase {
  const char* name;
  // A plain function pointer, so the lambdas in the rows must not capture anything.
  void (*script)();
};

class OpenSweep : public Session, public ::testing::WithParamInterface<OpenSweepCase> {};

// Whichever allocation fails, the open answers a failure with a null handle
// and no Open record sent, or opens with the Open record sent; a fallback
// attempt may stand in for one that failed.
TEST_P(OpenSweep, EachFailedAllocationEndsCleanly) {
  GetParam().script();
  const Baseline baseline;
  SimBusHandle handle = nullptr;
  SimBusResult result = kSimBusOk;
  bool failedOnce = false;
  // The sweep repeats the open with a different allocation failing each time and hands the check
  // the run's number and whether a failure was actually injected. The run without one must
  // succeed.
  const int runs = fake::SweepAllocationFailures(
      [&] {
        // Put back before every run, because the previous run left either null or a closed handle
        // in the variable and a failed open must be seen to clear it.
        handle = reinterpret_cast<SimBusHandle>(1);
        result = SimBus_Open(&handle, "KVOGauge", nullptr, 0, nullptr, 0);
      },
      [&](int k, bool fired) {
        SCOPED_TRACE(k);
        if (!fired) {
          EXPECT_EQ(result, kSimBusOk);
        }
        // Decided by the result and not by whether an allocation failed, since a later attempt of
        // the chain may have connected in spite of it.
        if (result == kSimBusOk) {
          ASSERT_NE(handle, nullptr);
          // Compares the whole write log, which works only because ClearLogs empties it at the end
          // of each run.
          EXPECT_EQ(fake::Writes(), std::vector<std::vector<std::uint8_t>>{ExpectedOpenRecord("KVOGauge")});
          EXPECT_EQ(SimBus_Close(handle), kSimBusOk);
        } else {
          failedOnce = true;
          EXPECT_EQ(result, kSimBusFail);
          EXPECT_EQ(handle, nullptr);
          EXPECT_TRUE(fake::Writes().empty()) << "a failed open sent its Open record";
        }
        baseline.Check();
        fake::ClearLogs();
      });
  // At least one run with a failure and the final one without are needed. A single run would mean
  // that no allocation was ever made to fail.
  EXPECT_GT(runs, 1) << "the open allocated nothing";
  EXPECT_TRUE(failedOnce) << "no failed allocation made the open fail";
}

INSTANTIATE_TEST_SUITE_P(
    Rows, OpenSweep,
    ::testing::Values(
        OpenSweepCase{"pipe", [] { Link().Pipes[kDefaultPipe] = {PipeOutcome::Opens}; }},
        OpenSweepCase{"ipv4_after_the_pipe",
                      [] {
                        // Only the IPv4 port is registered. The pipe is missing, IPv6 is skipped
                        // for want of a port, and IPv4 at 8500 connects, so this row also covers
                        // allocations made by attempts that fail.
                        Link().SetRegistryText(kKey, SIMBUS_WIDE(SIMBUS_PORT_VALUE_IPV4), L"8500");
                        Link().Endpoints[L"2|127.0.0.1|8500"] = {ConnectOutcome::Connects};
                      }}),
    [](const auto& info) { return std::string(info.param.name); });

struct RequestCase {
  const char* name;
  SimBusResult (*request)(SimBusHandle);
  // Total size of the request's record and the id expected at its offset 8.
  std::uint32_t size, recordId;
};

class RequestSweep : public Session, public ::testing::WithParamInterface<RequestCase> {};

// While the Open record is still being written, so that the request needs a
// block of its own: a request either fails with nothing sent, or is written
// whole after the Open record; the link stays usable either way.
TEST_P(RequestSweep, EachFailedAllocationEndsCleanly) {
  const RequestCase& c = GetParam();
  Link().Pipes[kDefaultPipe] = {PipeOutcome::Opens};
  const Baseline baseline;
  SimBusHandle handle = nullptr;
  // Leaves the Open record's write outstanding on purpose and clears the logs. It is called again
  // after each run with an injected failure, since the check closes the connection.
  const auto open = [&] {
    ASSERT_EQ(SimBus_Open(&handle, "KVOGauge", nullptr, 0, nullptr, 0), kSimBusOk);
    fake::ClearLogs();
  };
  open();
  SimBusResult result = kSimBusOk;
  const int runs = fake::SweepAllocationFailures([&] { result = c.request(handle); },
                                                 [&](int k, bool fired) {
                                                   SCOPED_TRACE(k);
                                                   EXPECT_EQ(result, fired ? kSimBusFail : kSimBusOk);
                                                   std::vector<std::vector<std::uint8_t>> written;
                                                   // Completing one write can start the next one, so
                                                   // the loop keeps asking for the oldest until none is
                                                   // left. The bytes are copied before the completion,
                                                   // after which the operation is over.
                                                   while (auto write = fake::Oldest(fake::IoOp::WriteFile)) {
                                                     written.push_back(write->Written);
                                                     fake::Complete(*write, 0, write->Length);
                                                   }
                                                   // With a failed allocation only the Open record goes
                                                   // out. Otherwise the request follows it as a second
                                                   // write, which shows that the two were neither
                                                   // merged nor reordered.
                                                   ASSERT_EQ(written.size(), fired ? 1u : 2u);
                                                   EXPECT_EQ(written[0], ExpectedOpenRecord("KVOGauge"));
                                                   if (!fired) {
                                                     ASSERT_EQ(written[1].size(), c.size);
                                                     std::uint32_t id;
                                                     std::memcpy(&id, written[1].data() + 8, 4);
                                                     EXPECT_EQ(id, c.recordId);
                                                   }
                                                   // Still usable: the next request goes out.
                                                   EXPECT_EQ(c.request(handle), kSimBusOk);
                                                   // All earlier writes have been completed, so the one
                                                   // pending write can only be that of the request just
                                                   // made.
                                                   EXPECT_EQ(fake::PendingCount(fake::IoOp::WriteFile), 1u);
                                                   EXPECT_EQ(SimBus_Close(handle), kSimBusOk);
                                                   baseline.Check();
                                                   // A run without an injected failure is the last of
                                                   // the sweep. Opening again after it would leave a
                                                   // connection that nobody closes.
                                                   if (fired) open();
                                                 });
  EXPECT_GT(runs, 1) << "the request allocated nothing";
}

// The sizes fit a 16-byte head followed by the arguments: 24 is 16 plus two numbers of 4 bytes, 28
// is 16 plus three, and 276 is 16 plus one number and a name field of 256.
INSTANTIATE_TEST_SUITE_P(
    Rows, RequestSweep,
    ::testing::Values(RequestCase{"map_client_event",
                                  [](SimBusHandle h) { return SimBus_MapClientEventToSimEvent(h, 1, "AXIS_THROTTLE_SET"); },
                                  276, 0xF0000004},
                      RequestCase{"add_to_group",
                                  [](SimBusHandle h) { return SimBus_AddClientEventToNotificationGroup(h, 0, 1, 1); },
                                  28, 0xF0000007},
                      RequestCase{"set_group_priority",
                                  [](SimBusHandle h) { return SimBus_SetNotificationGroupPriority(h, 0, 10000000); },
                                  24, 0xF0000009}),
    [](const auto& info) { return std::string(info.param.name); });

// A close never leaves anything behind, whichever allocation fails in it,
// with a record still queued and the Open record still being written.
TEST_F(Session, EachFailedAllocationOfACloseEndsCleanly) {
  Link().Pipes[kDefaultPipe] = {PipeOutcome::Opens};
  const Baseline baseline;
  SimBusHandle handle = nullptr;
  const auto open = [&] {
    ASSERT_EQ(SimBus_Open(&handle, "KVOGauge", nullptr, 0, nullptr, 0), kSimBusOk);
    auto read = fake::Oldest(fake::IoOp::ReadFile);
    ASSERT_TRUE(read);
    std::vector<std::uint8_t> record(16, 0);
    record[0] = 16;
    record[8] = 4;
    // Leaves the record in the connection's queue, as nothing dispatches it. The close then has a
    // received block to free besides the unfinished write.
    fake::CompleteRead(*read, 0, record);
  };
  open();
  SimBusResult result = kSimBusFail;
  fake::SweepAllocationFailures([&] { result = SimBus_Close(handle); },
                                [&](int k, bool fired) {
                                  SCOPED_TRACE(k);
                                  // Expected whether or not an allocation failed: a close has to
                                  // succeed even without memory. The number of runs is not
                                  // checked, so a close that allocates nothing passes as well.
                                  EXPECT_EQ(result, kSimBusOk);
                                  baseline.Check();
                                  if (fired) open();
                                });
}

// Has to be global because the callback is a plain function. It keeps its value between tests, so
// a test sets it to zero before use.
int g_delivered = 0;
void KVO_CALL CountDelivery(void*, std::uint32_t, void*) { ++g_delivered; }

// --- SimBus_Close -----------------------------------------------------------------

// --- debug lines ------------------------------------------------------------------

// A line formatted with a lock held is written once the thread has let go
// of its last lock, before any later line; the fake OS reports a line
// written with a lock held as a violation.
TEST_F(Session, ALineFormattedUnderALockIsWrittenOnceTheLastLockIsReleased) {
  // Picks out the lines written by this test, so that other output in the log does not disturb the
  // counts.
  const auto ours = [] {
    std::vector<std::string> lines;
    for (const std::string& line : fake::DebugLines())
      if (line.find("test line") != std::string::npos) lines.push_back(line);
    return lines;
  };
  {
    simbus::ClientLockGuard client;
    simbus::Diagnose("test line %d", 1);
    {
      // The same thread takes the lock a second time, so ClientLock has to be recursive. Releasing
      // this inner guard must not write anything yet, because the outer one still holds the lock.
      simbus::ClientLockGuard again;  // nested, as a close inside a flush takes its locks
      simbus::Diagnose("test line %d", 2);
    }
    EXPECT_TRUE(ours().empty()) << "written while ClientLock was still held";
  }
  const std::string tag = simbus::kDiagnosticTag;
  // Both lines appear after the outer guard is gone and in the order they were formatted. The
  // third line below is made with no lock held and is written at once.
  EXPECT_EQ(ours(), (std::vector<std::string>{tag + "test line 1", tag + "test line 2"}));
  simbus::Diagnose("test line %d", 3);
  EXPECT_EQ(ours().size(), 3u);
  EXPECT_EQ(ours().back(), tag + "test line 3");
}

// The link that breaks as the Open record's write starts (inside the flush,
// under ClientLock) says so in a line.
TEST_F(Session, ALinkBrokenInsideAFlushIsStillReported) {
  Link().Pipes[kDefaultPipe] = {PipeOutcome::Opens};
  // The failure is raised while the write is being started, so the line about it is formatted with
  // the lock held and depends on the delayed writing tested above.
  fake::ScriptNextIo(fake::IoOp::WriteFile, kErrorNoData);
  SimBusHandle handle = nullptr;
  EXPECT_EQ(SimBus_Open(&handle, "KVOGauge", nullptr, 0, nullptr, 0), kSimBusFail);
  bool reported = false;
  for (const std::string& line : fake::DebugLines()) reported |= line.find("link closed") != std::string::npos;
  EXPECT_TRUE(reported);
}

TEST_F(Session, CloseOfANullHandleFailsAtOnce) {
  EXPECT_EQ(SimBus_Close(nullptr), kSimBusFail);
  // The null handle is refused before the pauses that a real close makes.
  EXPECT_EQ(fake::SleptMilliseconds(), 0u);
}

TEST_F(Session, ClosingOneOfTwoKeepsTheOtherAndWinsock) {
  // Only the IPv4 port is registered and no pipe exists, so both opens end in TCP connections and
  // need WinSock.
  RegistryPorts(L"8500", L"");
  Link().Endpoints[L"2|127.0.0.1|8500"] = {ConnectOutcome::Connects, ConnectOutcome::Connects};
  SimBusHandle first = nullptr, second = nullptr;
  ASSERT_EQ(SimBus_Open(&first, "one", nullptr, 0, nullptr, 0), kSimBusOk);
  ASSERT_EQ(SimBus_Open(&second, "two", nullptr, 0, nullptr, 0), kSimBusOk);
  ASSERT_NE(simbus::Globals().WinsockStarted, 0);
  const auto cleanupsBefore = fake::CountCalls("WSACleanup");

  EXPECT_EQ(SimBus_Close(first), kSimBusOk);
  // The receive and write of the first connection have not been completed here, so it is the close
  // itself that takes a connection off the list and not its final release.
  EXPECT_EQ(simbus::Globals().ConnectionListHead, second);
  EXPECT_EQ(simbus::Globals().ConnectionListTail, second);
  EXPECT_EQ(fake::CountCalls("WSACleanup"), cleanupsBefore);
  EXPECT_NE(simbus::Globals().WinsockStarted, 0);
  EXPECT_EQ(SimBus_SetNotificationGroupPriority(second, 0, 10000000), kSimBusOk);

  // The system cancels what is outstanding as the socket closes; the
  // connection is gone before the second pause ends.
  fake::OnSleep([](std::uint32_t) {
    for (const auto& io : fake::Pending()) fake::Complete(io, simbus::os::kStatusCancelled, 0);
  });
  const auto slept = fake::SleptMilliseconds();
  EXPECT_EQ(SimBus_Close(second), kSimBusOk);
  fake::OnSleep(nullptr);
  // The pauses of a last close add up to 350 milliseconds. At least is used because waiting for
  // remaining channels may add to it.
  EXPECT_GE(fake::SleptMilliseconds() - slept, 350u);
  EXPECT_EQ(fake::CountCalls("WSACleanup"), cleanupsBefore + 1);
  EXPECT_EQ(simbus::Globals().WinsockStarted, 0);
  EXPECT_EQ(simbus::Globals().ConnectionListHead, nullptr);
}

// The last close waits for channels still alive before it stops WinSock; an
// open on another thread may connect over TCP meanwhile, finding WinSock
// started. The close must not stop it under that connection. Played on one
// thread: the open runs inside the close's wait.
TEST_F(Session, AnOpenDuringTheLastCloseKeepsWinsockForItsConnection) {
  RegistryPorts(L"8500", L"");
  Link().Endpoints[L"2|127.0.0.1|8500"] = {ConnectOutcome::Connects, ConnectOutcome::Connects};
  SimBusHandle first = nullptr, second = nullptr;
  ASSERT_EQ(SimBus_Open(&first, "one", nullptr, 0, nullptr, 0), kSimBusOk);
  // Read after the first open, so the start made by that open is not part of the difference. While
  // the second connection is open, starts and cleanups since this point must be equal, and the
  // last close then makes one cleanup more.
  const auto starts = fake::CountCalls("WSAStartup");
  const auto cleanups = fake::CountCalls("WSACleanup");
  // A channel of an earlier connection whose last operation has not come back.
  simbus::Globals().LiveChannelCount.fetch_add(1);
  bool waiting = false;
  int sleepsWithoutConnections = 0;
  // Plays the system: it cancels only operations whose handle is already closed. Completing all of
  // them would also break the second connection, which opens inside this same hook.
  fake::OnSleep([&](std::uint32_t) {
    for (const auto& io : fake::Pending())
      if (!fake::IsOpen(io.Handle)) fake::Complete(io, simbus::os::kStatusCancelled, 0);
    // The last connection goes in the pause after the close; the next sleep
    // is the close waiting for channels, past its look at the connections.
    if (!waiting && simbus::Globals().ConnectionCount.load() == 0 && ++sleepsWithoutConnections == 2) {
      // Set before the open, because the open closes its own failed pipe attempt and may sleep
      // while doing so, which enters this hook again.
      waiting = true;
      EXPECT_EQ(SimBus_Open(&second, "two", nullptr, 0, nullptr, 0), kSimBusOk);
      // Takes back the extra channel counted above, so that the close outside can finish its wait.
      simbus::Globals().LiveChannelCount.fetch_sub(1);
    }
  });
  EXPECT_EQ(SimBus_Close(first), kSimBusOk);
  fake::OnSleep(nullptr);
  ASSERT_TRUE(waiting);
  ASSERT_NE(second, nullptr);
  // The open's failed pipe attempt may stop WinSock (no connection is left
  // then) and its TCP attempt start it again; after that nothing stops it.
  EXPECT_EQ(fake::CountCalls("WSAStartup") - starts, fake::CountCalls("WSACleanup") - cleanups)
      << "WinSock stopped under an open connection";
  std::string lastWinsockCall;
  // Searching backwards from position 0 matches only at the start, so this is a prefix test. The
  // loop ends with the last WinSock call in the log, which has to be a start.
  for (const std::string& call : fake::Calls())
    if (call.rfind("WSA", 0) == 0) lastWinsockCall = call;
  EXPECT_EQ(lastWinsockCall.rfind("WSAStartup", 0), 0u) << lastWinsockCall;
  EXPECT_NE(simbus::Globals().WinsockStarted, 0);
  EXPECT_EQ(SimBus_SetNotificationGroupPriority(second, 0, 10000000), kSimBusOk);

  fake::OnSleep([](std::uint32_t) {
    for (const auto& io : fake::Pending()) fake::Complete(io, simbus::os::kStatusCancelled, 0);
  });
  EXPECT_EQ(SimBus_Close(second), kSimBusOk);
  fake::OnSleep(nullptr);
  EXPECT_EQ(fake::CountCalls("WSAStartup") - starts + 1, fake::CountCalls("WSACleanup") - cleanups)
      << "the last close stops it";
  EXPECT_EQ(simbus::Globals().WinsockStarted, 0);
}

// An open on another thread has started WinSock for its TCP attempt and not
// yet made the attempt's connection when the module's last connection
// closes: nothing counts it but the attempt itself, and the close must leave
// WinSock running for it.
TEST_F(Session, TheLastCloseLeavesWinsockToAnAttemptNotYetConnected) {
#if !KVO_HEAP_ALLOC_HOOK
  GTEST_SKIP() << "needs the allocation hook of the native 64-bit build";
#else
  // With IPv4 configured the TCP attempt is the first of the chain. If a pipe were tried first,
  // its connection would be the next allocation of that size and the hook would stop the open
  // before WinSock was involved.
  Config({{L"Protocol", L"IPv4"}, {L"Address", L"127.0.0.1"}, {L"Port", L"8500"}});
  Link().Endpoints[L"2|127.0.0.1|8500"] = {ConnectOutcome::Connects, ConnectOutcome::Connects};
  SimBusHandle first = nullptr, second = nullptr;
  ASSERT_EQ(SimBus_Open(&first, "one", nullptr, 0, nullptr, 0), kSimBusOk);
  fake::OnSleep([](std::uint32_t) {
    for (const auto& io : fake::Pending())
      if (!fake::IsOpen(io.Handle)) fake::Complete(io, simbus::os::kStatusCancelled, 0);
  });

  std::mutex mutex;
  std::condition_variable changed;
  bool inTheGap = false, closed = false;
  // Waits for a flag set by the other thread. Testing the flag under the mutex covers a
  // notification sent before the wait began, and the limit of 30 seconds turns a deadlock into a
  // failed test.
  const auto waitFor = [&](bool& flag) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30), [&] { return flag; });
  };
  const auto set = [&](bool& flag) {
    {
      std::lock_guard lock(mutex);
      flag = true;
    }
    changed.notify_all();
  };
  // The attempt's connection is the next thing the open allocates after it
  // has started WinSock: the open waits there for the close.
  std::size_t startsAtTheGap = 0;
  // Armed only after the first open, whose own connection has the same size. It runs on the opener
  // thread and holds that thread until the close has returned.
  AtNextAllocationOf(sizeof(simbus::ClientConnection), [&] {
    startsAtTheGap = fake::CountCalls("WSAStartup");
    set(inTheGap);
    EXPECT_TRUE(waitFor(closed)) << "the close never finished";
  });
  SimBusResult opened = kSimBusFail;
  std::thread opener([&] { opened = SimBus_Open(&second, "two", nullptr, 0, nullptr, 0); });
  ASSERT_TRUE(waitFor(inTheGap)) << "the open never reached its TCP attempt";
  const auto cleanupsBefore = fake::CountCalls("WSACleanup");
  EXPECT_EQ(SimBus_Close(first), kSimBusOk);
  EXPECT_EQ(fake::CountCalls("WSACleanup"), cleanupsBefore) << "WinSock stopped under the attempt";
  set(closed);
  opener.join();
  fake::OnSleep(nullptr);
  ASSERT_EQ(opened, kSimBusOk);
  // The count has not moved since the gap, so the attempt connected on the start it had already
  // made and did not need a new one.
  EXPECT_EQ(fake::CountCalls("WSAStartup"), startsAtTheGap) << "the attempt went on without WinSock started";
  EXPECT_NE(simbus::Globals().WinsockStarted, 0);
  EXPECT_EQ(SimBus_SetNotificationGroupPriority(second, 0, 10000000), kSimBusOk);

  fake::OnSleep([](std::uint32_t) {
    for (const auto& io : fake::Pending()) fake::Complete(io, simbus::os::kStatusCancelled, 0);
  });
  EXPECT_EQ(SimBus_Close(second), kSimBusOk);
  fake::OnSleep(nullptr);
  EXPECT_EQ(simbus::Globals().WinsockStarted, 0) << "the last close stops it";
#endif
}

TEST_F(Session, AConnectionStillAliveAfterItsCloseKeepsWinsock) {
  RegistryPorts(L"8500", L"");
  Link().Endpoints[L"2|127.0.0.1|8500"] = {ConnectOutcome::Connects};
  SimBusHandle handle = nullptr;
  ASSERT_EQ(SimBus_Open(&handle, "KVOGauge", nullptr, 0, nullptr, 0), kSimBusOk);
  const auto cleanups = fake::CountCalls("WSACleanup");
  // The receive and the Open record's write stay outstanding: their
  // references keep the connection alive past the pauses.
  const auto slept = fake::SleptMilliseconds();
  EXPECT_EQ(SimBus_Close(handle), kSimBusOk);
  // Exactly the pauses and nothing more: with a connection still counted, the close does not go on
  // to wait for channels.
  EXPECT_EQ(fake::SleptMilliseconds() - slept, 350u);
  // The connection is closed for the application but still counted, since its outstanding
  // operations refer to it. That count is what keeps WinSock running.
  EXPECT_EQ(simbus::Globals().ConnectionCount.load(), 1u);
  EXPECT_EQ(fake::CountCalls("WSACleanup"), cleanups);
  EXPECT_NE(simbus::Globals().WinsockStarted, 0);
  // A later start finds WinSock started and starts nothing.
  const auto starts = fake::CountCalls("WSAStartup");
  EXPECT_TRUE(simbus::StartWinsockOnce());
  EXPECT_EQ(fake::CountCalls("WSAStartup"), starts);
  for (const auto& io : fake::Pending()) fake::Complete(io, simbus::os::kStatusCancelled, 0);
}

TEST_F(Session, TheLastCloseStopsWaitingWhenTheChannelsAreGone) {
  Link().Pipes[kDefaultPipe] = {PipeOutcome::Opens};
  SimBusHandle handle = nullptr;
  ASSERT_EQ(SimBus_Open(&handle, "KVOGauge", nullptr, 0, nullptr, 0), kSimBusOk);
  // The system cancels what is outstanding during the second pause.
  int sleeps = 0;
  fake::OnSleep([&](std::uint32_t) {
    if (++sleeps == 2)
      for (const auto& io : fake::Pending()) fake::Complete(io, simbus::os::kStatusCancelled, 0);
  });
  const auto slept = fake::SleptMilliseconds();
  EXPECT_EQ(SimBus_Close(handle), kSimBusOk);
  // Equal and not merely at least: everything was released during the second pause, so the wait
  // for channels found none and added no sleep.
  EXPECT_EQ(fake::SleptMilliseconds() - slept, 350u);
  fake::OnSleep(nullptr);
}

TEST_F(Session, RecordsQueuedAtCloseAreNeverDelivered) {
  Link().Pipes[kDefaultPipe] = {PipeOutcome::Opens};
  SimBusHandle handle = nullptr;
  ASSERT_EQ(SimBus_Open(&handle, "KVOGauge", nullptr, 0, nullptr, 0), kSimBusOk);
  g_delivered = 0;
  // Remembered, so that the pump would hand it later records.
  EXPECT_EQ(SimBus_CallDispatch(handle, &CountDelivery, nullptr), kSimBusOk);
  auto read = fake::Oldest(fake::IoOp::ReadFile);
  ASSERT_TRUE(read);
  std::vector<std::uint8_t> record(16, 0);
  record[0] = 16;
  record[8] = 4;
  fake::CompleteRead(*read, 0, record);
  auto* connection = static_cast<simbus::ClientConnection*>(handle);
  EXPECT_FALSE(connection->Received().Empty());
  const auto liveBlocksBefore = fake::LiveAllocations();
  EXPECT_EQ(SimBus_Close(handle), kSimBusOk);
  // The block holding the queued record is freed by the close itself, while the connection's own
  // operations may still be outstanding.
  EXPECT_LT(fake::LiveAllocations(), liveBlocksBefore);
  // Gives a late delivery its chance: the call is made with no handle after the close, and only
  // then is the counter checked.
  SimBus_CallDispatch(nullptr, reinterpret_cast<DispatchProc>(static_cast<std::intptr_t>(-2)),
                      reinterpret_cast<void*>(static_cast<std::intptr_t>(-3)));
  EXPECT_EQ(g_delivered, 0);
}

}  // namespace

// --- what a debug-output viewer is told ------------------------------------------

namespace {

// True if the text occurs anywhere in at least one line, so the rows can list fragments and need
// not repeat the prefix or the exact wording.
bool AnyLineHas(const std::vector<std::string>& lines, const std::string& part) {
  for (const std::string& line : lines)
    if (line.find(part) != std::string::npos) return true;
  return false;
}

struct DiagnosticCase {
  const char* name;
  std::vector<std::pair<std::wstring, std::wstring>> config;
  bool pipeOpens;
  SimBusResult result;
  // The order of the fragments does not matter, and further lines may appear in the output.
  std::vector<std::string> lines;  // each found in some line
};

class Diagnostics : public Session, public ::testing::WithParamInterface<DiagnosticCase> {};

// A wrong configuration, or a simulator that is not there, says why.
TEST_P(Diagnostics, AnOpenSaysWhatItTriedAndWhatItDidNotTake) {
  const DiagnosticCase& c = GetParam();
  // An empty list stores no file at all, unlike in ChainTable, so that row shows what is said when
  // there is no configuration.
  if (!c.config.empty()) Config(c.config);
  if (c.pipeOpens) Link().Pipes[kDefaultPipe] = {PipeOutcome::Opens};
  SimBusHandle handle = nullptr;
  EXPECT_EQ(SimBus_Open(&handle, "KVOGauge", nullptr, 0, nullptr, 0), c.result);
  const std::vector<std::string> lines = fake::DebugLines();
  // Checked for every line and not just the expected ones, so that a viewer showing the output of
  // many programs can pick these out.
  for (const std::string& line : lines) EXPECT_EQ(line.rfind("KVO SimBus: ", 0), 0u) << line;
  for (const std::string& part : c.lines) EXPECT_TRUE(AnyLineHas(lines, part)) << "no line with: " << part;
  if (handle) {
    EXPECT_EQ(SimBus_Close(handle), kSimBusOk);
  }
}

// The narrow form of kDefaultPipe, as debug lines are narrow text. It is joined at compile time,
// so the macro has to be a string literal.
const std::string kPipeShown = "\\\\.\\pipe\\" SIMBUS_DEFAULT_PIPE_NAME;

// A wrong setting does not stop the open. An unknown protocol is ignored and the pipe is used. A
// limit of 2000000 is above 1048576 and is remarked on, yet it is the one in force. A limit of 100
// is below the 41088 that hold anyway and is ignored. Without a simulator the pipe reports error
// 2, file not found, and IPv6 says it has no port.
INSTANTIATE_TEST_SUITE_P(
    Rows, Diagnostics,
    ::testing::Values(
        DiagnosticCase{"unknown_protocol",
                       {{L"Protocol", L"Bogus"}},
                       true,
                       kSimBusOk,
                       {"[SimBus]: Protocol=Bogus is not Auto, Pipe, IPv4 or IPv6; ignored",
                        "configuration used: protocol pipe", "open: pipe " + kPipeShown + ": connected"}},
        DiagnosticCase{"limit_beyond_the_cap",
                       {{L"MaxReceiveSize", L"2000000"}},
                       true,
                       kSimBusOk,
                       {"MaxReceiveSize=2000000 is above the 1048576 bytes", "records up to 2000000 bytes"}},
        DiagnosticCase{"limit_that_does_not_raise",
                       {{L"MaxReceiveSize", L"100"}},
                       true,
                       kSimBusOk,
                       {"MaxReceiveSize=100 does not raise the limit of 41088; ignored"}},
        DiagnosticCase{"no_simulator",
                       {},
                       false,
                       kSimBusFail,
                       {"open: pipe " + kPipeShown + ": error 2", "open: IPv6 ::1: no port",
                        "open: no attempt reached the simulator"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Session, ABrokenLinkIsToldOnceAndRecordsAreNot) {
  Link().Pipes[kDefaultPipe] = {PipeOutcome::Opens};
  SimBusHandle handle = nullptr;
  ASSERT_EQ(SimBus_Open(&handle, "KVOGauge", nullptr, 0, nullptr, 0), kSimBusOk);
  // Taken after the open, whose own lines are not the subject here.
  const std::size_t before = fake::DebugLines().size();
  std::vector<std::uint8_t> records;
  // Each record is a 12-byte header and 12 zero bytes, which makes the 24 its first field
  // announces. All three, 72 bytes, arrive in one read, so the client has to split them.
  for (std::uint32_t i = 0; i < 3; ++i) {
    const std::uint32_t header[3] = {24, 1, 4};
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(header);
    records.insert(records.end(), bytes, bytes + sizeof header);
    records.resize(records.size() + 12);
  }
  auto read = fake::Oldest(fake::IoOp::ReadFile);
  ASSERT_TRUE(read);
  fake::CompleteRead(*read, 0, records);
  EXPECT_EQ(fake::DebugLines().size(), before) << "nothing is written per record";
  // Completing a read starts the next one, so the operation has to be looked up again before it
  // can be made to fail.
  read = fake::Oldest(fake::IoOp::ReadFile);
  ASSERT_TRUE(read);
  fake::Complete(*read, simbus::os::kStatusPipeBroken, 0);
  const std::vector<std::string> lines = fake::DebugLines();
  ASSERT_EQ(lines.size(), before + 1);
  // The text is compared whole, so any change to the wording, the reason number or the way the
  // status is printed has to be made here too.
  EXPECT_EQ(lines.back(), "KVO SimBus: link closed: disconnected (reason 5), status 0xC000014B");
  EXPECT_EQ(SimBus_Close(handle), kSimBusOk);
  EXPECT_EQ(fake::DebugLines().size(), before + 1) << "an orderly close is not a failure to report";
}

}  // namespace
