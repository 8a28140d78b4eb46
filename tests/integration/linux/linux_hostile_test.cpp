// The Linux client against a broken or hostile server on the loopback: the
// server sends what no sound simulator would (lengths out of bounds, zero
// runs, records cut off by its close or a reset, one byte per write, a
// flood the application does not dispatch), or takes a connection and then
// stalls, closes or resets it; the application closes from inside its own
// procedure. Each case ends as on Windows over TCP: the records before the
// fault handed out whole and in order, the link closed with its reason and
// the status every operation then answers, SimBus_Close answering 0, and the
// process holding no more connections, channels, descriptors or threads
// than before the case. (Heap leaks are the address sanitizer's to find:
// the native preset runs these tests under it.)
#include <dirent.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "loopback_server.h"
#include "simbus/channel_types.h"
#include "simbus/client_connection.h"
#include "simbus/client_globals.h"
#include "simbus/os/posix/socket_table.h"
#include "simbus/simbus_api.h"

namespace {

using namespace std::chrono_literals;
using loopback::AcceptAction;
using loopback::Family;
using loopback::LoopbackServer;
using simbus::CloseReason;
using Bytes = std::vector<std::uint8_t>;

constexpr SimBusResult kEAbort = static_cast<SimBusResult>(0x80004004);
constexpr SimBusResult kPeerClosed = static_cast<SimBusResult>(0xC000013E);
constexpr SimBusResult kReset = static_cast<SimBusResult>(0xC000020D);
// A call that met the end at once answers its error as an HRESULT.
constexpr SimBusResult kHrConnReset = static_cast<SimBusResult>(0x80072746);    // 10054
constexpr SimBusResult kHrConnAborted = static_cast<SimBusResult>(0x80072745);  // 10053

constexpr std::uint32_t kOpenReplySize = 308;
constexpr std::uint32_t kLargestDefault = 41088;
constexpr std::uint32_t kLargestEver = 1u << 20;

const char* FamilyName(Family f) { return f == Family::IPv4 ? "IPv4" : "IPv6"; }

// ---- records as the server writes them --------------------------------------------

void PutWord(Bytes& b, std::size_t at, std::uint32_t w) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(w >> (8 * i));
}

// A record of `length` bytes whose contents tell it apart from any other.
Bytes Record(std::uint32_t length, std::uint32_t tag) {
  Bytes r(length);
  for (std::uint32_t i = 0; i < length; ++i) r[i] = static_cast<std::uint8_t>(tag * 31 + i * 7 + 1);
  PutWord(r, 0, length);
  if (length >= 12) {
    PutWord(r, 4, 4);
    PutWord(r, 8, 0x100 + tag);
  }
  return r;
}

Bytes Length(std::uint32_t n) {
  Bytes b(4);
  PutWord(b, 0, n);
  return b;
}

Bytes Zeros(std::size_t n) { return Bytes(n, 0); }

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

Bytes Head(const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n)); }

// Sent after a case's bytes when the link must still be sound: once it is
// handed out, everything sent before it has been too.
const Bytes& Sentinel() {
  static const Bytes s = Record(24, 0x5E);
  return s;
}

// 24-byte records numbered from `first`, packed into one write.
Bytes Numbered(std::uint32_t first, std::uint32_t count) {
  Bytes b(static_cast<std::size_t>(count) * 24);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t at = static_cast<std::size_t>(i) * 24;
    PutWord(b, at, 24);
    PutWord(b, at + 4, 4);
    PutWord(b, at + 8, 4);
    PutWord(b, at + 12, 1);
    PutWord(b, at + 16, 2);
    PutWord(b, at + 20, first + i);
  }
  return b;
}

// ---- what the application is handed ------------------------------------------------

struct Seen {
  std::vector<Bytes> records;
  std::function<void(Seen&)> during;  // called after each record is kept
};

void KVO_CALL Collect(void* record, std::uint32_t length, void* context) {
  auto* p = static_cast<const std::uint8_t*>(record);
  auto* seen = static_cast<Seen*>(context);
  seen->records.emplace_back(p, p + length);
  if (seen->during) seen->during(*seen);
}

