// The client against a broken or hostile server, under Wine over real pipes
// and sockets: the stand-in sends what no sound simulator would (lengths out
// of bounds, zero runs, records cut off, floods, bytes after the client's
// close, one byte per write), takes connections and then stalls, closes or
// resets them, withholds its Open reply, switches transports off. Each case
// ends in the result the client documents: the records before the fault
// handed out whole and in order, the link closed with its reason and the
// status every operation then answers, SimBus_Close answering 0, and the
// process holding no more heap and no more handles than before the case.
//
// Heap: busy bytes of GetProcessHeap() by HeapWalk (the client allocates
// only there; the stand-in and the test allocate from the C run-time's own
// heap), less exactly what the system's pool keeps for each of the client's
// bindings that had a completion (Wine's list of completions; nothing on a
// pool that keeps nothing). Handles: this process's own, probed by value,
// read after the stand-in has stopped, so that whatever is left over is the
// client's. See process_census.h.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "process_census.h"
#include "sim_server.h"
#include "simbus/channel_types.h"
#include "simbus/client_connection.h"
#include "simbus/client_globals.h"
#include "simbus/link_config.h"
#include "simbus/os/win32/pool_bindings.h"
#include "simbus/send_batch.h"
#include "simbus/simbus_api.h"

namespace {

using namespace std::chrono_literals;
using simbus::CloseReason;
using simstandin::AcceptAction;
using simstandin::SimServer;
using simstandin::SimServerOptions;
using simstandin::Transport;
using Bytes = std::vector<std::uint8_t>;

constexpr SimBusResult kEAbort = static_cast<SimBusResult>(0x80004004);
constexpr SimBusResult kPipeBroken = static_cast<SimBusResult>(0xC000014B);
constexpr SimBusResult kPipeDisconnected = static_cast<SimBusResult>(0xC00000B0);
constexpr SimBusResult kPeerClosed = static_cast<SimBusResult>(0xC000013E);
constexpr SimBusResult kReset = static_cast<SimBusResult>(0xC000020D);
// A call that met the end at once answers its Win32 error as an HRESULT.
constexpr SimBusResult kHrBrokenPipe = static_cast<SimBusResult>(0x8007006D);        // 109
constexpr SimBusResult kHrNoData = static_cast<SimBusResult>(0x800700E8);            // 232
constexpr SimBusResult kHrPipeNotConnected = static_cast<SimBusResult>(0x800700E9);  // 233
constexpr SimBusResult kHrConnReset = static_cast<SimBusResult>(0x80072746);         // 10054
constexpr SimBusResult kHrConnAborted = static_cast<SimBusResult>(0x80072745);       // 10053

constexpr std::uint32_t kOpenReplySize = 308;
constexpr std::uint32_t kLargestDefault = 41088;
constexpr std::uint32_t kLargestEver = 1u << 20;

enum class Link { Pipe, Tcp, Ipv6 };
const char* LinkName(Link l) { return l == Link::Pipe ? "Pipe" : l == Link::Tcp ? "Tcp" : "Ipv6"; }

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

// A length field alone: what a record would start with.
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

// ---- what the application is handed ------------------------------------------------

struct Seen {
  std::vector<Bytes> records;
};

void KVO_CALL Collect(void* record, std::uint32_t length, void* context) {
  auto* p = static_cast<const std::uint8_t*>(record);
  static_cast<Seen*>(context)->records.emplace_back(p, p + length);
}

// Polls dispatch until `done` holds or dispatch answers a failure; answers
// the last answer (0 when `done` held on a sound link). Bounded.
SimBusResult DispatchUntil(SimBusHandle h, Seen& seen, const std::function<bool()>& done,
                           std::chrono::milliseconds bound = 30s) {
  const auto end = std::chrono::steady_clock::now() + bound;
  for (;;) {
    const SimBusResult answer = SimBus_CallDispatch(h, &Collect, &seen);
    if (answer != kSimBusOk || done()) return answer;
    if (std::chrono::steady_clock::now() > end) return answer;
    Sleep(2);
  }
}

template <typename Done>
bool PollUntil(Done done, std::chrono::milliseconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return done();
    Sleep(5);
  }
  return true;
}

std::string Hex(SimBusResult r) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(r));
  return text;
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

// ---- the fixture: a stand-in of its own, the leak check around each case ------------

struct Reading {
  std::uint64_t bindings = 0;   // the client's pool bindings made
  std::uint64_t completed = 0;  // of them, those that have had a completion
  census::HeapFigure heap;
  std::int64_t handles = 0;
  std::map<std::string, int> types;
  std::vector<std::uintptr_t> values;
  std::vector<unsigned long> threads;
  std::vector<std::pair<std::uintptr_t, std::size_t>> blocks;
};

