// The POSIX backend's sockets against a real loopback peer: what a read or
// a write answers at once, and the status and count each completion
// carries when the peer sends, closes, resets, or reads slowly, or when the
// socket is closed with an operation pending.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <thread>

#include "simbus/os/os_seam.h"
#include "simbus/os/posix/socket_table.h"
#include "tests/unit/posix/loopback_peer.h"

namespace {

namespace os = simbus::os;
using posixtest::Completions;
using posixtest::Eventually;
using posixtest::Listener;

constexpr std::uint32_t kWsaConnAborted = 10053;
constexpr std::uint32_t kWsaConnReset = 10054;
constexpr std::uint32_t kWsaConnRefused = 10061;

class Reactor : public ::testing::Test {
 protected:
  void SetUp() override {
    Completions::Current().Clear();
    ASSERT_EQ(os::WSAStartup(0x0002), 0);
  }
  void TearDown() override {
    if (socket_ != os::kInvalidHandle) os::closesocket(socket_);
    // Whatever was pending has its completion before the binding goes.
    Completions::Current().WaitFor(expected_);
    if (binding_) os::CloseThreadpoolIo(binding_);
    if (peer_ >= 0) ::close(peer_);
    if (!cleanedUp_) EXPECT_EQ(os::WSACleanup(), 0);
    EXPECT_TRUE(Eventually([] { return simbus::os::posix::ReactorThreadsAlive() == 0; }))
        << "the reactor outlived the last socket and WSACleanup";
  }

  // A connected, bound socket; skip mode as the core sets it.
  void Connect(bool skipMode = true, bool ipv6 = false) {
    Listener listener(ipv6);
    os::AddrInfo hints{};
    hints.ai_family = ipv6 ? 23 : 2;
    hints.ai_socktype = os::kSockStream;
    hints.ai_protocol = os::kIpProtoTcp;
    os::AddrInfo* found = nullptr;
    ASSERT_EQ(os::GetAddrInfoW(ipv6 ? L"::1" : L"127.0.0.1", listener.PortText().c_str(), &hints, &found), 0);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->ai_family, ipv6 ? 23 : 2) << "Windows' family number";
    socket_ = os::socket(found->ai_family, found->ai_socktype, found->ai_protocol);
    ASSERT_NE(socket_, os::kInvalidHandle);
    ASSERT_EQ(os::connect(socket_, found->ai_addr, static_cast<int>(found->ai_addrlen)), 0);
    os::FreeAddrInfoW(found);
    peer_ = listener.Accept();
    ASSERT_GE(peer_, 0);
    binding_ = os::CreateThreadpoolIo(socket_, &Completions::Routine);
    ASSERT_NE(binding_, nullptr);
    if (skipMode) ASSERT_TRUE(os::SetFileCompletionNotificationModes(socket_, os::kFileSkipCompletionPortOnSuccess));
  }

  // A read of `room` bytes; its answer and the error when it did not finish.
  int Read(std::vector<char>& into, std::uint32_t* error) {
    buffer_ = {static_cast<std::uint32_t>(into.size()), into.data()};
    std::memset(&readOverlapped_, 0, sizeof readOverlapped_);
    std::uint32_t flags = 0;
    os::StartThreadpoolIo(binding_);
    const int rc = os::WSARecv(socket_, &buffer_, 1, nullptr, &flags, &readOverlapped_);
    *error = rc == 0 ? 0 : static_cast<std::uint32_t>(os::WSAGetLastError());
    if (*error == os::kErrorIoPending) ++expected_;
    return rc;
  }

  int Write(const std::vector<char>& bytes, std::uint32_t* error) {
    sendBuffer_ = {static_cast<std::uint32_t>(bytes.size()), const_cast<char*>(bytes.data())};
    std::memset(&writeOverlapped_, 0, sizeof writeOverlapped_);
    os::StartThreadpoolIo(binding_);
    const int rc = os::WSASend(socket_, &sendBuffer_, 1, nullptr, 0, &writeOverlapped_);
    *error = rc == 0 ? 0 : static_cast<std::uint32_t>(os::WSAGetLastError());
    if (*error == os::kErrorIoPending) ++expected_;
    return rc;
  }

  os::OsHandle socket_ = os::kInvalidHandle;
  os::IoBinding binding_ = nullptr;
  int peer_ = -1;
  std::size_t expected_ = 0;  // completions the test's operations will have
  bool cleanedUp_ = false;    // the test's own WSAStartup was ended by the test
  os::WsaBuf buffer_{};
  os::WsaBuf sendBuffer_{};
  os::Overlapped readOverlapped_{};
  os::Overlapped writeOverlapped_{};
};