struct Counted {
  std::uint32_t next = 0;
  std::uint32_t wrong = 0;
};

void KVO_CALL CountInOrder(void* record, std::uint32_t length, void* context) {
  auto* counted = static_cast<Counted*>(context);
  std::uint32_t n = 0;
  if (length == 24) std::memcpy(&n, static_cast<const std::uint8_t*>(record) + 20, sizeof n);
  if (length != 24 || n != counted->next) ++counted->wrong;
  ++counted->next;
}

// Polls dispatch until `done` holds or dispatch answers a failure; answers
// the last answer. Bounded.
SimBusResult DispatchUntil(SimBusHandle h, Seen& seen, const std::function<bool()>& done,
                           std::chrono::milliseconds bound = 30s) {
  const auto end = std::chrono::steady_clock::now() + bound;
  for (;;) {
    const SimBusResult answer = SimBus_CallDispatch(h, &Collect, &seen);
    if (answer != kSimBusOk || done()) return answer;
    if (std::chrono::steady_clock::now() > end) return answer;
    std::this_thread::sleep_for(2ms);
  }
}

template <typename Done>
bool PollUntil(Done done, std::chrono::milliseconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return done();
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::string Hex(SimBusResult r) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(r));
  return text;
}

// Entries of a /proc/self folder: open descriptors, or threads.
int CountEntries(const char* folder) {
  DIR* d = opendir(folder);
  if (!d) return -1;
  int n = 0;
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n - (std::strcmp(folder, "/proc/self/fd") == 0 ? 1 : 0);  // the folder's own
}

// ---- the fixture: a server of its own, the census around each case ------------------

class LinuxHostile : public ::testing::Test {
 protected:
  // The first open and close start what the client keeps for the process
  // (its reactor thread and its descriptors), and a server started and
  // stopped once starts what the test framework and the C++ library keep.
  static void SetUpTestSuite() {
    LoopbackServer warm({});
    ASSERT_TRUE(warm.Start());
    ASSERT_TRUE(loopback::WriteClientConfig(".", Family::IPv4, warm.Port(Family::IPv4)));
    SimBusHandle h = nullptr;
    ASSERT_EQ(SimBus_Open(&h, "KVOHostileWarm", nullptr, 0, nullptr, 0), kSimBusOk);
    Seen seen;
    DispatchUntil(h, seen, [&] { return !seen.records.empty(); });
    SimBus_Close(h);
    warm.Stop();
    std::remove("SimBus.cfg");
  }

  void SetUp() override {
    // The reactor of the case before (or of the warming connection) ends by
    // itself once its last socket is gone, and takes its descriptors with
    // it: the count starts once it has.
    ASSERT_TRUE(PollUntil([] { return simbus::os::posix::ReactorThreadsAlive() == 0; }, 30s))
        << "a reactor outlived every socket";
    fds_ = CountEntries("/proc/self/fd");
    threads_ = CountEntries("/proc/self/task");
    ASSERT_GT(fds_, 0);
  }

  void TearDown() override {
    for (SimBusHandle h : open_) SimBus_Close(h);
    open_.clear();
    server_.reset();  // its threads joined, its sockets closed
    std::remove("SimBus.cfg");
    EXPECT_TRUE(PollUntil([] { return simbus::Globals().LiveChannelCount.load() == 0; }, 30s));
    EXPECT_EQ(simbus::Globals().ConnectionCount.load(), 0u);
    // What the client's workers held goes as they finish.
    PollUntil([&] { return CountEntries("/proc/self/fd") == fds_ && CountEntries("/proc/self/task") <= threads_; },
              30s);
    EXPECT_EQ(CountEntries("/proc/self/fd"), fds_) << "descriptors left open";
    EXPECT_LE(CountEntries("/proc/self/task"), threads_) << "threads left running";
  }