// The bindings before the heap: the pool keeps its block as it queues a
// binding's first completion, before the callback counts the binding, so a
// reading may show a block whose binding is not counted yet (the checks
// wait until they agree), never a binding without its block.
Reading Read() {
  const std::uint64_t completed = simbus::os::PoolBindingsCompleted();
  const std::uint64_t bindings = simbus::os::PoolBindingsMade();
  return {bindings,
          completed,
          census::WalkProcessHeap(),
          census::CountHandles(),
          census::HandlesByType(),
          census::HandleValues(),
          census::ThreadIds(),
          census::HeapBlocks()};
}

// What the pool keeps for good of the bindings made between two readings,
// all closed by the second.
std::int64_t PoolKept(const Reading& before, const Reading& after) {
  return census::PoolKept(after.bindings - before.bindings, after.completed - before.completed);
}

class HostileServer : public ::testing::Test {
 protected:
  static std::wstring PipeName() { return L"KVO hostile " + std::to_wstring(GetCurrentProcessId()); }

  // The first open and close of a process start what it keeps for good (the
  // system's thread pool and its completion port, WinSock's helpers), and
  // so does a stand-in started and stopped once.
  static void SetUpTestSuite();

  // The system keeps the profile files it last read, with their text, on the
  // process heap; cases write files of different lengths. Flushed, each
  // keeps only its fixed slot.
  static void ForgetCachedConfig() {
    for (int which = 0; which < simbus::kConfigFileCount; ++which) {
      wchar_t path[simbus::kConfigPathCapacity];
      if (simbus::ConfigFilePath(which, path)) WritePrivateProfileStringW(nullptr, nullptr, nullptr, path);
    }
  }

  // Threads of the system's pool that the client kept busy go once idle for
  // a while (five seconds under Wine). Each holds heap blocks of its own and
  // the system's per-thread state of WinSock (an event among it), so the
  // heap and handles are compared with the same threads alive as before.
  static std::vector<unsigned long> RestingThreads() {
    std::vector<unsigned long> last = census::ThreadIds();
    auto since = std::chrono::steady_clock::now();
    const auto end = since + 40s;
    while (std::chrono::steady_clock::now() < end && std::chrono::steady_clock::now() - since < 6s) {
      Sleep(100);
      std::vector<unsigned long> now = census::ThreadIds();
      if (now != last) since = std::chrono::steady_clock::now();
      last = std::move(now);
    }
    return last;
  }
  static bool AmongResting(const std::vector<unsigned long>& threads) {
    return std::includes(resting_threads_.begin(), resting_threads_.end(), threads.begin(), threads.end());
  }

  void SetUp() override {
    ASSERT_EQ(census::SelfCheck(), "");
    ForgetCachedConfig();
    PollUntil([] { return AmongResting(census::ThreadIds()); }, 30s);
    // Two readings alike: no completion of an earlier case was on its way.
    PollUntil(
        [&] {
          const Reading first = Read();
          before_ = Read();
          return first.completed == before_.completed && first.heap.bytes == before_.heap.bytes;
        },
        30s);
    ASSERT_GE(before_.heap.bytes, 0);
    ASSERT_GE(before_.handles, 0);
  }

  void TearDown() override {
    for (SimBusHandle h : open_) SimBus_Close(h);
    open_.clear();
    sim_.reset();  // its threads joined, its pipes, sockets and events closed
    DeleteFileW(L"SimBus.cfg");
    ForgetCachedConfig();
    EXPECT_EQ(simbus::Globals().ConnectionCount.load(), 0u);
    EXPECT_EQ(simbus::Globals().LiveChannelCount.load(), 0u);
    EXPECT_EQ(simbus::Globals().WinsockStarted, 0);
    // A leak stays; what the pool's threads held goes with them.
    Reading after;
    PollUntil(
        [&] {
          after = Read();
          return after.threads == before_.threads &&
                 after.heap.bytes - before_.heap.bytes == PoolKept(before_, after) && after.handles == before_.handles;
        },
        30s);
    const std::int64_t kept = PoolKept(before_, after);
    EXPECT_EQ(after.heap.bytes - before_.heap.bytes - kept, 0)
        << "heap blocks " << after.heap.blocks - before_.heap.blocks << ", threads " << before_.threads.size() << " -> "
        << after.threads.size() << ", the pool keeping " << kept << " bytes of " << after.bindings - before_.bindings
        << " bindings, " << after.completed - before_.completed << " of which had a completion\n"
        << census::DescribeThreads();
    EXPECT_EQ(after.handles - before_.handles, 0) << census::TypeDifference(before_.types, after.types);
    if (after.handles != before_.handles) std::printf("%s", census::DescribeNewHandles(before_.values).c_str());
    if (after.heap.bytes - before_.heap.bytes != kept)
      std::printf("%s", census::DescribeNewBlocks(before_.blocks).c_str());
  }

  // A stand-in serving a pipe of this process's own name and an IPv4 port,
  // and SimBus.cfg in the current folder (the test's own) naming one of
  // them. The documents folders are read first; the locks keep other tests'
  // files out of them.
  void StartServer(Link link, AcceptAction accept = AcceptAction::Serve, const std::string& extra = "",
                   SimServerOptions options = Defaults()) {
    sim_ = std::make_unique<SimServer>(options);
    ASSERT_TRUE(sim_->Start());
    sim_->SetAcceptAction(accept);
    WriteEndpoint(link, extra);
  }

