// The example program of the Linux client, run as a user runs it, against a
// loopback server that plays the simulator: it opens over TCP from the
// SimBus.cfg of its folder, asks for the throttle axis event, prints each
// move the server sends, and on Ctrl-C closes the link and ends with
// status 0.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "gauge/simbus_record.h"
#include "simbus/wire_records.h"

extern char** environ;

namespace {

// Generous: the machine may be loaded; each wait ends as soon as its
// condition holds.
constexpr int kPatienceMs = 30000;

// Waits until fd is readable; false when the patience ran out.
bool WaitReadable(int fd) {
  pollfd ready{fd, POLLIN, 0};
  return poll(&ready, 1, kPatienceMs) == 1;
}

// Reads exactly size bytes; false at the peer's end or on an error.
bool ReadExactly(int fd, void* into, std::size_t size) {
  auto* at = static_cast<char*>(into);
  while (size > 0) {
    if (!WaitReadable(fd)) return false;
    const ssize_t got = read(fd, at, size);
    if (got <= 0) return false;
    at += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

// One request the client sent: its bytes, length field included.
std::vector<std::uint8_t> ReadRequest(int fd) {
  std::uint32_t size = 0;
  if (!ReadExactly(fd, &size, sizeof size) || size < sizeof(simbus::RequestHeader) || size > 65536) return {};
  std::vector<std::uint8_t> record(size);
  std::memcpy(record.data(), &size, sizeof size);
  if (!ReadExactly(fd, record.data() + sizeof size, size - sizeof size)) return {};
  return record;
}

template <class Record>
Record As(const std::vector<std::uint8_t>& bytes) {
  Record record{};
  EXPECT_EQ(bytes.size(), sizeof record);
  std::memcpy(&record, bytes.data(), std::min(bytes.size(), sizeof record));
  return record;
}

class LeversExampleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener_, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener_, 1), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    // The example's folder is the test's own (ctest runs it there).
    std::ofstream config("SimBus.cfg");
    config << "[SimBus]\nProtocol=IPv4\nAddress=127.0.0.1\nPort=" << ntohs(address.sin_port) << "\n";
    ASSERT_TRUE(config.good());
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (int fd : {listener_, peer_, output_})
      if (fd >= 0) close(fd);
    unlink("SimBus.cfg");
  }
  void Start() {
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    char* argv[] = {const_cast<char*>(KVO_LEVERS_EXAMPLE), nullptr};
    ASSERT_EQ(posix_spawn(&pid_, KVO_LEVERS_EXAMPLE, &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    output_ = out[0];
  }
  // The example's standard output until it holds text, or the patience ran out.
  bool WaitForOutput(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
    while (printed_.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline || !WaitReadable(output_)) return false;
      char chunk[256];
      const ssize_t got = read(output_, chunk, sizeof chunk);
      if (got <= 0) return false;
      printed_.append(chunk, static_cast<std::size_t>(got));
    }
    return true;
  }
  void SendMove(std::int32_t value) {
    kvo::SimBusEventRecord event{{sizeof event, 4, kvo::kRecordKindEvent}, 0, 0, value};
    ASSERT_EQ(write(peer_, &event, sizeof event), static_cast<ssize_t>(sizeof event));
  }

  int listener_ = -1;
  int peer_ = -1;
  int output_ = -1;
  pid_t pid_ = -1;
  std::string printed_;
};

TEST_F(LeversExampleTest, PrintsTheThrottleMovesAndClosesOnCtrlC) {
  Start();
  ASSERT_TRUE(WaitReadable(listener_)) << "the example never connected";
  peer_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(peer_, 0);

  const auto open = As<simbus::OpenRecord>(ReadRequest(peer_));
  EXPECT_EQ(open.Header.RecordId, simbus::kRecordIdOpen);
  EXPECT_STREQ(open.ApplicationName, "levers");
  const auto map = As<simbus::MapClientEventRecord>(ReadRequest(peer_));
  EXPECT_EQ(map.Header.RecordId, simbus::kRecordIdMapClientEvent);
  EXPECT_EQ(map.ClientEventId, 0u);
  EXPECT_STREQ(map.SimEventName, "AXIS_THROTTLE_SET");
  const auto add = As<simbus::AddToGroupRecord>(ReadRequest(peer_));
  EXPECT_EQ(add.Header.RecordId, simbus::kRecordIdAddToGroup);
  EXPECT_EQ(add.GroupId, 0u);
  EXPECT_EQ(add.ClientEventId, 0u);
  EXPECT_EQ(add.Maskable, 1);
  const auto priority = As<simbus::SetGroupPriorityRecord>(ReadRequest(peer_));
  EXPECT_EQ(priority.Header.RecordId, simbus::kRecordIdSetGroupPriority);
  EXPECT_EQ(priority.GroupId, 0u);
  EXPECT_EQ(priority.Priority, 10000000u);

  // Each move, at either end of the axis and between, reaches the output.
  for (std::int32_t value : {-16383, 0, 8192, 16383}) {
    SendMove(value);
    const std::string line = "throttle " + std::to_string(value) + "\n";
    ASSERT_TRUE(WaitForOutput(line)) << "printed so far:\n" << printed_;
  }
  EXPECT_EQ(printed_, "throttle -16383\nthrottle 0\nthrottle 8192\nthrottle 16383\n");

  // Ctrl-C: the link closes (the server reads its end) and the program ends well.
  ASSERT_EQ(kill(pid_, SIGINT), 0);
  char rest[512];
  ssize_t got = 1;
  while (got > 0 && WaitReadable(peer_)) got = read(peer_, rest, sizeof rest);
  EXPECT_EQ(got, 0) << "the link did not end after Ctrl-C";
  int status = 0;
  ASSERT_EQ(waitpid(pid_, &status, 0), pid_);
  pid_ = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

}  // namespace