  void StartServer(Family family, AcceptAction accept = AcceptAction::Serve, const std::string& extra = "") {
    server_ = std::make_unique<LoopbackServer>(loopback::LoopbackOptions{});
    ASSERT_TRUE(server_->Start());
    if (server_->Port(family) == 0) GTEST_SKIP() << "no loopback address of this family on this machine";
    server_->SetAcceptAction(accept);
    ASSERT_TRUE(loopback::WriteClientConfig(".", family, server_->Port(family), extra));
  }

  SimBusResult Open(SimBusHandle* h) {
    const SimBusResult r = SimBus_Open(h, "KVOHostile", nullptr, 0, nullptr, 0);
    if (r == kSimBusOk) open_.push_back(*h);
    return r;
  }
  SimBusResult Close(SimBusHandle h) {
    std::erase(open_, h);
    return SimBus_Close(h);
  }

  // Opens and dispatches until the Open reply is in; the server's side of
  // the connection is number 1.
  void OpenAndTakeReply(SimBusHandle* h, Seen& seen) {
    ASSERT_EQ(Open(h), kSimBusOk);
    ASSERT_EQ(DispatchUntil(*h, seen, [&] { return !seen.records.empty(); }), kSimBusOk);
    ASSERT_EQ(seen.records.size(), 1u);
    ASSERT_EQ(seen.records[0].size(), kOpenReplySize);
    seen.records.clear();
  }

  static simbus::ClientConnection* Of(SimBusHandle h) { return static_cast<simbus::ClientConnection*>(h); }

  std::unique_ptr<LoopbackServer> server_;
  std::vector<SimBusHandle> open_;
  int fds_ = 0;
  int threads_ = 0;
};

// ---- what the server does to an open link -----------------------------------------

struct Step {
  enum Kind { Send, Pieces, AwaitRecords, CloseLink, ResetLink } kind;
  Bytes bytes;                      // Send
  std::vector<std::size_t> pieces;  // Pieces: sizes of the server's writes, cycled
  std::size_t records = 0;          // AwaitRecords: handed out so far
};
Step Send(Bytes b) { return {Step::Send, std::move(b), {}, 0}; }
Step Pieces(std::vector<std::size_t> sizes) { return {Step::Pieces, {}, std::move(sizes), 0}; }
Step AwaitRecords(std::size_t n) { return {Step::AwaitRecords, {}, {}, n}; }
Step CloseLink() { return {Step::CloseLink, {}, {}, 0}; }
Step ResetLink() { return {Step::ResetLink, {}, {}, 0}; }

struct Ending {
  SimBusResult status;
  CloseReason reason;
};
constexpr Ending kSound{kSimBusOk, CloseReason::Orderly};
constexpr Ending kTooLarge{kEAbort, CloseReason::RecordTooLarge};
constexpr Ending kBadLength{kEAbort, CloseReason::BadRecordLength};

struct StreamCase {
  const char* name;
  std::vector<Step> steps;
  std::vector<Bytes> handed;  // what the application gets after the Open reply, in order
  Ending ending;              // as the Windows client's over TCP
  std::string config;         // more lines of SimBus.cfg
};
void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

