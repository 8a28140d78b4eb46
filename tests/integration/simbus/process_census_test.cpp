// The census itself, under Wine: its handle count follows this process's
// handles, and reading it while other programs of the prefix start and exit
// (as they do all through a test run) leaves the prefix's server alive.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "process_census.h"

namespace {

TEST(ProcessCensus, FollowsThisProcesssHandles) { EXPECT_EQ(census::SelfCheck(), ""); }

// Reading the system's handle table while a process of the prefix started
// or exited crashed the Wine server (8.0), and every program of the prefix
// hung with it. Each reading here overlaps program starts and exits.
TEST(ProcessCensus, ReadWhileProgramsStartAndExit) {
  // Several starters at once, so that starts and exits overlap each reading.
  constexpr int kStarters = 4;
  constexpr int kStartsEach = 40;
  std::atomic<int> running{kStarters};
  std::atomic<int> started{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> starters;
  for (int t = 0; t < kStarters; ++t) {
    starters.emplace_back([&] {
      for (int i = 0; i < kStartsEach; ++i) {
        wchar_t command[] = L"cmd.exe /c exit";
        STARTUPINFOW si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        if (!CreateProcessW(nullptr, command, nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si,
                            &pi)) {
          ++failed;
          continue;
        }
        WaitForSingleObject(pi.hProcess, INFINITE);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
        ++started;
      }
      --running;
    });
  }
  int readings = 0;
  while (running > 0) {
    EXPECT_GE(census::CountHandles(), 0);
    EXPECT_FALSE(census::HandlesByType().empty());
    EXPECT_FALSE(census::HandleValues().empty());
    ++readings;
  }
  for (std::thread& t : starters) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(started.load(), kStarters * kStartsEach);
  EXPECT_GT(readings, 0);
  // The server still answers this process's requests.
  EXPECT_EQ(census::SelfCheck(), "");
}

}  // namespace
