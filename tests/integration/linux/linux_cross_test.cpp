// The Linux client against the simulator stand-in running under 64-bit
// Wine, over loopback TCP: open, map and group the three throttle events,
// receive the pilot's moves, close, and the simulator has its levers back.
// Then the same script once more with the x64 Windows client (under Wine
// too), and the stand-in's recordings of the two compared: every request
// record, byte for byte, and what each application was answered and handed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "child_process.h"
#include "cross_lever_script.h"
#include "loopback_server.h"

namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

const std::string kWin64 = KVO_CROSS_WIN64_DIR;
const std::string kSimhost = kWin64 + "/standin/simulator/simhost.exe";
const std::string kWindowsClient = kWin64 + "/tests/integration/linux/cross_lever_client.exe";
const std::string kWineRun = std::string(KVO_SCRIPTS_DIR) + "/wine-run";
const std::string kPrefix = KVO_CROSS_PREFIX;

bool Exists(const std::string& path) {
  struct stat s;
  return stat(path.c_str(), &s) == 0;
}

// What the stand-in does once the client has connected: wait for the
// eight requests and the events masked, let the pilot move each lever,
// wait for the client's close, move a lever again (the simulator's own now),
// and print its recording of the connection.
const char kStandinScript[] =
    "wait-connections 1 60000\n"
    "wait-requests 1 8 60000\n"
    "wait-masked AXIS_THROTTLE_SET 60000\n"
    "wait-masked AXIS_THROTTLE1_SET 60000\n"
    "wait-masked AXIS_THROTTLE2_SET 60000\n"
    "move AXIS_THROTTLE1_SET 8192\n"
    "move AXIS_THROTTLE2_SET -4096\n"
    "move AXIS_THROTTLE_SET 16383\n"
    "wait-end 1 60000\n"
    "wait-unmasked AXIS_THROTTLE1_SET 60000\n"
    "move AXIS_THROTTLE1_SET 100\n"
    "dump 1\n"
    "wire 1\n"
    "connections\n"
    "quit\n";

struct StandinRun {
  Lines lines;       // all it printed
  Lines recording;   // its "dump 1" lines: every request record, in hex
  std::string wire;  // its "wire 1" line: every byte the socket carried in, in hex
  std::string client;  // the client's outcome (cross::Describe)
  std::optional<int> status;
};

// Starts the stand-in under Wine, has `client` run the script in `folder`
// against its IPv4 port (named in folder/SimBus.cfg), and collects what the
// stand-in printed until it ended.
StandinRun RunAgainstStandin(const std::string& folder, const std::function<std::string()>& client) {
  StandinRun run;
  cross::ChildProcess simhost;
  const bool started = simhost.Start(
      {kWineRun, kPrefix, "wine64", kSimhost, "--only", "ipv4", "--no-registry", "--seconds", "240", "--script", "-"},
      folder);
  EXPECT_TRUE(started) << simhost.Error();
  if (!started) return run;
  std::uint16_t port = 0;
  for (;;) {
    auto line = simhost.ReadLine(180s);
    if (!line) break;
    run.lines.push_back(*line);
    unsigned p = 0;
    if (std::sscanf(line->c_str(), "listening ipv4 127.0.0.1:%u", &p) == 1) port = static_cast<std::uint16_t>(p);
    if (*line == "ready") break;
  }
  EXPECT_NE(port, 0) << "the stand-in never listened";
  if (port == 0) return run;
  EXPECT_TRUE(simhost.Write(kStandinScript));
  simhost.CloseInput();
  EXPECT_TRUE(loopback::WriteClientConfig(folder, loopback::Family::IPv4, port));
  run.client = client();
  for (std::string& line : simhost.ReadAll(180s)) run.lines.push_back(std::move(line));
  run.status = simhost.Wait(60s);
  for (const std::string& line : run.lines) {
    if (line.rfind("dump 1 ", 0) == 0) run.recording.push_back(line);
    if (line.rfind("wire 1 ", 0) == 0) run.wire = line;
  }
  return run;
}

std::string Joined(const Lines& lines) {
  std::string all;
  for (const std::string& l : lines) all += l + "\n";
  return all;
}

bool Has(const Lines& lines, const std::string& line) {
  for (const std::string& l : lines) {
    if (l == line) return true;
  }
  return false;
}