std::vector<StreamCase> StreamCases() {
  const Bytes r24 = Record(24, 1), r24b = Record(24, 2), r60 = Record(60, 3), r308 = Record(308, 4),
              r1000 = Record(1000, 5), r41088 = Record(kLargestDefault, 6), r100000 = Record(100000, 7),
              r1m = Record(kLargestEver, 8);
  return {
      {"RecordsInOddPieces",
       {Pieces({1, 3, 7, 1000, 2, 4096}), Send(Concat({r24, r308, r1000, r41088, r60}))},
       {r24, r308, r1000, r41088, r60},
       kSound,
       ""},
      {"OneBytePerWrite", {Pieces({1}), Send(Concat({r24, r60}))}, {r24, r60}, kSound, ""},
      {"OneAboveTheLimitItsLengthAlone", {Send(Concat({r24, Length(kLargestDefault + 1)}))}, {r24}, kTooLarge, ""},
      {"TheLargestLength", {Send(Concat({r60, Length(0xFFFFFFFFu), r24}))}, {r60}, kTooLarge, ""},
      {"OneAboveARaisedLimit",
       {Send(Concat({r100000, Length(100001), r24}))},
       {r100000},
       kTooLarge,
       "MaxReceiveSize=100000\r\n"},
      {"AboveOneMebibyteWhateverIsConfigured",
       {Send(Concat({r1m, Length(kLargestEver + 1), r24}))},
       {r1m},
       kTooLarge,
       "MaxReceiveSize=4000000\r\n"},
      {"Length1", {Send(Concat({r24, Length(1), r24b}))}, {r24}, kBadLength, ""},
      {"Length2", {Send(Concat({r24, Length(2), r24b}))}, {r24}, kBadLength, ""},
      {"Length3", {Send(Concat({r24, Length(3), Zeros(20)}))}, {r24}, kBadLength, ""},
      // The bad length the last bytes written: the client may close before
      // the server could write more.
      {"Length3OneBytePerWrite", {Pieces({1}), Send(Concat({r24, Length(3)}))}, {r24}, kBadLength, ""},
      {"RunsOfZeroBytes",
       {Send(Concat({Zeros(4), r24, Zeros(7), r60, Zeros(300), r24b}))},
       {r24, r60, r24b},
       kSound,
       ""},
      {"ZerosEndingAWrite", {Send(Concat({r24, Zeros(9)})), AwaitRecords(1), Send(r60)}, {r24, r60}, kSound, ""},
      // A socket's FIN is a read of 0 bytes, its reset a reset.
      {"ARecordCutOffByTheClose",
       {Send(Concat({r24, Head(r308, 100)})), AwaitRecords(1), CloseLink()},
       {r24},
       {kPeerClosed, CloseReason::PeerClosed},
       ""},
      {"ARecordCutOffByAReset",
       {Send(Concat({r24, Head(r308, 3)})), AwaitRecords(1), ResetLink()},
       {r24},
       {kReset, CloseReason::Disconnected},
       ""},
  };
}

class LinuxStreamFaults : public LinuxHostile, public ::testing::WithParamInterface<std::tuple<StreamCase, Family>> {};

TEST_P(LinuxStreamFaults, EndAsOnWindows) {
  const auto& [c, family] = GetParam();
  StartServer(family, AcceptAction::Serve, c.config);
  SimBusHandle h = nullptr;
  Seen seen;
  OpenAndTakeReply(&h, seen);
  ASSERT_TRUE(server_->WaitForRequests(1, 1, 30s));
  for (const Step& step : c.steps) {
    switch (step.kind) {
      case Step::Send:
        ASSERT_TRUE(server_->SendBytes(1, step.bytes));
        break;
      case Step::Pieces:
        server_->SetOutputPieces(step.pieces, 1ms);
        break;
      case Step::AwaitRecords:
        ASSERT_EQ(DispatchUntil(h, seen, [&] { return seen.records.size() >= step.records; }), kSimBusOk);
        break;
      case Step::CloseLink:
        ASSERT_TRUE(server_->CloseConnection(1));
        break;
      case Step::ResetLink:
        ASSERT_TRUE(server_->ResetConnection(1));
        break;
    }
  }
  if (c.ending.status == kSimBusOk) {
    server_->SetOutputPieces({});
    ASSERT_TRUE(server_->SendBytes(1, Sentinel()));
    const SimBusResult answer =
        DispatchUntil(h, seen, [&] { return !seen.records.empty() && seen.records.back() == Sentinel(); });
    ASSERT_EQ(answer, kSimBusOk) << Hex(answer) << " reason " << static_cast<int>(Of(h)->LastCloseReason());
    ASSERT_FALSE(seen.records.empty());
    ASSERT_EQ(seen.records.back(), Sentinel()) << "the sentinel never came";
    seen.records.pop_back();
    EXPECT_FALSE(Of(h)->IsBroken());
    EXPECT_EQ(SimBus_SetNotificationGroupPriority(h, 0, 1), kSimBusOk);
  } else {
    // Dispatch hands out what came before the fault, then answers it.
    const SimBusResult answer = DispatchUntil(h, seen, [] { return false; });
    EXPECT_EQ(answer, c.ending.status) << Hex(answer);
    EXPECT_EQ(Of(h)->CloseStatus(), c.ending.status) << Hex(Of(h)->CloseStatus());
    EXPECT_EQ(Of(h)->LastCloseReason(), c.ending.reason);
    EXPECT_EQ(SimBus_SetNotificationGroupPriority(h, 0, 1), c.ending.status);
    EXPECT_EQ(SimBus_MapClientEventToSimEvent(h, 1, "AXIS_THROTTLE1_SET"), c.ending.status);
    const std::size_t handed = seen.records.size();
    EXPECT_EQ(SimBus_CallDispatch(h, &Collect, &seen), c.ending.status);
    EXPECT_EQ(seen.records.size(), handed) << "nothing more once the link has closed";
    // The client's end is gone as well: the server sees it.
    EXPECT_TRUE(server_->WaitForEnd(1, 30s));
  }
  ASSERT_EQ(seen.records.size(), c.handed.size());
  for (std::size_t i = 0; i < c.handed.size(); ++i)
    EXPECT_TRUE(seen.records[i] == c.handed[i]) << "record " << i << " of " << seen.records[i].size() << " bytes";
  EXPECT_EQ(Close(h), kSimBusOk);
}

