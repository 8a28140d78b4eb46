// The stand-in over real pipes and sockets under Wine, seen from raw Win32
// clients: the Open reply, request recording, event records, the registry
// ports, and the faults it can put on a connection.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "port_registry.h"
#include "raw_clients.h"
#include "sim_script.h"
#include "sim_server.h"

namespace {

using namespace std::chrono_literals;
using simtest::Bytes;
using simtest::PipeClient;
using simtest::ReadEnd;
using simtest::SocketClient;
using simtest::WordAt;
using simstandin::FullPipeName;
using simstandin::Transport;

// WSAStartup is counted per process, so each start needs its own cleanup.
class WinsockScope {
 public:
  WinsockScope() {
    WSADATA d;
    WSAStartup(MAKEWORD(2, 2), &d);
  }
  ~WinsockScope() { WSACleanup(); }
};

// A started server and the lines it logged. Unless a test is about them, it
// serves a pipe of its own name and leaves the registry alone, so that other
// programs on the prefix's default pipe and ports do not meet it.
class StandIn : public ::testing::Test {
 protected:
  static simstandin::SimServerOptions Options() {
    simstandin::SimServerOptions options;
    // The running test's name makes the pipe name differ from test to test. Parameterized tests
    // have a slash in theirs, as in ".../pipe", which becomes a dot.
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::wstring name = L"SimStandInTest\\";
    for (const char* c = test->name(); *c; ++c) name.push_back(*c == '/' ? L'.' : static_cast<wchar_t>(*c));
    options.pipe_name = name;
    options.publish_ports = false;
    return options;
  }
  void Start() { Start(Options()); }
  void Start(simstandin::SimServerOptions options) {
    // Set before the server is built, as the server gets its options there. The callback runs on
    // the server's threads and holds `this`, so the server must end before the fixture does.
    options.log = [this](const std::string& line) {
      {
        std::lock_guard lock(log_mutex_);
        log_.push_back(line);
      }
      // Notified after the lock is released, so that the woken waiter can take it at once.
      log_grew_.notify_all();
    };
    server_ = std::make_unique<simstandin::SimServer>(options);
    ASSERT_TRUE(server_->Start());
  }
  // Needed because members are destroyed in reverse order: the log, its condition variable and its
  // mutex would go before `server_`, whose threads may still be logging.
  void TearDown() override { server_.reset(); }

  // Whether the line has been logged by now.
  bool Logged(const std::string& line) {
    std::lock_guard lock(log_mutex_);
    return std::find(log_.begin(), log_.end(), line) != log_.end();
  }
  // Whether the line is logged within a generous bound: the stand-in logs on
  // its own threads, possibly after the client has seen what it sent.
  bool LoggedSoon(const std::string& line) {
    std::unique_lock lock(log_mutex_);
    // The condition is checked before the first wait, so a line already logged returns at once;
    // only a missing line costs the full 20 seconds.
    return log_grew_.wait_for(lock, std::chrono::seconds(20),
                              [&] { return std::find(log_.begin(), log_.end(), line) != log_.end(); });
  }

  simstandin::SimServer& sim() { return *server_; }

  // Declared first, so Winsock is up before the server exists and is released after everything
  // else in the fixture.
  WinsockScope winsock_;
  std::unique_ptr<simstandin::SimServer> server_;
  std::mutex log_mutex_;
  std::condition_variable log_grew_;
  std::vector<std::string> log_;
};

// Any of the three transports behind one face.
class AnyClient {
 public:
  // Exactly one of the two pointers is set, and the other methods choose by `pipe_`. The port is
  // asked for at this moment, so the transport must already be listening.
  AnyClient(Transport t, simstandin::SimServer& sim) {
    if (t == Transport::Pipe) {
      pipe_ = std::make_unique<PipeClient>(sim.PipeName());
    } else {
      socket_ = std::make_unique<SocketClient>(t == Transport::IPv4 ? AF_INET : AF_INET6, sim.Port(t));
    }
  }
  bool ok() const { return pipe_ ? pipe_->ok() : socket_->ok(); }
  bool Write(const Bytes& b) { return pipe_ ? pipe_->Write(b) : socket_->Write(b); }
  simtest::ReadResult Read(std::size_t n, std::chrono::milliseconds timeout = 5s, int* reads = nullptr) {
    return pipe_ ? simtest::ReadExactly(*pipe_, n, timeout, reads)
                 : simtest::ReadExactly(*socket_, n, timeout, reads);
  }

