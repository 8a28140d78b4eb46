// The loopback server itself, against a raw socket client: the Open exchange
// answered as the stand-in answers it, every byte recorded as it came, and
// each scripted fault seen on the wire as a client sees it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>

#include "loopback_server.h"
#include "request_bytes.h"

namespace {

using namespace std::chrono_literals;
using loopback::AcceptAction;
using loopback::Family;
using loopback::LoopbackServer;
using simtest::Bytes;

int Connect(Family family, std::uint16_t port) {
  const int s = socket(family == Family::IPv4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  sockaddr_storage address{};
  socklen_t length;
  if (family == Family::IPv4) {
    auto* a = reinterpret_cast<sockaddr_in*>(&address);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof(sockaddr_in);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&address);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    a->sin6_addr = in6addr_loopback;
    length = sizeof(sockaddr_in6);
  }
  if (connect(s, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    close(s);
    return -1;
  }
  return s;
}

bool SendAll(int s, const Bytes& b) { return send(s, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size()); }

// Reads until `count` bytes are in, the end, or the bound; answers what came
// and how the stream ended (0 for none yet, else recv's 0 or -errno).
struct Received {
  Bytes bytes;
  int end = 1;
  int reads = 0;
};
Received ReadUpTo(int s, std::size_t count, std::chrono::milliseconds bound = 30s) {
  Received r;
  const auto until = std::chrono::steady_clock::now() + bound;
  while (r.bytes.size() < count && std::chrono::steady_clock::now() < until) {
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    std::uint8_t buffer[65536];
    const ssize_t n = recv(s, buffer, sizeof buffer, 0);
    if (n <= 0) {
      r.end = n == 0 ? 0 : -errno;
      break;
    }
    ++r.reads;
    r.bytes.insert(r.bytes.end(), buffer, buffer + n);
  }
  return r;
}

class LoopbackServerTest : public ::testing::TestWithParam<Family> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start());
    port_ = server_.Port(GetParam());
    if (port_ == 0) GTEST_SKIP() << "no loopback address of this family on this machine";
  }
  void TearDown() override {
    if (s_ >= 0) close(s_);
  }
  // Connects and opens; the reply is read.
  void Open(const char* name = "Loopback", std::uint32_t link_id = 1) {
    s_ = Connect(GetParam(), port_);
    ASSERT_GE(s_, 0);
    ASSERT_TRUE(SendAll(s_, simtest::OpenRequest(name)));
    const Received reply = ReadUpTo(s_, 308);
    ASSERT_EQ(reply.bytes.size(), 308u);
    EXPECT_EQ(simtest::WordAt(reply.bytes, 0), 308u);
    EXPECT_EQ(simtest::WordAt(reply.bytes, 8), 2u);   // the Open reply's kind
    EXPECT_EQ(simtest::WordAt(reply.bytes, 300), link_id);  // one more per connection
  }
  LoopbackServer server_{{}};
  std::uint16_t port_ = 0;
  int s_ = -1;
};

TEST_P(LoopbackServerTest, AnswersOpenAndRecordsEveryByte) {
  Open("RawClient");
  const Bytes requests = simtest::Concat({simtest::MapRequest(1, "AXIS_THROTTLE1_SET", 2),
                                          simtest::GroupRequest(0, 1, 1, 3), simtest::PriorityRequest(0, 10000000, 4)});
  // In two writes that split a record: the recording is the bytes as they came.
  ASSERT_TRUE(SendAll(s_, Bytes(requests.begin(), requests.begin() + 100)));
  ASSERT_TRUE(SendAll(s_, Bytes(requests.begin() + 100, requests.end())));
  ASSERT_TRUE(server_.WaitForRequests(1, 4, 30s));
  const Bytes all = simtest::Concat({simtest::OpenRequest("RawClient"), requests});
  EXPECT_EQ(server_.ReceivedBytes(1), all);
  const auto recorded = server_.Requests(1);
  ASSERT_EQ(recorded.size(), 4u);
  EXPECT_EQ(recorded[3], simtest::PriorityRequest(0, 10000000, 4));
  const auto info = server_.Connection(1);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->kind, GetParam() == Family::IPv4 ? "ipv4" : "ipv6");
  EXPECT_EQ(info->application_name, "RawClient");
  // The group masks the event now: a movement becomes an event record.
  ASSERT_TRUE(server_.WaitForMasked("AXIS_THROTTLE1_SET", true, 30s));
  const auto moved = server_.MoveAxis("AXIS_THROTTLE1_SET", -1234);
  EXPECT_FALSE(moved.applied);
  const Received event = ReadUpTo(s_, 24);
  ASSERT_EQ(event.bytes.size(), 24u);
  EXPECT_EQ(simtest::WordAt(event.bytes, 8), 4u);
  EXPECT_EQ(simtest::WordAt(event.bytes, 16), 1u);
  EXPECT_EQ(static_cast<std::int32_t>(simtest::WordAt(event.bytes, 20)), -1234);
  // The client's close is the connection's end.
  close(s_);
  s_ = -1;
  ASSERT_TRUE(server_.WaitForEnd(1, 30s));
  EXPECT_EQ(server_.Connection(1)->end_reason, "peer-closed");
}