  void WriteEndpoint(Link link, const std::string& extra) {
    std::string name;
    for (wchar_t c : PipeName()) name.push_back(static_cast<char>(c));
    std::string endpoint;
    switch (link) {
      case Link::Pipe:
        endpoint = "Protocol=Pipe\r\nAddress=.\r\nPort=" + name + "\r\n";
        break;
      case Link::Tcp:
        endpoint = "Protocol=IPv4\r\nAddress=127.0.0.1\r\nPort=" + std::to_string(sim_->Port(Transport::IPv4)) + "\r\n";
        break;
      case Link::Ipv6:
        endpoint = "Protocol=IPv6\r\nAddress=::1\r\nPort=" + std::to_string(sim_->Port(Transport::IPv6)) + "\r\n";
        break;
    }
    WriteConfig("[SimBus]\r\n" + endpoint + extra);
  }

  static SimServerOptions Defaults() {
    SimServerOptions o;
    o.pipe_name = PipeName();
    o.serve_ipv6 = false;
    o.publish_ports = false;
    return o;
  }

  static void WriteConfig(const std::string& text) {
    HANDLE file = CreateFileW(L"SimBus.cfg", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(file);
  }

  SimBusResult Open(SimBusHandle* h, HANDLE event = nullptr) {
    const SimBusResult r = SimBus_Open(h, "KVOHostile", nullptr, 0, event, 0);
    if (r == kSimBusOk) open_.push_back(*h);
    return r;
  }
  SimBusResult Close(SimBusHandle h) {
    std::erase(open_, h);
    return SimBus_Close(h);
  }

  // Opens and dispatches until the Open reply is in; the server's side of
  // the connection is number 1.
  void OpenAndTakeReply(SimBusHandle* h, Seen& seen, HANDLE event = nullptr) {
    ASSERT_EQ(Open(h, event), kSimBusOk);
    ASSERT_EQ(DispatchUntil(*h, seen, [&] { return !seen.records.empty(); }), kSimBusOk);
    ASSERT_EQ(seen.records.size(), 1u);
    ASSERT_EQ(seen.records[0].size(), kOpenReplySize);
    seen.records.clear();
  }

  static simbus::ClientConnection* Of(SimBusHandle h) { return static_cast<simbus::ClientConnection*>(h); }

  std::unique_ptr<SimServer> sim_;
  std::vector<SimBusHandle> open_;
  Reading before_;
  static inline std::vector<unsigned long> resting_threads_;
};

// A fixture object outside any test, for the warm-up.
class Warmer final : public HostileServer {
 public:
  using HostileServer::sim_;
  using HostileServer::StartServer;
  using HostileServer::WriteEndpoint;
  void TestBody() override {}
};

void HostileServer::SetUpTestSuite() {
  // Once for the process, whichever suite of these comes first.
  static bool warmed = false;
  if (warmed) return;
  warmed = true;
  // The first time this thread waits for a mutex another thread holds, or
  // on a condition with a time-out, its threading library opens handles it
  // keeps for good (a named mutex and its directory, a handle of this thread).
  {
    std::mutex m;
    std::condition_variable never;
    std::unique_lock lock(m);
    never.wait_for(lock, 1ms);
  }
  // The C library's first conversion of a floating-point number sets up
  // locks of its own, with blocks on the process heap.
  {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", 0.5);
  }
  // The test framework keeps a trace stack for each thread that scopes one,
  // watched by a thread of its own that holds a handle of this one.
  { SCOPED_TRACE("warm-up"); }
  {
    std::mutex held;
    std::atomic<bool> locked{false};
    std::thread other([&] {
      std::lock_guard lock(held);
      locked = true;
      Sleep(50);
    });
    while (!locked) Sleep(1);
    { std::lock_guard lock(held); }
    other.join();
  }
  // The threading library behind std::thread keeps each thread's record,
  // with an event of its own, for the next thread once one ends: a case
  // with more of the stand-in's threads alive at once than any before it
  // (timing decides, more often under load) would find one event more for
  // good. So as many as any case has, and more, are alive here at once.
  {
    constexpr int kThreadsAtOnce = 64;
    std::atomic<int> started{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreadsAtOnce; ++i) {
      threads.emplace_back([&] {
        ++started;
        while (!go) Sleep(1);
      });
    }
    while (started < kThreadsAtOnce) Sleep(1);
    go = true;
    for (auto& t : threads) t.join();
  }
  Warmer warm;
  SimServerOptions options = Defaults();
  options.serve_ipv6 = true;
  warm.StartServer(Link::Pipe, AcceptAction::Serve, "", options);
  // Each transport's link ended by the client after a burst long enough
  // that reads go on in the system's pool, by the server, and by a bad
  // length: the completion thread closes sockets too.
  std::uint32_t id = 0;
  for (Link link : {Link::Pipe, Link::Tcp, Link::Ipv6}) {
    for (int ending = 0; ending < 3; ++ending) {
      warm.WriteEndpoint(link, "");
      SimBusHandle h = nullptr;
      if (SimBus_Open(&h, "KVOHostileWarm", nullptr, 0, nullptr, 0) != kSimBusOk) continue;
      ++id;
      warm.sim_->WaitForRequests(id, 1, 30s);
      Seen seen;
      DispatchUntil(
          h, seen, [&] { return !seen.records.empty(); }, 30s);
      if (ending == 0) {
        Counted counted;
        for (int i = 0; i < 32; ++i) warm.sim_->SendBytes(id, Numbered(0, 2730));
        PollUntil(
            [&] {
              SimBus_CallDispatch(h, &CountInOrder, &counted);
              return counted.next >= 32 * 2730;
            },
            30s);
      } else {
        if (ending == 1) warm.sim_->CloseConnection(id);
        if (ending == 2) warm.sim_->SendBytes(id, Length(1));
        PollUntil([&] { return SimBus_CallDispatch(h, &Collect, &seen) != kSimBusOk; }, 30s);
      }
      SimBus_Close(h);
    }
  }
  warm.sim_.reset();
  DeleteFileW(L"SimBus.cfg");
  resting_threads_ = RestingThreads();
}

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

// How the link ends on one transport; a sound link (status 0) is proved by
// the sentinel coming through after the case's bytes.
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
  Ending pipe, tcp;
  std::string config;  // more lines of SimBus.cfg
};
void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