 private:
  std::unique_ptr<PipeClient> pipe_;
  std::unique_ptr<SocketClient> socket_;
};

// These names serve twice: as the suffix of each test's name and as the `kind` the server is
// expected to report for a connection.
const char* TransportName(Transport t) {
  return t == Transport::Pipe ? "pipe" : t == Transport::IPv4 ? "ipv4" : "ipv6";
}

// StandIn already derives from Test, so only the parameter interface is added; TestWithParam would
// bring in a second Test base.
class EachTransport : public StandIn, public ::testing::WithParamInterface<Transport> {};

TEST_P(EachTransport, AnswersOpenAndRecordsEveryRequestByteForByte) {
  Start();
  AnyClient client(GetParam(), sim());
  ASSERT_TRUE(client.ok());
  const std::vector<Bytes> requests = {
      simtest::OpenRequest("KVOGauge"), simtest::MapRequest(1, "AXIS_THROTTLE1_SET", 2),
      simtest::GroupRequest(0, 1, 1, 3), simtest::PriorityRequest(0, 10000000, 4)};
  const Bytes stream = simtest::Concat(requests);
  // Cut where no record boundary is, as a transport may.
  ASSERT_TRUE(client.Write(Bytes(stream.begin(), stream.begin() + 2)));
  // The first piece ended inside the length word of Open. This one ends at byte 300, four bytes
  // into the map request that begins at 296, so a whole record and the start of the next arrive
  // together.
  ASSERT_TRUE(client.Write(Bytes(stream.begin() + 2, stream.begin() + 300)));
  ASSERT_TRUE(client.Write(Bytes(stream.begin() + 300, stream.end())));

  const auto reply = client.Read(308);
  ASSERT_EQ(reply.end, ReadEnd::Data);
  EXPECT_EQ(WordAt(reply.bytes, 0), 308u);
  EXPECT_EQ(WordAt(reply.bytes, 8), 2u);
  EXPECT_EQ(WordAt(reply.bytes, 300), 1u);

  // The reply proves only that Open was handled. The other three requests may still be on their
  // way, so the records are compared after all four are in.
  ASSERT_TRUE(sim().WaitForRequests(1, 4, 5s));
  EXPECT_EQ(sim().Requests(1), requests);
  EXPECT_EQ(sim().ReceivedBytes(1), stream);
  const auto info = sim().Connection(1);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->kind, TransportName(GetParam()));
  EXPECT_EQ(info->application_name, "KVOGauge");
  EXPECT_TRUE(sim().IsMasked("AXIS_THROTTLE1_SET"));
}

TEST_P(EachTransport, MaskedMovementReachesTheClientAndLeavesTheLever) {
  Start();
  {
    // The block ends the client's life: its destructor closes the connection, which the second
    // half of the test depends on.
    AnyClient client(GetParam(), sim());
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(client.Write(simtest::Concat(
        {simtest::OpenRequest("KVOGauge"), simtest::MapRequest(2, "AXIS_THROTTLE2_SET", 2),
         simtest::GroupRequest(0, 2, 1, 3), simtest::PriorityRequest(0, 10000000, 4)})));
    ASSERT_EQ(client.Read(308).end, ReadEnd::Data);
    // The movement masks only once the group and its priority have been taken in. Moving right
    // after the Open reply could come too early and be applied.
    ASSERT_TRUE(sim().WaitForRequests(1, 4, 5s));

    const auto outcome = sim().MoveAxis("AXIS_THROTTLE2_SET", 8192);
    EXPECT_FALSE(outcome.applied);
    const auto event = client.Read(24);
    ASSERT_EQ(event.end, ReadEnd::Data);
    EXPECT_EQ(WordAt(event.bytes, 0), 24u);
    EXPECT_EQ(WordAt(event.bytes, 8), 4u);
    EXPECT_EQ(WordAt(event.bytes, 12), 0u);
    EXPECT_EQ(WordAt(event.bytes, 16), 2u);
    EXPECT_EQ(WordAt(event.bytes, 20), 8192u);
    EXPECT_EQ(sim().AppliedPosition("AXIS_THROTTLE2_SET"), std::nullopt);
  }
  // The client has gone: the simulator moves its own lever again.
  ASSERT_TRUE(sim().WaitForEnd(1, 5s));
  EXPECT_EQ(sim().Connection(1)->end_reason, "peer-closed");
  // The same event moves freely now, although no request ever took it out of the group.
  EXPECT_TRUE(sim().MoveAxis("AXIS_THROTTLE2_SET", -100).applied);
  EXPECT_EQ(sim().AppliedPosition("AXIS_THROTTLE2_SET"), std::optional<std::int32_t>(-100));
}