TEST_F(Reactor, TheProviderSaysItsSocketsAreRealHandles) {
  Connect();
  os::ProtocolInfo info{};
  int length = sizeof info;
  ASSERT_EQ(os::getsockopt(socket_, os::kSolSocket, os::kSoProtocolInfoW, &info, &length), 0);
  EXPECT_NE(info.dwServiceFlags1 & os::kXp1IfsHandles, 0u);
  EXPECT_EQ(info.iAddressFamily, 2);
  EXPECT_EQ(info.ProtocolChain.ChainLen, 1);
  int small = 8;
  EXPECT_EQ(os::getsockopt(socket_, os::kSolSocket, os::kSoProtocolInfoW, &info, &small), os::kSocketError);
  EXPECT_EQ(os::WSAGetLastError(), 10014) << "WSAEFAULT for a record that does not fit";
  const int on = 1;
  EXPECT_EQ(os::setsockopt(socket_, os::kIpProtoTcp, os::kTcpNoDelay, &on, sizeof on), 0);
}

// Skip mode: bytes already there are read at once, no completion follows;
// the read that waits completes from the reactor when bytes come.
TEST_F(Reactor, AReadFindingBytesFinishesAtOnceAndOneThatWaitsCompletesLater) {
  Connect();
  ASSERT_TRUE(posixtest::WriteAll(peer_, "hello", 5));
  ASSERT_TRUE(Eventually([&] {
    pollfd wait{static_cast<int>(socket_), POLLIN, 0};
    return ::poll(&wait, 1, 0) == 1;
  }));
  std::vector<char> room(64);
  std::uint32_t error = 0;
  ASSERT_EQ(Read(room, &error), 0);
  EXPECT_EQ(readOverlapped_.InternalHigh, 5u);
  EXPECT_EQ(readOverlapped_.Internal, os::kStatusSuccess);
  EXPECT_EQ(std::string(room.data(), 5), "hello");

  ASSERT_EQ(Read(room, &error), os::kSocketError);
  ASSERT_EQ(error, os::kErrorIoPending);
  ASSERT_TRUE(posixtest::WriteAll(peer_, "abc", 3));
  const auto seen = Completions::Current().WaitFor(1);
  ASSERT_EQ(seen.size(), 1u) << "the read done at once had no completion; the pending one has one";
  EXPECT_EQ(seen[0].Status, os::kStatusSuccess);
  EXPECT_EQ(seen[0].Bytes, 3u);
  EXPECT_EQ(seen[0].Target, &readOverlapped_);
  EXPECT_EQ(readOverlapped_.InternalHigh, 3u);
  EXPECT_EQ(std::string(room.data(), 3), "abc");
  EXPECT_NE(seen[0].Thread, os::GetCurrentThreadId()) << "completions come from the reactor";
}

// Without the skip mode a read done at once still completes, as on Windows.
TEST_F(Reactor, WithoutTheSkipModeAReadDoneAtOnceStillCompletes) {
  Connect(false);
  ASSERT_TRUE(posixtest::WriteAll(peer_, "xy", 2));
  ASSERT_TRUE(Eventually([&] {
    pollfd wait{static_cast<int>(socket_), POLLIN, 0};
    return ::poll(&wait, 1, 0) == 1;
  }));
  std::vector<char> room(16);
  std::uint32_t error = 0;
  ASSERT_EQ(Read(room, &error), 0);
  ++expected_;
  const auto seen = Completions::Current().WaitFor(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Status, os::kStatusSuccess);
  EXPECT_EQ(seen[0].Bytes, 2u);
}

struct EndCase {
  const char* name;
  bool reset;
  std::uint32_t status;
};

class PeerEnds : public Reactor, public ::testing::WithParamInterface<EndCase> {};

// The peer's orderly close is a success with no bytes; its reset is
// STATUS_CONNECTION_RESET.
TEST_P(PeerEnds, APendingReadCompletesWithTheStatusWindowsGives) {
  Connect();
  std::vector<char> room(64);
  std::uint32_t error = 0;
  ASSERT_EQ(Read(room, &error), os::kSocketError);
  ASSERT_EQ(error, os::kErrorIoPending);
  if (GetParam().reset)
    posixtest::Reset(peer_);
  else
    ::close(peer_);
  peer_ = -1;
  const auto seen = Completions::Current().WaitFor(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Status, GetParam().status);
  EXPECT_EQ(seen[0].Bytes, 0u);
  EXPECT_EQ(readOverlapped_.Internal, GetParam().status);
}