std::vector<StreamCase> StreamCases() {
  const Bytes r24 = Record(24, 1), r24b = Record(24, 2), r60 = Record(60, 3), r308 = Record(308, 4),
              r1000 = Record(1000, 5), r41088 = Record(kLargestDefault, 6), r100000 = Record(100000, 7),
              r1m = Record(kLargestEver, 8);
  return {
      // Every record whole and in order, however the writes cut them, up to
      // the largest length accepted by default.
      {"RecordsInOddPieces",
       {Pieces({1, 3, 7, 1000, 2, 4096}), Send(Concat({r24, r308, r1000, r41088, r60}))},
       {r24, r308, r1000, r41088, r60},
       kSound,
       kSound,
       ""},
      {"OneBytePerWrite", {Pieces({1}), Send(Concat({r24, r60}))}, {r24, r60}, kSound, kSound, ""},
      // A length above what is accepted is refused as soon as it is in; the
      // record before it is handed out, nothing after it.
      {"OneAboveTheLimitItsLengthAlone",
       {Send(Concat({r24, Length(kLargestDefault + 1)}))},
       {r24},
       kTooLarge,
       kTooLarge,
       ""},
      {"TheLargestLength", {Send(Concat({r60, Length(0xFFFFFFFFu), r24}))}, {r60}, kTooLarge, kTooLarge, ""},
      {"OneAboveARaisedLimit",
       {Send(Concat({r100000, Length(100001), r24}))},
       {r100000},
       kTooLarge,
       kTooLarge,
       "MaxReceiveSize=100000\r\n"},
      {"AboveOneMebibyteWhateverIsConfigured",
       {Send(Concat({r1m, Length(kLargestEver + 1), r24}))},
       {r1m},
       kTooLarge,
       kTooLarge,
       "MaxReceiveSize=4000000\r\n"},
      {"Length1", {Send(Concat({r24, Length(1), r24b}))}, {r24}, kBadLength, kBadLength, ""},
      {"Length2", {Send(Concat({r24, Length(2), r24b}))}, {r24}, kBadLength, kBadLength, ""},
      {"Length3", {Send(Concat({r24, Length(3), Zeros(20)}))}, {r24}, kBadLength, kBadLength, ""},
      // A run of zero bytes is an empty record, which no application is handed.
      {"RunsOfZeroBytes",
       {Send(Concat({Zeros(4), r24, Zeros(7), r60, Zeros(300), r24b}))},
       {r24, r60, r24b},
       kSound,
       kSound,
       ""},
      {"ZerosEndingAWrite",
       {Send(Concat({r24, Zeros(9)})), AwaitRecords(1), Send(r60)},
       {r24, r60},
       kSound,
       kSound,
       ""},
      // A record the server's end cuts off is never handed out. A pipe's
      // handle closed is a broken pipe; a disconnected one is not connected
      // any more (no failure the client names, so it closes as failed I/O);
      // a socket's FIN is a read of 0 bytes, its reset a reset.
      {"ARecordCutOffByTheClose",
       {Send(Concat({r24, Head(r308, 100)})), AwaitRecords(1), CloseLink()},
       {r24},
       {kPipeBroken, CloseReason::Disconnected},
       {kPeerClosed, CloseReason::PeerClosed},
       ""},
      {"ARecordCutOffByAReset",
       {Send(Concat({r24, Head(r308, 3)})), AwaitRecords(1), ResetLink()},
       {r24},
       {kPipeDisconnected, CloseReason::IoFailed},
       {kReset, CloseReason::Disconnected},
       ""},
  };
}