INSTANTIATE_TEST_SUITE_P(Transports, EachTransport,
                         ::testing::Values(Transport::Pipe, Transport::IPv4, Transport::IPv6),
                         [](const auto& info) { return std::string(TransportName(info.param)); });

// Gives nothing when the key or the value is missing, when the value is not a string, or when it
// does not fit.
std::optional<std::wstring> RegistryText(const wchar_t* value) {
  wchar_t text[64] = {};
  // The size is in bytes and holds back one character, 126 of 128, so the zeroed array stays
  // terminated even if the stored text has no terminator.
  DWORD type = 0, size = sizeof text - sizeof(wchar_t);
  HKEY key;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, simstandin::kPortRegistryKey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  const LONG r = RegQueryValueExW(key, value, nullptr, &type, reinterpret_cast<BYTE*>(text), &size);
  // Closed before the result is judged, so both ways out leave no open key.
  RegCloseKey(key);
  if (r != ERROR_SUCCESS || type != REG_SZ) return std::nullopt;
  return std::wstring(text);
}

TEST_F(StandIn, ServesTheDefaultPipe) {
  simstandin::SimServerOptions options = Options();
  options.pipe_name = simstandin::kDefaultPipeName;
  Start(options);
  EXPECT_EQ(sim().PipeName(), L"\\\\.\\pipe\\SimVendor SimHost v4\\SimBus");
  AnyClient client(Transport::Pipe, sim());
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(client.Write(simtest::OpenRequest("KVOGauge")));
  EXPECT_EQ(client.Read(308).end, ReadEnd::Data);
}

TEST_F(StandIn, PublishesItsPortsAsTextAndRemovesThem) {
  simstandin::SimServerOptions options = Options();
  options.publish_ports = true;
  // With IPv6 off the server has no port of its own to write there, so the planted value 2 can
  // only vanish if the server removes it.
  options.serve_ipv6 = false;
  // A stale value from an earlier run must not survive.
  ASSERT_TRUE(simstandin::PublishPorts(1, 2));
  Start(options);
  EXPECT_EQ(RegistryText(simstandin::kPortValueIPv4), std::to_wstring(sim().Port(Transport::IPv4)));
  EXPECT_EQ(RegistryText(simstandin::kPortValueIPv6), std::nullopt);
  // Stopping takes the value away; the check does not wait for the server object to be destroyed.
  server_->Stop();
  EXPECT_EQ(RegistryText(simstandin::kPortValueIPv4), std::nullopt);
}

TEST_F(StandIn, ATransportSwitchedOffRefusesAndComesBackOnItsPort) {
  simstandin::SimServerOptions options = Options();
  options.serve_pipe = false;
  options.serve_ipv6 = false;
  Start(options);
  // Only IPv4 listens.
  EXPECT_EQ(PipeClient(FullPipeName(options.pipe_name)).error(),
            static_cast<unsigned long>(ERROR_FILE_NOT_FOUND));
  // Remembered before the transport goes off, both to try it while nobody listens and to compare
  // it afterwards.
  const std::uint16_t port = sim().Port(Transport::IPv4);
  EXPECT_TRUE(SocketClient(AF_INET, port).ok());

  ASSERT_TRUE(sim().SetTransportEnabled(Transport::IPv4, false));
  SocketClient refused(AF_INET, port);
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), static_cast<unsigned long>(WSAECONNREFUSED));

  ASSERT_TRUE(sim().SetTransportEnabled(Transport::IPv4, true));
  // The same port must come back, so that a client that read it earlier still finds the server.
  EXPECT_EQ(sim().Port(Transport::IPv4), port);
  AnyClient again(Transport::IPv4, sim());
  ASSERT_TRUE(again.ok());
  ASSERT_TRUE(again.Write(simtest::OpenRequest("x")));
  EXPECT_EQ(again.Read(308).end, ReadEnd::Data);
  EXPECT_FALSE(sim().SetTransportEnabled(Transport::Pipe, true));  // never served
}