INSTANTIATE_TEST_SUITE_P(Ends, PeerEnds,
                         ::testing::Values(EndCase{"orderly", false, os::kStatusSuccess},
                                           EndCase{"reset", true, os::kStatusConnectionReset}),
                         [](const auto& info) { return std::string(info.param.name); });

// A read that finds the peer's reset at once fails at once with WSAECONNRESET.
TEST_F(Reactor, AReadThatFindsAResetFailsAtOnceWithTheWinsockError) {
  Connect();
  posixtest::Reset(peer_);
  peer_ = -1;
  std::vector<char> room(16);
  std::uint32_t error = 0;
  ASSERT_TRUE(Eventually([&] {
    const int rc = Read(room, &error);
    if (rc != 0 && error == os::kErrorIoPending) {
      // The reset had not arrived yet: it completes the read instead.
      const auto seen = Completions::Current().WaitFor(expected_);
      error = seen.back().Status == os::kStatusConnectionReset ? kWsaConnReset : seen.back().Status;
    }
    return rc != 0;
  }));
  EXPECT_EQ(error, kWsaConnReset);
}

struct CancelCase {
  const char* name;
  bool byClose;  // closesocket, else CancelIo
};

class Cancels : public Reactor, public ::testing::WithParamInterface<CancelCase> {};

// Exactly one completion, STATUS_CANCELLED, never inside the call itself.
TEST_P(Cancels, APendingReadEndsCancelledOnce) {
  Connect();
  std::vector<char> room(64);
  std::uint32_t error = 0;
  ASSERT_EQ(Read(room, &error), os::kSocketError);
  ASSERT_EQ(error, os::kErrorIoPending);
  if (GetParam().byClose) {
    EXPECT_EQ(os::closesocket(socket_), 0);
    socket_ = os::kInvalidHandle;
  } else {
    EXPECT_TRUE(os::CancelIo(socket_));
  }
  const auto seen = Completions::Current().WaitFor(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Status, os::kStatusCancelled);
  EXPECT_NE(seen[0].Thread, os::GetCurrentThreadId()) << "the completion ran inside the call";
  EXPECT_EQ(seen[0].Target, &readOverlapped_);
  // Nothing more comes for it; after CancelIo the socket reads on.
  if (!GetParam().byClose) {
    ASSERT_TRUE(posixtest::WriteAll(peer_, "late", 4));
    ASSERT_TRUE(Eventually([&] {
      const int rc = Read(room, &error);
      return rc == 0 || error == os::kErrorIoPending;
    }));
    if (error == os::kErrorIoPending) Completions::Current().WaitFor(expected_);
    EXPECT_EQ(std::string(room.data(), 4), "late");
  }
  const auto all = Completions::Current().Seen();
  ASSERT_EQ(all.size(), expected_);
  EXPECT_EQ(all[0].Status, os::kStatusCancelled);
}