class StreamFaults : public HostileServer, public ::testing::WithParamInterface<std::tuple<StreamCase, Link>> {};

TEST_P(StreamFaults, EndAsDocumented) {
  const auto& [c, link] = GetParam();
  StartServer(link, AcceptAction::Serve, c.config);
  SimBusHandle h = nullptr;
  Seen seen;
  OpenAndTakeReply(&h, seen);
  ASSERT_TRUE(sim_->WaitForRequests(1, 1, 30s));
  for (const Step& step : c.steps) {
    switch (step.kind) {
      case Step::Send:
        ASSERT_TRUE(sim_->SendBytes(1, step.bytes));
        break;
      case Step::Pieces:
        sim_->SetOutputPieces(step.pieces, 1ms);
        break;
      case Step::AwaitRecords:
        ASSERT_EQ(DispatchUntil(h, seen, [&] { return seen.records.size() >= step.records; }), kSimBusOk);
        break;
      case Step::CloseLink:
        ASSERT_TRUE(sim_->CloseConnection(1));
        break;
      case Step::ResetLink:
        ASSERT_TRUE(sim_->ResetConnection(1));
        break;
    }
  }
  const Ending& ending = link == Link::Pipe ? c.pipe : c.tcp;
  if (ending.status == kSimBusOk) {
    ASSERT_TRUE(sim_->SendBytes(1, Sentinel()));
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
    EXPECT_EQ(answer, ending.status) << Hex(answer);
    EXPECT_EQ(Of(h)->CloseStatus(), ending.status) << Hex(Of(h)->CloseStatus());
    EXPECT_EQ(Of(h)->LastCloseReason(), ending.reason);
    EXPECT_EQ(SimBus_SetNotificationGroupPriority(h, 0, 1), ending.status);
    EXPECT_EQ(SimBus_MapClientEventToSimEvent(h, 1, "AXIS_THROTTLE1_SET"), ending.status);
    const std::size_t handed = seen.records.size();
    EXPECT_EQ(SimBus_CallDispatch(h, &Collect, &seen), ending.status);
    EXPECT_EQ(seen.records.size(), handed) << "nothing more once the link has closed";
    // The client's end is gone as well: the server sees it.
    EXPECT_TRUE(sim_->WaitForEnd(1, 30s));
  }
  ASSERT_EQ(seen.records.size(), c.handed.size());
  for (std::size_t i = 0; i < c.handed.size(); ++i)
    EXPECT_TRUE(seen.records[i] == c.handed[i]) << "record " << i << " of " << seen.records[i].size() << " bytes";
  EXPECT_EQ(Close(h), kSimBusOk);
}

INSTANTIATE_TEST_SUITE_P(Hostile, StreamFaults,
                         ::testing::Combine(::testing::ValuesIn(StreamCases()),
                                            ::testing::Values(Link::Pipe, Link::Tcp)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + LinkName(std::get<1>(info.param));
                         });

// ---- how the server takes a connection ----------------------------------------------

struct AcceptCase {
  const char* name;
  AcceptAction action;
  // Empty: the link stays sound. Else what may end it, depending on which of
  // the client's calls meets the end first: a completion's status, or a
  // call failing at once with its error as an HRESULT.
  std::vector<SimBusResult> pipe, tcp;
};
void PrintTo(const AcceptCase& c, std::ostream* os) { *os << c.name; }

std::vector<AcceptCase> AcceptCases() {
  return {
      // Stalled, then reading again: the Open reply comes late, and the
      // requests made meanwhile were kept.
      {"StallThenRecover", AcceptAction::Stall, {}, {}},
      // The Open reply never comes: SimBus_Open does not wait for it, and
      // nothing is handed out.
      {"NoOpenReply", AcceptAction::ServeWithoutOpenReply, {}, {}},
      {"CloseAtOnce",
       AcceptAction::Close,
       {kPipeBroken, kHrBrokenPipe, kHrNoData},
       {kPeerClosed, kReset, kHrConnReset, kHrConnAborted}},
      {"ResetAtOnce",
       AcceptAction::Reset,
       {kPipeDisconnected, kHrPipeNotConnected, kHrNoData, kPipeBroken},
       {kReset, kHrConnReset, kHrConnAborted}},
  };
}

class AcceptFaults : public HostileServer, public ::testing::WithParamInterface<std::tuple<AcceptCase, Link>> {};

