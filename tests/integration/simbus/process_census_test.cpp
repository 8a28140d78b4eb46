// The census itself, under Wine: its handle count follows this process's
// handles, and reading it while other programs of the prefix start and exit
// (as they do all through a test run) leaves the prefix's server alive.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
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

// What the pool keeps of a closed binding is one figure for a binding that
// had a completion, however many it had one at a time, and one for a
// binding that had none (its calls cancelled, or none made); a block leaked
// beside the bindings is not taken for theirs.
TEST(ProcessCensus, ThePoolKeepsAFigurePerBindingByWhetherItHadACompletion) {
  const census::PoolRetention kept = census::PoolBindingRetention();
  ASSERT_GE(kept.completed, 0) << "no steady figure";
  ASSERT_GE(kept.idle, 0) << "no steady figure";
  std::printf(
      "[ census   ] the system's pool keeps %lld bytes of each closed binding that had a completion, %lld of one "
      "that had none\n",
      static_cast<long long>(kept.completed), static_cast<long long>(kept.idle));
  struct Case {
    const char* name;
    int bindings;
    int cancelled;    // calls started and cancelled, each
    int completions;  // then calls completed, each, one at a time
    SIZE_T leaked;    // a block of the process heap left beside them
  };
  const Case cases[] = {
      {"no call", 3, 0, 0, 0},
      {"calls cancelled", 3, 2, 0, 0},
      {"a read", 3, 0, 1, 0},
      {"a read and a write", 2, 0, 2, 0},
      {"six, one at a time", 2, 0, 6, 0},
      {"cancelled, then completed", 2, 1, 2, 0},
      {"a read, and a leak", 3, 0, 1, 96},
      {"none, and a leak", 3, 1, 0, 192},
      {"a leak of its size alone", 0, 0, 0, 96},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A pool thread that comes or goes brings or takes blocks of its own:
    // only a run with the same threads before and after counts.
    std::int64_t grew = 0;
    bool steady = false;
    void* leak = nullptr;
    for (int attempt = 0; attempt < 10 && !steady; ++attempt) {
      if (leak) HeapFree(GetProcessHeap(), 0, leak);
      leak = nullptr;
      const std::vector<unsigned long> threads = census::ThreadIds();
      const census::HeapFigure before = census::WalkProcessHeap();
      for (int b = 0; b < c.bindings; ++b) ASSERT_TRUE(census::ExerciseBinding(c.completions, c.cancelled));
      if (c.leaked) leak = HeapAlloc(GetProcessHeap(), 0, c.leaked);
      const census::HeapFigure after = census::WalkProcessHeap();
      steady = census::ThreadIds() == threads;
      grew = after.bytes - before.bytes;
    }
    if (leak) HeapFree(GetProcessHeap(), 0, leak);
    ASSERT_TRUE(steady) << "the pool's threads never stayed put";
    const std::uint64_t bindings = static_cast<std::uint64_t>(c.bindings);
    const std::int64_t allowed = census::PoolKept(bindings, c.completions > 0 ? bindings : 0);
    EXPECT_EQ(grew - allowed, static_cast<std::int64_t>(c.leaked));
  }
}

}  // namespace
