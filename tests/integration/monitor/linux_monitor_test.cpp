// The native kvolevers monitor against a small loopback server of this
// test's own that answers the Open request and records the rest: the
// requests the gauge makes, the server's event records shown and recorded,
// and a stop signal while connected ending the program with status 0 after
// it closed the link. Everything the program writes goes to this test's
// folder in the build tree (TMPDIR, XDG_CONFIG_HOME, the CSV).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gauge/simbus_record.h"
#include "simbus/wire_records.h"
#include "tools/kvolevers/lever_table.h"
#include "tools/kvolevers/profile_check.h"
#include "gauge/lever_profile.h"

// Runs the built monitor as a child process and plays the server to it over loopback TCP. A test
// empties a folder of its own, starts a LoopbackServer and hands its port to StartMonitor, waits
// until the eight start-up requests are in, sends events, and then judges the exit status and what
// the child wrote. The server's thread and the test's thread share the client socket, the recorded
// requests and the close flag under one mutex. Events must come after the wait for requests, since
// sending fails until a connection has been accepted.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
// Bounds each single wait, not a whole test. The waits return soon after their condition holds, so
// the length costs time only when something fails.
constexpr auto kBound = 60s;  // generous: the machine may be loaded

// One connection at a time: answers the Open request with the 308-byte
// reply, keeps every request, and notes the client's close.
class LoopbackServer {
 public:
  // The port is left 0 in the zeroed address, so the kernel picks a free one and getsockname reads
  // it back. When the family cannot be bound, no thread starts and Port() stays 0, which the tests
  // check before going on.
  explicit LoopbackServer(int family = AF_INET) {
    listener_ = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage address{};
    socklen_t length = 0;
    if (family == AF_INET6) {
      auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
      v6.sin6_family = AF_INET6;
      v6.sin6_addr = in6addr_loopback;
      length = sizeof v6;
    } else {
      auto& v4 = reinterpret_cast<sockaddr_in&>(address);
      v4.sin_family = AF_INET;
      v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof v4;
    }
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(listener_, 4) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return;
    port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(address).sin6_port
                                     : reinterpret_cast<sockaddr_in&>(address).sin_port);
    // Started last, because Serve uses listener_ at once and Port() reads port_ without a lock;
    // neither changes once the thread runs.
    thread_ = std::thread([this] { Serve(); });
  }
  // Serve looks at the flag between polls of 50 ms, so the join is short. The sockets are closed
  // only after it, so the thread never polls a descriptor that has been closed and perhaps reused.
  ~LoopbackServer() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    if (client_ >= 0) close(client_);
    close(listener_);
  }
  std::uint16_t Port() const { return port_; }

  // Counts all records since the start, the Open request included, and is also true when more than
  // n have come.
  bool WaitForRequests(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kBound, [&] { return requests_.size() >= n; });
  }
  bool WaitForClose() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kBound, [&] { return peerClosed_; });
  }
  // A copy taken under the lock, so the caller can walk it while the server's thread goes on
  // appending.
  std::vector<std::vector<std::uint8_t>> Requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // True means the kernel took the whole record, not that the monitor has read it, so tests go on
  // to wait for CSV rows or for the exit.
  bool SendEvent(std::uint32_t eventId, std::int32_t data) {
    kvo::SimBusEventRecord record{{sizeof record, 4, kvo::kRecordKindEvent}, 0, eventId, data};
    return Send(&record, sizeof record);
  }

 private:
  // The lock covers the socket's number and keeps an event from mixing with the Open reply.
  // MSG_NOSIGNAL turns a send to a closed peer into false, where SIGPIPE would end the whole test
  // program.
  bool Send(const void* bytes, std::size_t size) {
    std::lock_guard lock(mutex_);
    return client_ >= 0 && send(client_, bytes, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
  }

  // Takes one connection and reads it until the peer closes or the destructor asks for the end.
  // Both polls time out every 50 ms, because a blocking accept or recv would not notice stopping_.
  void Serve() {
    pollfd p{listener_, POLLIN, 0};
    while (!stopping_ && poll(&p, 1, 50) <= 0) {
    }
    if (stopping_) return;
    const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    {
      std::lock_guard lock(mutex_);
      client_ = client;
    }
    std::vector<std::uint8_t> pending;
    std::uint8_t buffer[4096];
    for (;;) {
      pollfd c{client, POLLIN, 0};
      if (stopping_) return;
      if (poll(&c, 1, 50) <= 0) continue;
      const ssize_t got = recv(client, buffer, sizeof buffer, 0);
      // A read error, such as a reset, counts as the peer's close just as an orderly end does.
      if (got <= 0) {
        std::lock_guard lock(mutex_);
        peerClosed_ = true;
        changed_.notify_all();
        return;
      }
      // TCP keeps no record boundaries: one recv may bring half a record or several, so bytes
      // gather here and the inner loop takes out each complete record.
      pending.insert(pending.end(), buffer, buffer + got);
      for (;;) {
        if (pending.size() < 4) break;
        std::uint32_t size = 0;
        std::memcpy(&size, pending.data(), 4);
        // A length below the header's size cannot be a record. Without this check a length of 0
        // would erase nothing and the loop would never end.
        if (size < sizeof(simbus::RequestHeader) || pending.size() < size) break;
        std::vector<std::uint8_t> record(pending.begin(), pending.begin() + size);
        pending.erase(pending.begin(), pending.begin() + size);
        simbus::RequestHeader header;
        std::memcpy(&header, record.data(), sizeof header);
        if (header.RecordId == simbus::kRecordIdOpen) {
          std::uint8_t reply[308] = {};
          const std::uint32_t fields[3] = {308, 4, 2};  // size, version, kind: the Open reply
          std::memcpy(reply, fields, sizeof fields);
          // Copies the eight letters without a terminator; the zeroed reply supplies it.
          std::memcpy(reply + 12, "loopback", 8);
          // Must stay ahead of the lock below, since Send takes the same mutex and would deadlock.
          // It also means that once a test sees the Open request counted, the reply has already
          // been sent.
          Send(reply, sizeof reply);
        }
        std::lock_guard lock(mutex_);
        requests_.push_back(std::move(record));
        changed_.notify_all();
      }
    }
  }

  int listener_ = -1;
  int client_ = -1;  // guarded by mutex_ for Send
  std::uint16_t port_ = 0;
  // Atomic because Serve reads it without holding mutex_.
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::vector<std::uint8_t>> requests_;
  bool peerClosed_ = false;
};