TEST_P(AcceptFaults, EndAsDocumented) {
  const auto& [c, link] = GetParam();
  const std::vector<SimBusResult>& ends = link == Link::Pipe ? c.pipe : c.tcp;
  StartServer(link, c.action);
  SimBusHandle h = nullptr;
  const SimBusResult opened = Open(&h);
  ASSERT_TRUE(sim_->WaitForConnections(1, 30s));
  Seen seen;
  if (ends.empty()) {
    ASSERT_EQ(opened, kSimBusOk);
    EXPECT_EQ(SimBus_SetNotificationGroupPriority(h, 7, 1), kSimBusOk);
    if (c.action == AcceptAction::Stall) {
      EXPECT_EQ(SimBus_CallDispatch(h, &Collect, &seen), kSimBusOk);
      EXPECT_EQ(sim_->Connection(1)->request_count, 0u);
      ASSERT_TRUE(sim_->StallConnection(1, false));
    }
    ASSERT_TRUE(sim_->WaitForRequests(1, 2, 30s));
    if (c.action == AcceptAction::Stall) {
      ASSERT_EQ(DispatchUntil(h, seen, [&] { return !seen.records.empty(); }), kSimBusOk);
      EXPECT_EQ(seen.records[0].size(), kOpenReplySize);
    } else {
      // Nothing is on its way; a record would come after the second request
      // had been read, which it has.
      ASSERT_TRUE(sim_->SendBytes(1, Sentinel()));
      ASSERT_EQ(DispatchUntil(h, seen, [&] { return !seen.records.empty(); }), kSimBusOk);
      ASSERT_EQ(seen.records.size(), 1u);
      EXPECT_EQ(seen.records[0], Sentinel()) << "only the sentinel, no Open reply";
      EXPECT_EQ(simbus::Globals().ConnectionCount.load(), 1u);
    }
    EXPECT_FALSE(Of(h)->IsBroken());
    EXPECT_EQ(Close(h), kSimBusOk);
    EXPECT_TRUE(sim_->WaitForEnd(1, 30s));
    return;
  }
  SimBusResult status = opened;
  if (opened == kSimBusOk) {
    // The end reached the client after its Open record had left.
    status = DispatchUntil(h, seen, [] { return false; });
    EXPECT_EQ(SimBus_SetNotificationGroupPriority(h, 0, 1), status);
    EXPECT_EQ(Close(h), kSimBusOk);
    EXPECT_NE(std::find(ends.begin(), ends.end(), status), ends.end()) << Hex(status);
  } else {
    // The end met the open: the link's status, or E_FAIL when it met the
    // Open record itself (a failed open answers that, whatever ended it).
    EXPECT_EQ(h, nullptr);
    EXPECT_TRUE(opened == kSimBusFail || std::find(ends.begin(), ends.end(), opened) != ends.end())
        << Hex(opened) << " from SimBus_Open";
  }
  std::printf("[ accept   ] %s%s: %s %s\n", c.name, LinkName(link),
              opened ? "SimBus_Open answered" : "the link ended with", Hex(status).c_str());
}

INSTANTIATE_TEST_SUITE_P(Hostile, AcceptFaults,
                         ::testing::Combine(::testing::ValuesIn(AcceptCases()),
                                            ::testing::Values(Link::Pipe, Link::Tcp)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + LinkName(std::get<1>(info.param));
                         });

// Every transport of the chain switched off: SimBus_Open tries each (the
// pipe, IPv6 and IPv4 at the published ports, the default pipe), answers
// E_FAIL and keeps nothing of its attempts; switched on again, one at a
// time, the chain finds each.
TEST_F(HostileServer, TransportsSwitchedOffAndOn) {
  SimServerOptions options = Defaults();
  options.serve_ipv6 = true;
  options.publish_ports = true;
  StartServer(Link::Pipe, AcceptAction::Serve, "", options);
  for (Transport t : {Transport::Pipe, Transport::IPv6, Transport::IPv4})
    ASSERT_TRUE(sim_->SetTransportEnabled(t, false));
  SimBusHandle h = reinterpret_cast<SimBusHandle>(1);
  EXPECT_EQ(Open(&h), kSimBusFail);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(simbus::Globals().ConnectionCount.load(), 0u);
  EXPECT_EQ(simbus::Globals().WinsockStarted, 0);

  struct Expect {
    Transport on;
    const char* kind;
  };
  std::uint32_t id = 0;
  for (const Expect& e :
       {Expect{Transport::IPv4, "ipv4"}, Expect{Transport::IPv6, "ipv6"}, Expect{Transport::Pipe, "pipe"}}) {
    SCOPED_TRACE(e.kind);
    ASSERT_TRUE(sim_->SetTransportEnabled(e.on, true));
    ASSERT_EQ(Open(&h), kSimBusOk);
    ++id;
    ASSERT_TRUE(sim_->WaitForRequests(id, 1, 30s));
    EXPECT_EQ(sim_->Connection(id)->kind, e.kind);
    Seen seen;
    ASSERT_EQ(DispatchUntil(h, seen, [&] { return !seen.records.empty(); }), kSimBusOk);
    EXPECT_EQ(Close(h), kSimBusOk);
  }
}

// ---- floods and what comes after the close --------------------------------------------

class LinkFaults : public HostileServer, public ::testing::WithParamInterface<Link> {};

std::string ParamName(const ::testing::TestParamInfo<Link>& info) { return LinkName(info.param); }

