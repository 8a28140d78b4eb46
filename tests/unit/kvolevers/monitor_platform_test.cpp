// The monitor's services around its SimBus session: the private folder that
// holds SimBus.cfg for the open only, and the wakeup that a stop request
// signals. Runs natively (TMPDIR in the build tree) and under Wine (the
// prefix's own temporary folder, also in the build tree).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tools/kvolevers/monitor_command.h"
#include "tools/kvolevers/monitor_options.h"
#include "tools/kvolevers/monitor_platform.h"

#if !defined(_WIN32)
#include <signal.h>
#endif

namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

TEST(MonitorConfigFolder, HoldsTheFileForTheOpenOnlyThenGoesAway) {
  const fs::path before = fs::current_path();
  fs::path inside;
  {
    kvolevers::ConfigFolder folder;
    std::string why;
    ASSERT_TRUE(folder.Enter("[SimBus]\r\nPort=7\r\n", why)) << why;
    inside = fs::current_path();
    EXPECT_NE(inside, before);
    // The user's temporary folder: TEMP as the system gives it (under Wine
    // the prefix's own), TMPDIR as the test sets it natively.
#if defined(_WIN32)
    const char* temp = std::getenv("TEMP");
#else
    const char* temp = std::getenv("TMPDIR");
#endif
    ASSERT_NE(temp, nullptr);
    EXPECT_TRUE(fs::equivalent(inside.parent_path(), temp)) << inside << " " << temp;
    EXPECT_EQ(inside.filename().string().rfind("kvolevers-monitor-", 0), 0u) << inside;
    EXPECT_EQ(Read(inside / "SimBus.cfg"), "[SimBus]\r\nPort=7\r\n");
    // Nothing else in it.
    EXPECT_EQ(std::distance(fs::directory_iterator(inside), fs::directory_iterator()), 1);
    folder.Leave();
    EXPECT_EQ(fs::current_path(), before);
    EXPECT_FALSE(fs::exists(inside));
    folder.Leave();  // twice is harmless
    EXPECT_EQ(fs::current_path(), before);
  }
  // Two in a row are two fresh folders, and the destructor leaves too.
  fs::path second;
  {
    kvolevers::ConfigFolder folder;
    std::string why;
    ASSERT_TRUE(folder.Enter("x", why)) << why;
    second = fs::current_path();
  }
  EXPECT_NE(second, inside);
  EXPECT_EQ(fs::current_path(), before);
  EXPECT_FALSE(fs::exists(second));
}

TEST(MonitorConfigFolder, TheFileNamesTheEndpointInTheDefaultSection) {
  std::string why;
  const auto v4 = kvolevers::ParseEndpoint("10.0.0.2:500", why);
  const auto v6 = kvolevers::ParseEndpoint("[::1]:65535", why);
  const auto name = kvolevers::ParseEndpoint("panel-pc:7", why);
  ASSERT_TRUE(v4 && v6 && name) << why;
  EXPECT_EQ(kvolevers::MonitorConfigText(*v4), "[SimBus]\r\nProtocol=IPv4\r\nAddress=10.0.0.2\r\nPort=500\r\n");
  EXPECT_EQ(kvolevers::MonitorConfigText(*v6), "[SimBus]\r\nProtocol=IPv6\r\nAddress=::1\r\nPort=65535\r\n");
  EXPECT_EQ(kvolevers::MonitorConfigText(*name), "[SimBus]\r\nProtocol=IPv4\r\nAddress=panel-pc\r\nPort=7\r\n");
}

TEST(MonitorWakeup, WaitsItsBoundWhenNothingSignals) {
  kvolevers::LinkWakeup wakeup;
  std::string why;
  ASSERT_TRUE(wakeup.Create(why)) << why;
  EXPECT_NE(wakeup.EventArgument(), reinterpret_cast<void*>(std::intptr_t{-1}));
  EXPECT_FALSE(wakeup.Wait(1));
}

TEST(MonitorWakeup, AStopSignalWakesTheWaitAndAsksToStop) {
#if defined(_WIN32)
  GTEST_SKIP() << "Windows asks through the console's Ctrl-C handler, which a test without a console cannot reach";
#else
  kvolevers::LinkWakeup wakeup;
  std::string why;
  ASSERT_TRUE(wakeup.Create(why)) << why;
  kvolevers::InstallStopRequest(wakeup);
  EXPECT_FALSE(kvolevers::StopRequested());
  ASSERT_EQ(raise(SIGINT), 0);  // the process goes on: the handler only asks
  EXPECT_TRUE(kvolevers::StopRequested());
  EXPECT_TRUE(wakeup.Wait(120000));
  // The signal was taken by that wait; the stop request stays.
  EXPECT_TRUE(kvolevers::StopRequested());
#endif
}

}  // namespace