TEST_F(StandIn, PipeSwitchedOffIsGoneAndServesAgainWhenOn) {
  simstandin::SimServerOptions options = Options();
  options.pipe_name = L"SimStandInTest\\Switch";
  options.serve_ipv4 = options.serve_ipv6 = false;
  Start(options);
  EXPECT_EQ(sim().PipeName(), L"\\\\.\\pipe\\SimStandInTest\\Switch");
  ASSERT_TRUE(sim().SetTransportEnabled(Transport::Pipe, false));
  // Not found means that no instance of the pipe exists. That differs from busy, where instances
  // exist but all are taken.
  EXPECT_EQ(PipeClient(sim().PipeName()).error(), static_cast<unsigned long>(ERROR_FILE_NOT_FOUND));
  ASSERT_TRUE(sim().SetTransportEnabled(Transport::Pipe, true));
  AnyClient client(Transport::Pipe, sim());
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(client.Write(simtest::OpenRequest("x")));
  EXPECT_EQ(client.Read(308).end, ReadEnd::Data);
}

TEST_F(StandIn, BusyPipeTurnsClientsAwayUntilAnInstanceIsFreed) {
  simstandin::SimServerOptions options = Options();
  options.serve_ipv4 = options.serve_ipv6 = false;
  Start(options);
  const std::wstring name = sim().PipeName();

  // The hold has to outlast the attempt to open in the next line, and be well under the 5 seconds
  // the wait after it allows.
  ASSERT_TRUE(sim().HoldPipeBusy(500ms));
  EXPECT_EQ(PipeClient(name).error(), static_cast<unsigned long>(ERROR_PIPE_BUSY));
  // Returns as soon as an instance is free, and so stands for the end of the hold without a fixed
  // sleep.
  ASSERT_TRUE(WaitNamedPipeW(name.c_str(), 5000)) << GetLastError();
  AnyClient client(Transport::Pipe, sim());
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(client.Write(simtest::OpenRequest("after-busy")));
  EXPECT_EQ(client.Read(308).end, ReadEnd::Data);

  // A wait shorter than the hold runs out.
  ASSERT_TRUE(sim().HoldPipeBusy(3000ms));
  // 200 ms against a hold of 3000: the wait runs out, and the open after it still falls well
  // inside the hold.
  EXPECT_FALSE(WaitNamedPipeW(name.c_str(), 200));
  EXPECT_EQ(PipeClient(name).error(), static_cast<unsigned long>(ERROR_PIPE_BUSY));
  // The connection made before the hold is still served.
  ASSERT_TRUE(client.Write(simtest::OpenRequest("again", 2)));
  EXPECT_EQ(client.Read(308).end, ReadEnd::Data);
  EXPECT_TRUE(LoggedSoon("busy start ms=3000"));
}

TEST_F(StandIn, StalledConnectionIsAcceptedButNotReadUntilResumed) {
  Start();
  // Set before the client connects, because the action is taken when a connection is accepted.
  sim().SetAcceptAction(simstandin::AcceptAction::Stall);
  AnyClient client(Transport::Pipe, sim());
  ASSERT_TRUE(client.ok());
  // The write must complete although the server is not reading, so it relies on the pipe to hold
  // the 296 bytes.
  ASSERT_TRUE(client.Write(simtest::OpenRequest("stalled")));
  // A short timeout, since silence is the expected outcome and the whole of it is waited out.
  EXPECT_EQ(client.Read(308, 300ms).end, ReadEnd::Timeout);
  ASSERT_TRUE(sim().WaitForConnections(1, 5s));
  EXPECT_EQ(sim().Connection(1)->request_count, 0u);

  ASSERT_TRUE(sim().StallConnection(1, false));
  // Nothing is sent again: the reply answers the Open written during the stall, which was kept and
  // not lost.
  EXPECT_EQ(client.Read(308).end, ReadEnd::Data);
  EXPECT_EQ(sim().Requests(1), std::vector<Bytes>{simtest::OpenRequest("stalled")});
}

// How the client sees the end of a connection the server ends.
struct EndCase {
  const char* what;
  Transport transport;
  simstandin::AcceptAction at_accept;  // Serve: ended on command after Open
  // Must agree with `at_accept`, false for Close and true for Reset, because the expected end
  // reason is worked out from this field alone.
  bool reset;
  ReadEnd read_end;
  // Zero for sockets whose stream simply ends, as that is no error; pipes have a code for either
  // end.
  unsigned long read_error;
  bool write_after_fails;
};

class ServerEnds : public StandIn, public ::testing::WithParamInterface<EndCase> {};