class CrossPlatform : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const std::string& program : {kSimhost, kWindowsClient}) {
      ASSERT_TRUE(Exists(program)) << program << " is missing: build the win64 preset first "
                                   << "(cmake --preset win64 && cmake --build --preset win64), or point "
                                   << "KVO_CROSS_WIN64_BUILD at a win64 build tree";
    }
    ASSERT_TRUE(Exists(kPrefix + "/.kvo-ready")) << "the Wine prefix " << kPrefix << " was not made "
                                                 << "(the fixture linux.cross.prefix.start runs first)";
  }
};

const std::string kExpectedOutcome =
    "open 0\nrequests 0 0 0 0 0 0 0\nreply yes\n"
    "event group=0 event=1 data=8192\n"
    "event group=0 event=2 data=-4096\n"
    "event group=0 event=0 data=16383\n"
    "dispatch 0\nclose 0\n";

TEST_F(CrossPlatform, TheLinuxClientHoldsTheLeversOfTheStandinUnderWine) {
  const StandinRun run = RunAgainstStandin(
      ".", [] { return cross::Describe(cross::RunLeverScript(3, 60s)); });
  EXPECT_EQ(run.client, kExpectedOutcome);
  EXPECT_EQ(run.status, 0) << Joined(run.lines);
  // Masked while the client held them: the simulator did not move its lever.
  EXPECT_TRUE(Has(run.lines, "move AXIS_THROTTLE1_SET 8192 masked position=none")) << Joined(run.lines);
  EXPECT_TRUE(Has(run.lines, "event 1 group=0 event=1 data=8192 masking")) << Joined(run.lines);
  // Closed: its own again.
  EXPECT_TRUE(Has(run.lines, "move AXIS_THROTTLE1_SET 100 applied position=100")) << Joined(run.lines);
  EXPECT_TRUE(Has(run.lines, "connection 1 ipv4 link=1 name=KVOCross requests=8 ended=peer-closed"))
      << Joined(run.lines);
  ASSERT_EQ(run.recording.size(), 9u) << Joined(run.lines);
  EXPECT_EQ(run.recording.back(), "dump 1 end requests=8");
  EXPECT_EQ(run.recording[0].rfind("dump 1 0 size=296 id=0xF0000001 hex=", 0), 0u) << run.recording[0];
  // The records are the whole stream: nothing before, between or after them.
  std::string records;
  std::size_t bytes = 0;
  for (std::size_t i = 0; i + 1 < run.recording.size(); ++i) {
    records += run.recording[i].substr(run.recording[i].find(" hex=") + 5);
    bytes += std::stoul(run.recording[i].substr(run.recording[i].find(" size=") + 6));
  }
  EXPECT_EQ(run.wire, "wire 1 bytes=" + std::to_string(bytes) + " hex=" + records);
}

TEST_F(CrossPlatform, BothClientsPutTheSameBytesOnTheWire) {
  const StandinRun linux_run = RunAgainstStandin(
      ".", [] { return cross::Describe(cross::RunLeverScript(3, 60s)); });
  ::mkdir("windows", 0755);
  const StandinRun windows_run = RunAgainstStandin("windows", [] {
    cross::ChildProcess client;
    if (!client.Start({kWineRun, kPrefix, "wine64", kWindowsClient, "3"}, "windows")) return client.Error();
    const std::string text = Joined(client.ReadAll(180s));
    const auto status = client.Wait(60s);
    return status == 0 ? text : text + "exit " + (status ? std::to_string(*status) : std::string("none")) + "\n";
  });
  EXPECT_EQ(windows_run.client, kExpectedOutcome);
  EXPECT_EQ(linux_run.client, windows_run.client);
  EXPECT_EQ(linux_run.status, 0) << Joined(linux_run.lines);
  EXPECT_EQ(windows_run.status, 0) << Joined(windows_run.lines);
  ASSERT_EQ(linux_run.recording.size(), 9u) << Joined(linux_run.lines);
  ASSERT_EQ(windows_run.recording.size(), linux_run.recording.size()) << Joined(windows_run.lines);
  for (std::size_t i = 0; i < linux_run.recording.size(); ++i)
    EXPECT_EQ(linux_run.recording[i], windows_run.recording[i]) << "request " << i;
  ASSERT_FALSE(linux_run.wire.empty()) << Joined(linux_run.lines);
  EXPECT_EQ(linux_run.wire, windows_run.wire) << "the bytes on the wire";
}

}  // namespace