INSTANTIATE_TEST_SUITE_P(Hostile, LinuxStreamFaults,
                         ::testing::Combine(::testing::ValuesIn(StreamCases()),
                                            ::testing::Values(Family::IPv4, Family::IPv6)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + FamilyName(std::get<1>(info.param));
                         });

// ---- how the server takes a connection ----------------------------------------------

struct AcceptCase {
  const char* name;
  AcceptAction action;
  // Empty: the link stays sound. Else what may end it, depending on which of
  // the client's calls meets the end first (as on Windows over TCP).
  std::vector<SimBusResult> ends;
};
void PrintTo(const AcceptCase& c, std::ostream* os) { *os << c.name; }

std::vector<AcceptCase> AcceptCases() {
  return {
      {"StallThenRecover", AcceptAction::Stall, {}},
      {"NoOpenReply", AcceptAction::ServeWithoutOpenReply, {}},
      {"CloseAtOnce", AcceptAction::Close, {kPeerClosed, kReset, kHrConnReset, kHrConnAborted}},
      {"ResetAtOnce", AcceptAction::Reset, {kReset, kHrConnReset, kHrConnAborted}},
  };
}

class LinuxAcceptFaults : public LinuxHostile, public ::testing::WithParamInterface<std::tuple<AcceptCase, Family>> {};