TEST_P(ServerEnds, ClientSeesTheEndItWasGiven) {
  const EndCase& c = GetParam();
  Start();
  // Must come before the connect, or the connection would be accepted with the normal action.
  sim().SetAcceptAction(c.at_accept);
  AnyClient client(c.transport, sim());
  ASSERT_TRUE(client.ok());
  // Open is completed first, so that connection 1 surely exists when it is ended and its reply has
  // been read. Otherwise the next read could find data in place of the end.
  if (c.at_accept == simstandin::AcceptAction::Serve) {
    ASSERT_TRUE(client.Write(simtest::OpenRequest("x")));
    ASSERT_EQ(client.Read(308).end, ReadEnd::Data);
    ASSERT_TRUE(c.reset ? sim().ResetConnection(1) : sim().CloseConnection(1));
  }
  const auto r = client.Read(1);
  if (c.transport != Transport::Pipe && c.reset && r.end == ReadEnd::Failed) {
    // Windows reports the reset on the read; Wine reports an end of stream
    // there and the reset on the next write.
    EXPECT_EQ(r.error, static_cast<unsigned long>(WSAECONNRESET));
  } else {
    EXPECT_EQ(r.end, c.read_end);
    EXPECT_EQ(r.error, c.read_error);
  }
  // A peer that only closed still takes one more write; a reset one does not.
  EXPECT_EQ(!client.Write(simtest::OpenRequest("late", 2)), c.write_after_fails);
  ASSERT_TRUE(sim().WaitForEnd(1, 5s));
  EXPECT_EQ(sim().Connection(1)->end_reason, c.reset ? "reset" : "closed");
}