// A server floods the link while the application never dispatches: the
// client keeps every record (there is no bound on what waits for dispatch),
// then a bad length closes the link once all of them are queued. Dispatch
// hands out each of them, in order, and answers E_ABORT; the close gives the
// memory back.
TEST_P(LinkFaults, AFloodNeverDispatchedIsKeptAndGivenBack) {
  const Link link = GetParam();
  constexpr std::uint32_t kPerWrite = 65520 / 24;
  constexpr std::uint32_t kWrites = 128;
  constexpr std::uint32_t kRecords = kPerWrite * kWrites;
  constexpr std::int64_t kFlooded = std::int64_t{kRecords} * 24;
  StartServer(link);
  SimBusHandle h = nullptr;
  Seen seen;
  OpenAndTakeReply(&h, seen);
  const census::HeapFigure open = census::WalkProcessHeap();
  for (std::uint32_t w = 0; w < kWrites; ++w) ASSERT_TRUE(sim_->SendBytes(1, Numbered(w * kPerWrite, kPerWrite)));
  ASSERT_TRUE(sim_->SendBytes(1, Length(1)));
  ASSERT_TRUE(PollUntil([&] { return Of(h)->IsBroken(); }, 60s));
  const census::HeapFigure reached = census::WalkProcessHeap();
  const std::int64_t held = reached.bytes - open.bytes;
  const double perRecord = static_cast<double>(held) / kRecords;
  std::printf(
      "[ flood    ] %s: %u records of 24 bytes (%lld bytes) held undispatched in %lld heap bytes "
      "(%.1f per record, %lld blocks); the heap reached %lld bytes\n",
      LinkName(link), kRecords, static_cast<long long>(kFlooded), static_cast<long long>(held), perRecord,
      static_cast<long long>(reached.blocks - open.blocks), static_cast<long long>(reached.bytes));
  // Each record waits as a 16-byte header and its bytes rounded up to 16;
  // blocks are sized for a read. Less than the records means some were not
  // kept; far more, a block or an allocation per record.
  EXPECT_GE(held, kFlooded);
  EXPECT_LE(held, 3 * kFlooded);

  Counted counted;
  EXPECT_EQ(SimBus_CallDispatch(h, &CountInOrder, &counted), kEAbort);
  EXPECT_EQ(counted.next, kRecords);
  EXPECT_EQ(counted.wrong, 0u);
  EXPECT_EQ(Of(h)->LastCloseReason(), CloseReason::BadRecordLength);
  // Dispatched, the queue keeps only bounded spares.
  const std::int64_t spare = census::WalkProcessHeap().bytes - open.bytes;
  std::printf("[ flood    ] %s: after dispatch %lld heap bytes above the open link\n", LinkName(link),
              static_cast<long long>(spare));
  EXPECT_LE(spare, 2 * 1024 * 1024);
  EXPECT_EQ(Close(h), kSimBusOk);
}

// Records keep coming while the application closes: SimBus_Close answers 0
// with the server still writing into its pauses, nothing more is handed out
// and nothing signalled once it has returned, and the server's writes fail
// once the client's end is gone.
TEST_P(LinkFaults, RecordsArrivingAfterTheClose) {
  const Link link = GetParam();
  StartServer(link);
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  SimBusHandle h = nullptr;
  Seen seen;
  OpenAndTakeReply(&h, seen, event);
  std::atomic<bool> refused{false};
  std::atomic<std::uint64_t> writes{0};
  std::thread flood([&] {
    const Bytes chunk = Numbered(0, 170);
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
      if (!sim_->SendBytes(1, chunk)) {
        refused = true;
        return;
      }
      ++writes;
    }
  });
  // Records flow before the close begins.
  EXPECT_EQ(DispatchUntil(h, seen, [&] { return seen.records.size() >= 500; }), kSimBusOk);
  const std::size_t handed = seen.records.size();
  const std::uint64_t writesBefore = writes.load();
  EXPECT_EQ(Close(h), kSimBusOk);
  const std::uint64_t writesDuring = writes.load() - writesBefore;
  ResetEvent(event);
  flood.join();
  EXPECT_TRUE(refused.load()) << "the server could still write after the close";
  EXPECT_GT(writesDuring, 0u) << "nothing arrived while the close went on";
  std::printf("[ closing  ] %s: %llu writes of 170 records reached the client during its close\n", LinkName(link),
              static_cast<unsigned long long>(writesDuring));
  EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "signalled after the close";
  // A pump of every connection finds none.
  SimBus_CallDispatch(nullptr, reinterpret_cast<DispatchProc>(static_cast<std::intptr_t>(-2)),
                      reinterpret_cast<void*>(static_cast<std::intptr_t>(-3)));
  EXPECT_EQ(seen.records.size(), handed);
  EXPECT_TRUE(sim_->WaitForEnd(1, 30s));
  CloseHandle(event);
}