INSTANTIATE_TEST_SUITE_P(Ways, Cancels,
                         ::testing::Values(CancelCase{"closesocket", true}, CancelCase{"CancelIo", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Windows completes a send whole: against a reader that has not started,
// the rest goes out from the reactor, and the completion counts it all.
TEST_F(Reactor, ALargeSendCompletesWholeAgainstASlowReader) {
  Connect();
  std::vector<char> bytes(16 << 20);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
  std::uint32_t error = 0;
  ASSERT_EQ(Write(bytes, &error), os::kSocketError) << "16 MiB do not fit the socket's buffers at once";
  ASSERT_EQ(error, os::kErrorIoPending);
  std::vector<char> got(bytes.size());
  std::thread reader([&] { posixtest::ReadAll(peer_, got.data(), got.size()); });
  const auto seen = Completions::Current().WaitFor(1);
  reader.join();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Status, os::kStatusSuccess);
  EXPECT_EQ(seen[0].Bytes, bytes.size());
  EXPECT_EQ(seen[0].Target, &writeOverlapped_);
  EXPECT_TRUE(got == bytes) << "the bytes arrived other than they were sent";
}

// A send to a peer that has gone fails (never a SIGPIPE): WSAECONNRESET
// while the reset is news, WSAECONNABORTED once the stack has given the
// connection up.
TEST_F(Reactor, ASendToAPeerThatClosedFailsWithoutASignal) {
  Connect();
  posixtest::Reset(peer_);
  peer_ = -1;
  std::vector<char> bytes(100, 'z');
  std::vector<std::uint32_t> errors;
  ASSERT_TRUE(Eventually([&] {
    std::uint32_t error = 0;
    if (Write(bytes, &error) != 0) {
      if (error == os::kErrorIoPending) Completions::Current().WaitFor(expected_);
      else errors.push_back(error);
    }
    return !errors.empty() && errors.back() == kWsaConnAborted;
  })) << "the stack never gave the connection up";
  for (std::uint32_t error : errors) EXPECT_TRUE(error == kWsaConnReset || error == kWsaConnAborted) << error;
}

// A pending send whose peer resets completes with its status.
TEST_F(Reactor, APendingSendCompletesFailingWhenThePeerResets) {
  Connect();
  std::vector<char> bytes(16 << 20, 'q');
  std::uint32_t error = 0;
  ASSERT_EQ(Write(bytes, &error), os::kSocketError);
  ASSERT_EQ(error, os::kErrorIoPending);
  posixtest::Reset(peer_);
  peer_ = -1;
  const auto seen = Completions::Current().WaitFor(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].Status == os::kStatusConnectionReset || seen[0].Status == os::kStatusConnectionAborted)
      << std::hex << seen[0].Status;
  EXPECT_LT(seen[0].Bytes, bytes.size());
}

TEST_F(Reactor, IPv6Connects) {
  Connect(true, true);
  ASSERT_TRUE(posixtest::WriteAll(peer_, "6", 1));
  std::vector<char> room(4);
  std::uint32_t error = 0;
  if (Read(room, &error) != 0) {
    ASSERT_EQ(error, os::kErrorIoPending);
    EXPECT_EQ(Completions::Current().WaitFor(1).at(0).Bytes, 1u);
  }
  EXPECT_EQ(room[0], '6');
}

TEST_F(Reactor, AConnectRefusedSaysSo) {
  int port;
  {
    Listener gone;
    port = gone.Port();
  }
  os::AddrInfo hints{};
  hints.ai_family = 2;
  hints.ai_socktype = os::kSockStream;
  hints.ai_protocol = os::kIpProtoTcp;
  os::AddrInfo* found = nullptr;
  ASSERT_EQ(os::GetAddrInfoW(L"127.0.0.1", std::to_wstring(port).c_str(), &hints, &found), 0);
  socket_ = os::socket(found->ai_family, found->ai_socktype, found->ai_protocol);
  EXPECT_EQ(os::connect(socket_, found->ai_addr, static_cast<int>(found->ai_addrlen)), os::kSocketError);
  EXPECT_EQ(static_cast<std::uint32_t>(os::WSAGetLastError()), kWsaConnRefused);
  os::FreeAddrInfoW(found);
  EXPECT_NE(os::GetAddrInfoW(L"no such host.invalid", L"1", &hints, &found), 0);
}

// A socket still open after WSACleanup keeps the reactor: its pending
// read still completes, and the reactor ends with the socket.
TEST_F(Reactor, ASocketOpenAfterWsaCleanupKeepsTheReactorUntilItCloses) {
  Connect();
  std::vector<char> room(8);
  std::uint32_t error = 0;
  ASSERT_EQ(Read(room, &error), os::kSocketError);
  ASSERT_EQ(error, os::kErrorIoPending);
  ASSERT_EQ(os::WSACleanup(), 0);
  cleanedUp_ = true;
  EXPECT_EQ(os::WSACleanup(), os::kSocketError) << "no start is left to end";
  EXPECT_EQ(os::WSAGetLastError(), 10093);
  ASSERT_TRUE(posixtest::WriteAll(peer_, "k", 1));
  const auto seen = Completions::Current().WaitFor(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Bytes, 1u);
  EXPECT_GE(simbus::os::posix::ReactorThreadsAlive(), 1);
  // TearDown closes the socket and sees the reactor end.
}

// A completion may stop WinSock and close its socket: the reactor it runs
// on then ends by itself, never waiting for itself.
TEST_F(Reactor, ACompletionMayStopWinsockOnTheReactorItself) {
  Connect();
  std::vector<char> room(8);
  std::uint32_t error = 0;
  ASSERT_EQ(Read(room, &error), os::kSocketError);
  ASSERT_EQ(error, os::kErrorIoPending);
  std::atomic<bool> stopped{false};
  std::atomic<std::uint32_t> on{0};
  Completions::Current().AfterEach([&] {
    // The last hold on the reactor goes here, on its own thread.
    os::closesocket(socket_);
    os::WSACleanup();
    on = os::GetCurrentThreadId();
    stopped = true;
  });
  cleanedUp_ = true;
  ::close(peer_);
  peer_ = -1;
  ASSERT_TRUE(Eventually([&] { return stopped.load(); }));
  socket_ = os::kInvalidHandle;
  EXPECT_NE(on.load(), os::GetCurrentThreadId());
  // TearDown sees the reactor end.
}

}  // namespace