using simstandin::AcceptAction;
// On a pipe, close and reset differ in the error code and both refuse the late write. On a socket
// both read as an end of stream with no error, and only the late write tells them apart.
INSTANTIATE_TEST_SUITE_P(
    Ends, ServerEnds,
    ::testing::Values(
        EndCase{"pipe_close", Transport::Pipe, AcceptAction::Serve, false, ReadEnd::Closed, ERROR_BROKEN_PIPE, true},
        EndCase{"pipe_reset", Transport::Pipe, AcceptAction::Serve, true, ReadEnd::Closed, ERROR_PIPE_NOT_CONNECTED, true},
        EndCase{"pipe_close_at_accept", Transport::Pipe, AcceptAction::Close, false, ReadEnd::Closed, ERROR_BROKEN_PIPE, true},
        EndCase{"pipe_reset_at_accept", Transport::Pipe, AcceptAction::Reset, true, ReadEnd::Closed, ERROR_PIPE_NOT_CONNECTED, true},
        EndCase{"ipv4_close", Transport::IPv4, AcceptAction::Serve, false, ReadEnd::Closed, 0, false},
        EndCase{"ipv4_reset", Transport::IPv4, AcceptAction::Serve, true, ReadEnd::Closed, 0, true},
        EndCase{"ipv6_close_at_accept", Transport::IPv6, AcceptAction::Close, false, ReadEnd::Closed, 0, false},
        EndCase{"ipv6_reset_at_accept", Transport::IPv6, AcceptAction::Reset, true, ReadEnd::Closed, 0, true}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(StandIn, OutgoingRecordsCanLeaveInOddPieces) {
  Start();
  // The sizes are used in turn and start over when they run out, until the record has been sent.
  sim().SetOutputPieces({1, 3, 2}, 3ms);
  AnyClient client(Transport::Pipe, sim());
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(client.Write(simtest::OpenRequest("pieces")));
  int reads = 0;
  const auto reply = client.Read(308, 5s, &reads);
  ASSERT_EQ(reply.end, ReadEnd::Data);
  // Only more than one is asked for: several pieces may be waiting when the client reads, so it
  // can need fewer reads than the server made writes.
  EXPECT_GT(reads, 1);
  EXPECT_EQ(WordAt(reply.bytes, 0), 308u);
  EXPECT_EQ(WordAt(reply.bytes, 8), 2u);
  EXPECT_EQ(WordAt(reply.bytes, 300), 1u);
  // 1+3+2 repeated over 308 bytes: 51 rounds, then 1 and 1.
  EXPECT_TRUE(LoggedSoon("pieces 1 size=308 writes=155"));

  // An empty list goes back to sending records whole.
  sim().SetOutputPieces({});
  ASSERT_TRUE(client.Write(simtest::OpenRequest("whole", 2)));
  ASSERT_EQ(client.Read(308).end, ReadEnd::Data);
  // The absence of a line cannot be waited for, so this looks only at what has been logged by now.
  EXPECT_FALSE(Logged("pieces 1 size=308 writes=1"));
}

TEST_F(StandIn, AStreamItCannotCutIsClosed) {
  Start();
  AnyClient client(Transport::IPv4, sim());
  ASSERT_TRUE(client.ok());
  Bytes bad;
  // A length of 2 is less than the length word itself, so these four bytes are enough to end the
  // connection.
  simtest::PutWord(bad, 2);
  ASSERT_TRUE(client.Write(bad));
  EXPECT_EQ(client.Read(1).end, ReadEnd::Closed);
  ASSERT_TRUE(sim().WaitForEnd(1, 5s));
  EXPECT_EQ(sim().Connection(1)->end_reason, "bad-stream");
}

TEST_F(StandIn, ASecondServerOnTheSamePipeFailsToStart) {
  simstandin::SimServerOptions options = Options();
  // With both socket transports off, the pipe's name is the only thing the two servers can clash
  // over.
  options.serve_ipv4 = options.serve_ipv6 = false;
  Start(options);
  // Start took its options by value, so this copy has no log callback and the second server does
  // not write into the fixture's log.
  simstandin::SimServer second(options);
  EXPECT_FALSE(second.Start());
}

}  // namespace

namespace {

// The command language, on a server that serves nothing.
TEST(SimScriptTest, CommandsActAndReportAndBadOnesCount) {
  simstandin::SimServerOptions options;
  // With no transport there are no connections either, which is what makes the commands naming
  // connection 1 or 9 fail below.
  options.serve_pipe = options.serve_ipv4 = options.serve_ipv6 = false;
  options.publish_ports = false;
  simstandin::SimServer sim(options);
  ASSERT_TRUE(sim.Start());
  std::vector<std::string> out;
  simstandin::SimScript script(sim, [&](const std::string& line) { out.push_back(line); });

  // Comments and empty lines are passed over and do not count as failures.
  EXPECT_TRUE(script.RunLine("# a comment"));
  EXPECT_TRUE(script.RunLine(""));
  // The carriage return at the end, as left by a file with Windows line ends, must not become part
  // of the number.
  EXPECT_TRUE(script.RunLine("move AXIS_THROTTLE1_SET 8192\r"));
  EXPECT_TRUE(script.RunLine("position AXIS_THROTTLE1_SET"));
  EXPECT_TRUE(script.RunLine("position AXIS_THROTTLE2_SET"));
  EXPECT_EQ(script.Failures(), 0);
  EXPECT_EQ(sim.AppliedPosition("AXIS_THROTTLE1_SET"), std::optional<std::int32_t>(8192));

  // Each line fails in its own way: an unknown command, a missing or malformed value, a negative
  // time, a piece of size zero, a transport that was never served, connections that do not exist,
  // or a wait that runs out.
  for (const char* bad : {"bogus", "move AXIS_THROTTLE1_SET", "move AXIS_THROTTLE1_SET 12x",
                          "sleep -1", "pieces 1,0", "transport pipe on", "busy 100",
                          "stall 1 on", "close 9", "wait-connections 1 50"}) {
    // The result says whether to go on, not whether the command worked. A bad line still gives
    // true and is counted; only "quit" gives false.
    EXPECT_TRUE(script.RunLine(bad)) << bad;
  }
  EXPECT_EQ(script.Failures(), 10);
  // Neither faulty move touched the position set earlier; "12x" is refused whole and not read as
  // 12.
  EXPECT_EQ(sim.AppliedPosition("AXIS_THROTTLE1_SET"), std::optional<std::int32_t>(8192));
  EXPECT_FALSE(script.RunLine("quit"));

  const std::vector<std::string> expected_start = {"position AXIS_THROTTLE1_SET 8192 free",
                                                   "position AXIS_THROTTLE2_SET none free"};
  // Guards the `begin() + 2` below, which would run past the end of a shorter list.
  ASSERT_GE(out.size(), 2u);
  // The two position reports come first, so the successful move ahead of them wrote no line.
  EXPECT_EQ(std::vector<std::string>(out.begin(), out.begin() + 2), expected_start);
  EXPECT_EQ(out.back(), "quit");
}

TEST(SimScriptTest, PieceSizesParse) {
  EXPECT_EQ(simstandin::ParseSizes("1,3,2"), (std::vector<std::size_t>{1, 3, 2}));
  EXPECT_EQ(simstandin::ParseSizes("7"), (std::vector<std::size_t>{7}));
  // An empty list is how a refusal shows, and one bad element spoils the whole text: "1,a" does
  // not give {1}.
  for (const char* bad : {"", "1,,2", "0", "-1", "1,a", "2,"}) {
    EXPECT_TRUE(simstandin::ParseSizes(bad).empty()) << bad;
  }
}

}  // namespace