TEST_P(LinuxAcceptFaults, EndAsOnWindows) {
  const auto& [c, family] = GetParam();
  StartServer(family, c.action);
  SimBusHandle h = nullptr;
  const SimBusResult opened = Open(&h);
  ASSERT_TRUE(server_->WaitForConnections(1, 30s));
  Seen seen;
  if (c.ends.empty()) {
    ASSERT_EQ(opened, kSimBusOk);
    EXPECT_EQ(SimBus_SetNotificationGroupPriority(h, 7, 1), kSimBusOk);
    if (c.action == AcceptAction::Stall) {
      EXPECT_EQ(SimBus_CallDispatch(h, &Collect, &seen), kSimBusOk);
      EXPECT_EQ(server_->Connection(1)->request_count, 0u);
      ASSERT_TRUE(server_->StallConnection(1, false));
    }
    ASSERT_TRUE(server_->WaitForRequests(1, 2, 30s));
    if (c.action == AcceptAction::Stall) {
      ASSERT_EQ(DispatchUntil(h, seen, [&] { return !seen.records.empty(); }), kSimBusOk);
      EXPECT_EQ(seen.records[0].size(), kOpenReplySize);
    } else {
      // Nothing is on its way; a record would come after the second request
      // had been read, which it has.
      ASSERT_TRUE(server_->SendBytes(1, Sentinel()));
      ASSERT_EQ(DispatchUntil(h, seen, [&] { return !seen.records.empty(); }), kSimBusOk);
      ASSERT_EQ(seen.records.size(), 1u);
      EXPECT_EQ(seen.records[0], Sentinel()) << "only the sentinel, no Open reply";
      EXPECT_EQ(simbus::Globals().ConnectionCount.load(), 1u);
    }
    EXPECT_FALSE(Of(h)->IsBroken());
    EXPECT_EQ(Close(h), kSimBusOk);
    EXPECT_TRUE(server_->WaitForEnd(1, 30s));
    return;
  }
  SimBusResult status = opened;
  if (opened == kSimBusOk) {
    status = DispatchUntil(h, seen, [] { return false; });
    EXPECT_EQ(SimBus_SetNotificationGroupPriority(h, 0, 1), status);
    EXPECT_EQ(Close(h), kSimBusOk);
    EXPECT_NE(std::find(c.ends.begin(), c.ends.end(), status), c.ends.end()) << Hex(status);
  } else {
    // The end met the open: the link's status, or E_FAIL when it met the
    // Open record itself (a failed open answers that, whatever ended it).
    EXPECT_EQ(h, nullptr);
    EXPECT_TRUE(opened == kSimBusFail || std::find(c.ends.begin(), c.ends.end(), opened) != c.ends.end())
        << Hex(opened) << " from SimBus_Open";
  }
  std::printf("[ accept   ] %s%s: %s %s\n", c.name, FamilyName(family),
              opened ? "SimBus_Open answered" : "the link ended with", Hex(status).c_str());
}

INSTANTIATE_TEST_SUITE_P(Hostile, LinuxAcceptFaults,
                         ::testing::Combine(::testing::ValuesIn(AcceptCases()),
                                            ::testing::Values(Family::IPv4, Family::IPv6)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + FamilyName(std::get<1>(info.param));
                         });

// ---- floods, and a close from inside the procedure -----------------------------------

class LinuxLinkFaults : public LinuxHostile, public ::testing::WithParamInterface<Family> {};

std::string ParamName(const ::testing::TestParamInfo<Family>& info) { return FamilyName(info.param); }

// A server floods the link while the application never dispatches: the
// client keeps every record, then a bad length closes the link once all of
// them are queued. Dispatch hands out each of them, in order, and answers
// E_ABORT.
TEST_P(LinuxLinkFaults, AFloodNeverDispatchedIsKeptAndDrainedInOrder) {
  constexpr std::uint32_t kRecords = 100000;
  constexpr std::uint32_t kPerWrite = 65520 / 24;
  StartServer(GetParam());
  SimBusHandle h = nullptr;
  Seen seen;
  OpenAndTakeReply(&h, seen);
  for (std::uint32_t first = 0; first < kRecords; first += kPerWrite)
    ASSERT_TRUE(server_->SendBytes(1, Numbered(first, std::min(kPerWrite, kRecords - first))));
  ASSERT_TRUE(server_->SendBytes(1, Length(1)));
  ASSERT_TRUE(PollUntil([&] { return Of(h)->IsBroken(); }, 60s));
  Counted counted;
  EXPECT_EQ(SimBus_CallDispatch(h, &CountInOrder, &counted), kEAbort);
  EXPECT_EQ(counted.next, kRecords);
  EXPECT_EQ(counted.wrong, 0u);
  EXPECT_EQ(Of(h)->LastCloseReason(), CloseReason::BadRecordLength);
  EXPECT_EQ(Close(h), kSimBusOk);
  EXPECT_TRUE(server_->WaitForEnd(1, 30s));
}