// The server stops reading while the application goes on making requests:
// each answers 0, the writes back up behind the one outstanding, and the
// close with a write outstanding and blocks unwritten gives everything back.
TEST_P(LinkFaults, WritesBackedUpBehindAStalledServer) {
  const Link link = GetParam();
  StartServer(link);
  SimBusHandle h = nullptr;
  Seen seen;
  OpenAndTakeReply(&h, seen);
  ASSERT_TRUE(sim_->StallConnection(1, true));
  // More than a pipe's buffer holds (and less than the client lets wait on a
  // pipe before it refuses requests); TCP on the loopback holds far more, so
  // there the requests may all be written, and the case is the stall alone.
  const int requests = link == Link::Pipe ? 12000 : 4000;
  const census::HeapFigure open = census::WalkProcessHeap();
  for (int i = 0; i < requests; ++i) ASSERT_EQ(SimBus_SetNotificationGroupPriority(h, 1, i), kSimBusOk) << i;
  EXPECT_FALSE(Of(h)->IsBroken());
  const census::HeapFigure backedUp = census::WalkProcessHeap();
  std::printf(
      "[ stalled  ] %s: %d requests of 24 bytes made while the server reads nothing: %lld heap bytes in %lld "
      "blocks more\n",
      LinkName(link), requests, static_cast<long long>(backedUp.bytes - open.bytes),
      static_cast<long long>(backedUp.blocks - open.blocks));
  EXPECT_EQ(Close(h), kSimBusOk);
  ASSERT_TRUE(sim_->StallConnection(1, false));
  ASSERT_TRUE(sim_->WaitForEnd(1, 30s));
  const std::size_t requested = 296 + static_cast<std::size_t>(requests) * 24;
  const std::size_t received = sim_->ReceivedBytes(1).size();
  std::printf("[ stalled  ] %s: %zu of %zu request bytes reached the server\n", LinkName(link), received, requested);
  if (link == Link::Pipe) {
    EXPECT_LT(received, requested) << "the writes never backed up";
  }
  EXPECT_LE(received, requested);
}

INSTANTIATE_TEST_SUITE_P(Hostile, LinkFaults, ::testing::Values(Link::Pipe, Link::Tcp), ParamName);

// ---- client faults reported and not fixed yet ------------------------------------------
// Each a test named DISABLED_..., run by simbus.hostile.faults, which stays
// disabled until the fix. None is open now.

// Requests made while the server reads nothing wait in memory, within a
// bound. On TCP, a byte stream, flushes behind the backlog share blocks, so
// the memory is in proportion to the bytes (20,000 requests of 24 bytes
// once held about 10.9 MB in about 20,000 blocks). A message-mode pipe
// keeps one write per flush; there the request side's limit holds the
// memory, and a request past it is refused with its own status, the link
// left open.
void RequestsBehindAStall(Link link, SimBusHandle h) {
  constexpr int kRequests = 20000;
  const census::HeapFigure open = census::WalkProcessHeap();
  int accepted = 0;
  SimBusResult refused = kSimBusOk;
  for (; accepted < kRequests; ++accepted) {
    refused = SimBus_SetNotificationGroupPriority(h, 1, accepted);
    if (refused != kSimBusOk) break;
  }
  const census::HeapFigure backedUp = census::WalkProcessHeap();
  const std::int64_t held = backedUp.bytes - open.bytes;
  if (link == Link::Pipe) {
    EXPECT_TRUE(refused == kSimBusOk || refused == kSimBusSendBacklogFull) << std::hex << refused;
    EXPECT_LE(held, std::int64_t{simbus::kMaxSendBacklog} + 1024 * 1024) << "after " << accepted << " requests";
  } else {
    EXPECT_EQ(accepted, kRequests);
    EXPECT_LE(held, std::int64_t{4} * 24 * kRequests + 256 * 1024)
        << "in " << backedUp.blocks - open.blocks << " blocks";
  }
}

TEST_F(HostileServer, RequestsBehindAStalledPipeServerAreBounded) {
  StartServer(Link::Pipe);
  SimBusHandle h = nullptr;
  Seen seen;
  OpenAndTakeReply(&h, seen);
  ASSERT_TRUE(sim_->StallConnection(1, true));
  RequestsBehindAStall(Link::Pipe, h);
  EXPECT_EQ(Close(h), kSimBusOk);
  ASSERT_TRUE(sim_->StallConnection(1, false));
  EXPECT_TRUE(sim_->WaitForEnd(1, 30s));
}

TEST_F(HostileServer, RequestsBehindAStalledTcpServerHoldMemoryInProportion) {
  StartServer(Link::Tcp);
  SimBusHandle h = nullptr;
  Seen seen;
  OpenAndTakeReply(&h, seen);
  ASSERT_TRUE(sim_->StallConnection(1, true));
  RequestsBehindAStall(Link::Tcp, h);
  EXPECT_EQ(Close(h), kSimBusOk);
  ASSERT_TRUE(sim_->StallConnection(1, false));
  EXPECT_TRUE(sim_->WaitForEnd(1, 30s));
}

}  // namespace