// A file that does not exist yet reads as empty, so callers can poll for output before the monitor
// has created it.
std::string Read(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Counts newlines, so a last line still being written is left out: "a\nb" gives 1.
std::size_t Lines(const std::string& text) {
  std::size_t n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

// The program, its standard streams into files of `folder`, with the
// temporary and configuration folders inside it.
pid_t StartMonitor(const fs::path& folder, const std::vector<std::string>& args, const char* terminal = nullptr) {
  std::vector<std::string> words{KVO_KVOLEVERS_PROGRAM, "monitor"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of words, so they are gathered only once that vector has
  // stopped growing. The same holds for env and envp below.
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    // rfind with position 0 is a starts-with test. The caller's own values are dropped so that the
    // folders set below are the only ones the child sees, and no SIMBUS_ or TERM setting of the
    // machine changes the result.
    if (entry.rfind("TMPDIR=", 0) != 0 && entry.rfind("XDG_CONFIG_HOME=", 0) != 0 && entry.rfind("SIMBUS_", 0) != 0 &&
        entry.rfind("TERM=", 0) != 0)
      env.push_back(entry);
  }
  // Created here even if the child never uses it, as the tests later ask whether it is empty and
  // fs::is_empty throws on a missing folder.
  fs::create_directories(folder / "tmp");
  fs::create_directories(folder / "config");
  env.push_back("TMPDIR=" + (folder / "tmp").string());
  env.push_back("XDG_CONFIG_HOME=" + (folder / "config").string());
  if (terminal != nullptr) env.push_back("TERM=xterm");
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (terminal != nullptr) {
    // O_NOCTTY keeps the child from taking the terminal as its controlling one. Standard error
    // still goes to a file, so messages stay apart from the drawing.
    posix_spawn_file_actions_addopen(&actions, 1, terminal, O_WRONLY | O_NOCTTY, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, (folder / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  posix_spawn_file_actions_addopen(&actions, 2, (folder / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  // posix_spawn returns an error number and does not promise a value in pid on failure, so -1 is
  // set for the callers' check.
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The exit status, or -1 when it does not end within the bound (it is then
// killed, so the test run ends).
int WaitForExit(pid_t pid) {
  const auto until = std::chrono::steady_clock::now() + kBound;
  int status = 0;
  while (std::chrono::steady_clock::now() < until) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    // A death by signal becomes 128 plus its number: an unhandled SIGINT (2) gives 130, which
    // cannot pass for the status 0 of a handled stop.
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(10ms);
  }
  kill(pid, SIGKILL);
  // Blocks until the killed child is reaped, so no zombie is left behind.
  waitpid(pid, &status, 0);
  return -1;
}

bool WaitForCsvRows(const fs::path& csv, std::size_t rows) {
  const auto until = std::chrono::steady_clock::now() + kBound;
  while (std::chrono::steady_clock::now() < until) {
    // One more than the rows asked for, because the heading is a line too.
    if (Lines(Read(csv)) >= rows + 1) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Reads up to the first zero byte, so the record must hold a terminator at or after offset.
std::string Name(const std::vector<std::uint8_t>& record, std::size_t offset) {
  return std::string(reinterpret_cast<const char*>(record.data() + offset));
}

class LinuxMonitor : public ::testing::TestWithParam<int> {};

TEST_P(LinuxMonitor, HoldsTheGaugesEventsShowsTheMovesAndClosesOnAStopSignal) {
  const int signal = GetParam();
  const fs::path folder = fs::current_path() / ("monitor-" + std::to_string(signal));
  // Output left by an earlier run would otherwise satisfy the waits and searches below.
  fs::remove_all(folder);
  fs::create_directories(folder);
  LoopbackServer server;
  ASSERT_NE(server.Port(), 0);
  const pid_t pid = StartMonitor(
      folder, {"--connect", "127.0.0.1:" + std::to_string(server.Port()), "--csv", (folder / "levers.csv").string()});
  ASSERT_GT(pid, 0);

  // Open, then each event mapped and at once put maskable into group 0,
  // then the priority: what KVOLevers asks for without a profile.
  ASSERT_TRUE(server.WaitForRequests(8)) << Read(folder / "err");
  const auto requests = server.Requests();
  // One Open, three pairs of map and add, and one priority make 8. For id 2 the pair sits at
  // indexes 5 and 6, which leaves 7 for the priority.
  ASSERT_EQ(requests.size(), 8u);
  simbus::RequestHeader header;
  std::memcpy(&header, requests[0].data(), sizeof header);
  EXPECT_EQ(header.RecordId, simbus::kRecordIdOpen);
  EXPECT_EQ(Name(requests[0], offsetof(simbus::OpenRecord, ApplicationName)), "kvolevers monitor");
  const char* events[] = {"AXIS_THROTTLE_SET", "AXIS_THROTTLE1_SET", "AXIS_THROTTLE2_SET"};
  for (std::uint32_t id = 0; id < 3; ++id) {
    simbus::MapClientEventRecord map;
    ASSERT_EQ(requests[1 + 2 * id].size(), sizeof map);
    std::memcpy(&map, requests[1 + 2 * id].data(), sizeof map);
    EXPECT_EQ(map.Header.RecordId, simbus::kRecordIdMapClientEvent);
    EXPECT_EQ(map.ClientEventId, id);
    EXPECT_STREQ(map.SimEventName, events[id]);
    simbus::AddToGroupRecord add;
    ASSERT_EQ(requests[2 + 2 * id].size(), sizeof add);
    std::memcpy(&add, requests[2 + 2 * id].data(), sizeof add);
    EXPECT_EQ(add.Header.RecordId, simbus::kRecordIdAddToGroup);
    EXPECT_EQ(add.GroupId, 0u);
    EXPECT_EQ(add.ClientEventId, id);
    EXPECT_EQ(add.Maskable, 1);
  }
  simbus::SetGroupPriorityRecord priority;
  ASSERT_EQ(requests[7].size(), sizeof priority);
  std::memcpy(&priority, requests[7].data(), sizeof priority);
  EXPECT_EQ(priority.Header.RecordId, simbus::kRecordIdSetGroupPriority);
  EXPECT_EQ(priority.GroupId, 0u);
  EXPECT_EQ(priority.Priority, 10000000u);

  // The moves reach it and are recorded with the gauge's per cent.
  ASSERT_TRUE(server.SendEvent(1, 8192));
  // Event 0 moves both levers and event 1 only the first, so two events make three rows.
  ASSERT_TRUE(server.SendEvent(0, -16383));
  ASSERT_TRUE(WaitForCsvRows(folder / "levers.csv", 3)) << Read(folder / "err");
  // Computed with the gauge's own functions, so this checks that the CSV carries the gauge's value
  // exactly, not what the formula gives.
  const std::string p8192 = kvolevers::ExactText(kvo::LeverPercent(8192));
  const std::string p16383 = kvolevers::ExactText(kvo::LeverPercent(-16383));
  std::string csv = Read(folder / "levers.csv");
  std::string rows;
  for (std::size_t at = csv.find('\n') + 1; at < csv.size();) {
    const std::size_t end = csv.find('\n', at);
    // Drops the time column, which differs from run to run. The length counted from the comma
    // takes in the newline: with the comma at 5 and the newline at 10, substr(6, 5) covers 6 to
    // 10.
    rows += csv.substr(csv.find(',', at) + 1, end - csv.find(',', at)) ;
    at = end + 1;
  }
  EXPECT_EQ(csv.substr(0, csv.find('\n')), "time,lever,axis,percent");
  EXPECT_EQ(rows, "Throttle1,8192," + p8192 + "\nThrottle1,-16383," + p16383 + "\nThrottle2,-16383," + p16383 + "\n");

  // Still connected: the stop signal ends it after a clean close.
  ASSERT_EQ(kill(pid, signal), 0);
  EXPECT_EQ(WaitForExit(pid), 0) << Read(folder / "err");
  EXPECT_TRUE(server.WaitForClose());
  EXPECT_NE(Read(folder / "err").find("the simulator has its levers back"), std::string::npos) << Read(folder / "err");
  // Not a terminal: one plain line per change.
  const std::string out = Read(folder / "out");
  EXPECT_EQ(Lines(out), 3u) << out;
  EXPECT_NE(out.find(" Throttle1 axis=8192 percent=" + p8192 + "\n"), std::string::npos) << out;
  // The private configuration folder is gone.
  EXPECT_TRUE(fs::is_empty(folder / "tmp"));
}

// A signal added here needs a name of its own in the lambda, which calls everything but SIGINT
// "SIGTERM"; gtest does not accept duplicate names.
INSTANTIATE_TEST_SUITE_P(Signals, LinuxMonitor, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) { return info.param == SIGINT ? "SIGINT" : "SIGTERM"; });

TEST(LinuxMonitorIPv6, ReachesAServerOnTheIPv6Loopback) {
  LoopbackServer server(AF_INET6);
  if (server.Port() == 0) GTEST_SKIP() << "no IPv6 loopback on this machine";
  const fs::path folder = fs::current_path() / "monitor-ipv6";
  fs::remove_all(folder);
  fs::create_directories(folder);
  // The brackets set the address's own colons apart from the one before the port.
  const pid_t pid = StartMonitor(folder, {"--connect", "[::1]:" + std::to_string(server.Port()), "--count", "1"});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(server.WaitForRequests(8)) << Read(folder / "err");
  ASSERT_TRUE(server.SendEvent(2, 100));
  // --count 1: the one event, then the close and status 0.
  EXPECT_EQ(WaitForExit(pid), 0) << Read(folder / "err");
  EXPECT_TRUE(server.WaitForClose());
  EXPECT_NE(Read(folder / "out").find(" Throttle2 axis=100 percent="), std::string::npos) << Read(folder / "out");
  EXPECT_TRUE(fs::is_empty(folder / "tmp"));
}

TEST(LinuxMonitorTerminal, RedrawsOneBarPerLeverInPlace) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  // Copied into a string because ptsname returns a buffer that a later call may overwrite.
  const std::string terminal = ptsname(master);
  // The terminal's output, read as it comes so the program never waits on it.
  std::string shown;
  std::atomic<bool> reading{true};
  // Fills shown without a lock, so the test looks at the text only after the join.
  std::thread reader([&] {
    char buffer[1024];
    for (;;) {
      pollfd p{master, POLLIN, 0};
      const int ready = poll(&p, 1, 50);
      if (ready > 0) {
        const ssize_t got = read(master, buffer, sizeof buffer);
        // On Linux, reading the master fails once the last open end of the terminal is closed, so
        // an error here is the normal finish.
        if (got <= 0) return;  // every end of the terminal closed
        shown.append(buffer, static_cast<std::size_t>(got));
      } else if (!reading) {
        return;
      }
    }
  });
  const fs::path folder = fs::current_path() / "monitor-terminal";
  fs::remove_all(folder);
  fs::create_directories(folder);
  LoopbackServer server;
  ASSERT_NE(server.Port(), 0);
  const pid_t pid =
      StartMonitor(folder, {"--connect", "127.0.0.1:" + std::to_string(server.Port()), "--count", "1"}, terminal.c_str());
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(server.WaitForRequests(8)) << Read(folder / "err");
  ASSERT_TRUE(server.SendEvent(1, 8192));
  EXPECT_EQ(WaitForExit(pid), 0) << Read(folder / "err");
  reading = false;
  reader.join();
  close(master);
  // The two bars before any input, then back up two lines and both again.
  const std::size_t first = shown.find("Throttle1  [");
  // The escape sequence that moves the cursor up two lines, one per bar. Its first appearance
  // divides the opening picture from the redrawn one.
  const std::size_t up = shown.find("\x1b[2A");
  ASSERT_NE(first, std::string::npos) << shown;
  ASSERT_NE(up, std::string::npos) << shown;
  EXPECT_LT(first, up);
  EXPECT_NE(shown.substr(first, up - first).find("no input yet"), std::string::npos) << shown;
  const std::string redrawn = shown.substr(up);
  EXPECT_NE(redrawn.find("Throttle1  ["), std::string::npos) << shown;
  // Here the per cent is written out as a number, which pins the conversion of 8192 itself and its
  // two decimals.
  EXPECT_NE(redrawn.find("axis   8192  per cent   75.00"), std::string::npos) << shown;
  EXPECT_NE(redrawn.find("Throttle2  ["), std::string::npos) << shown;
  // No plain lines on a terminal.
  EXPECT_EQ(shown.find("percent="), std::string::npos) << shown;
}

TEST(LinuxMonitorRefusals, AClosedPortIsStatusOneAndLeavesNothing) {
  const fs::path folder = fs::current_path() / "monitor-refused";
  fs::remove_all(folder);
  fs::create_directories(folder);
  std::uint16_t port = 0;
  {
    // A port that was free a moment ago, with nothing listening now.
    LoopbackServer gone;
    // The block's end destroys the server and closes its listener, so the port number outlives the
    // socket and connecting to it is refused.
    port = gone.Port();
  }
  const pid_t pid = StartMonitor(folder, {"--connect", "127.0.0.1:" + std::to_string(port)});
  ASSERT_GT(pid, 0);
  // Status 1 is the monitor's own refusal; a hang would give -1 and a crash by signal 128 or more.
  EXPECT_EQ(WaitForExit(pid), 1) << Read(folder / "err");
  EXPECT_NE(Read(folder / "err").find("cannot connect to 127.0.0.1:" + std::to_string(port)), std::string::npos)
      << Read(folder / "err");
  EXPECT_TRUE(fs::is_empty(folder / "tmp"));
}

}  // namespace