// The procedure closes the connection on the first of three records: the
// pass answers 0, the rest is not handed out, a request made inside the
// procedure before the close still reaches the server, and the server sees
// the end.
TEST_P(LinuxLinkFaults, AProcedureThatClosesItsConnection) {
  StartServer(GetParam());
  SimBusHandle h = nullptr;
  Seen seen;
  OpenAndTakeReply(&h, seen);
  ASSERT_TRUE(server_->WaitForRequests(1, 1, 30s));
  const Bytes three = Concat({Record(24, 1), Record(60, 2), Record(24, 3)});
  ASSERT_TRUE(server_->SendBytes(1, three));
  SimBusResult closed = -1;
  seen.during = [&](Seen& s) {
    if (s.records.size() != 1) return;
    EXPECT_EQ(SimBus_SetNotificationGroupPriority(h, 0, 42), kSimBusOk);
    closed = Close(h);
  };
  // The three arrive in one write; a pass may find the first alone.
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (seen.records.empty() && std::chrono::steady_clock::now() < end) {
    ASSERT_EQ(SimBus_CallDispatch(h, &Collect, &seen), kSimBusOk);
    if (seen.records.empty()) std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(closed, kSimBusOk);
  ASSERT_EQ(seen.records.size(), 1u) << "records handed out after the close";
  EXPECT_EQ(seen.records[0], Record(24, 1));
  ASSERT_TRUE(server_->WaitForEnd(1, 30s));
  const auto requests = server_->Requests(1);
  ASSERT_EQ(requests.size(), 2u) << "the Open request and the one made inside the procedure";
  ASSERT_EQ(requests[1].size(), 24u);
  std::uint32_t priority = 0;
  std::memcpy(&priority, requests[1].data() + 20, sizeof priority);
  EXPECT_EQ(priority, 42u);
  EXPECT_EQ(server_->Connection(1)->end_reason, "peer-closed");
}

// Records keep coming while the application closes: SimBus_Close answers 0
// with the server still writing, nothing more is handed out and the eventfd
// is not signalled once it has returned, and the server's writes fail once
// the client's end is gone.
TEST_P(LinuxLinkFaults, RecordsArrivingAfterTheClose) {
  StartServer(GetParam());
  const int event = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ASSERT_GE(event, 0);
  SimBusHandle h = nullptr;
  ASSERT_EQ(SimBus_Open(&h, "KVOHostile", nullptr, 0, reinterpret_cast<void*>(static_cast<std::intptr_t>(event)), 0),
            kSimBusOk);
  open_.push_back(h);
  Seen seen;
  ASSERT_EQ(DispatchUntil(h, seen, [&] { return !seen.records.empty(); }), kSimBusOk);
  std::atomic<bool> refused{false};
  std::atomic<std::uint64_t> writes{0};
  std::thread flood([&] {
    const Bytes chunk = Numbered(0, 170);
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
      if (!server_->SendBytes(1, chunk)) {
        refused = true;
        return;
      }
      ++writes;
    }
  });
  // Records flow, and signal the event, before the close begins.
  EXPECT_EQ(DispatchUntil(h, seen, [&] { return seen.records.size() >= 500; }), kSimBusOk);
  std::uint64_t signals = 0;
  EXPECT_TRUE(PollUntil([&] { return read(event, &signals, sizeof signals) == sizeof signals; }, 30s))
      << "the event was never signalled";
  const std::size_t handed = seen.records.size();
  const std::uint64_t writesBefore = writes.load();
  EXPECT_EQ(Close(h), kSimBusOk);
  const std::uint64_t writesDuring = writes.load() - writesBefore;
  while (read(event, &signals, sizeof signals) == sizeof signals) {
  }
  flood.join();
  EXPECT_TRUE(refused.load()) << "the server could still write after the close";
  std::printf("[ closing  ] %s: %llu writes of 170 records reached the client during its close\n",
              FamilyName(GetParam()), static_cast<unsigned long long>(writesDuring));
  EXPECT_EQ(read(event, &signals, sizeof signals), -1) << "signalled after the close";
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(seen.records.size(), handed);
  EXPECT_TRUE(server_->WaitForEnd(1, 30s));
  close(event);
}

INSTANTIATE_TEST_SUITE_P(Hostile, LinuxLinkFaults, ::testing::Values(Family::IPv4, Family::IPv6), ParamName);

}  // namespace