TEST_P(LoopbackServerTest, SendsRawBytesWholeOrInPieces) {
  Open();
  Bytes big(65536);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 13);
  ASSERT_TRUE(server_.SendBytes(1, big));
  EXPECT_EQ(ReadUpTo(s_, big.size()).bytes, big);
  // One byte per write, with a pause between: each arrives on its own.
  server_.SetOutputPieces({1}, 5ms);
  const Bytes few = {0xFF, 0xFF, 0xFF, 0xFF, 1, 2};
  ASSERT_TRUE(server_.SendBytes(1, few));
  const Received pieces = ReadUpTo(s_, few.size());
  EXPECT_EQ(pieces.bytes, few);
  EXPECT_GE(pieces.reads, 2) << "the pieces were not written apart";
}

TEST_P(LoopbackServerTest, ClosesInOrderOrResets) {
  Open();
  ASSERT_TRUE(server_.CloseConnection(1));
  EXPECT_EQ(ReadUpTo(s_, 1).end, 0) << "an orderly end reads 0 bytes";
  ASSERT_TRUE(server_.WaitForEnd(1, 30s));
  EXPECT_EQ(server_.Connection(1)->end_reason, "closed");
  EXPECT_FALSE(server_.SendBytes(1, Bytes{24, 0, 0, 0}));
  close(s_);

  Open("Loopback", 2);
  ASSERT_TRUE(server_.WaitForConnections(2, 30s));
  ASSERT_TRUE(server_.ResetConnection(2));
  EXPECT_EQ(ReadUpTo(s_, 1).end, -ECONNRESET);
  ASSERT_TRUE(server_.WaitForEnd(2, 30s));
  EXPECT_EQ(server_.Connection(2)->end_reason, "reset");
}

struct AcceptCase {
  const char* name;
  AcceptAction action;
  int end;  // how the client's first read ends: 1 still open, 0 FIN, -ECONNRESET
};

TEST_P(LoopbackServerTest, TakesConnectionsAsScripted) {
  const AcceptCase cases[] = {
      {"Stall", AcceptAction::Stall, 1},
      {"NoOpenReply", AcceptAction::ServeWithoutOpenReply, 1},
      {"Close", AcceptAction::Close, 0},
      {"Reset", AcceptAction::Reset, -ECONNRESET},
  };
  std::uint32_t id = 0;
  for (const AcceptCase& c : cases) {
    SCOPED_TRACE(c.name);
    server_.SetAcceptAction(c.action);
    const int s = Connect(GetParam(), port_);
    ASSERT_GE(s, 0);
    ASSERT_TRUE(server_.WaitForConnections(++id, 30s));
    if (c.end == 1) {
      ASSERT_TRUE(SendAll(s, simtest::OpenRequest("Scripted")));
      if (c.action == AcceptAction::ServeWithoutOpenReply) {
        ASSERT_TRUE(server_.WaitForRequests(id, 1, 30s));
      } else {
        EXPECT_EQ(server_.Connection(id)->request_count, 0u);
      }
      if (c.action == AcceptAction::Stall) {
        // Read once let go of: the reply is the first thing to come.
        ASSERT_TRUE(server_.StallConnection(id, false));
        const Received reply = ReadUpTo(s, 308);
        ASSERT_EQ(reply.bytes.size(), 308u);
        EXPECT_EQ(simtest::WordAt(reply.bytes, 8), 2u);
      } else {
        // A record sent after the request was read is the first to come.
        const Bytes sentinel = {24, 0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 9, 0, 0, 0};
        ASSERT_TRUE(server_.SendBytes(id, sentinel));
        EXPECT_EQ(ReadUpTo(s, 24).bytes, sentinel);
      }
    } else {
      EXPECT_EQ(ReadUpTo(s, 1).end, c.end);
    }
    close(s);
  }
}

INSTANTIATE_TEST_SUITE_P(Loopback, LoopbackServerTest, ::testing::Values(Family::IPv4, Family::IPv6),
                         [](const auto& info) { return info.param == Family::IPv4 ? "IPv4" : "IPv6"; });

TEST(LoopbackConfig, NamesThePortOfEitherFamily) {
  ASSERT_TRUE(loopback::WriteClientConfig(".", Family::IPv6, 4711, "MaxReceiveSize=100000\r\n"));
  std::ifstream file("SimBus.cfg", std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  EXPECT_EQ(text.str(), "[SimBus]\r\nProtocol=IPv6\r\nAddress=::1\r\nPort=4711\r\nMaxReceiveSize=100000\r\n");
  std::remove("SimBus.cfg");
}

}  // namespace
