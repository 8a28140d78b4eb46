// The dispatch handler and the panel callback on two threads: run under TSan
// (preset native-tsan) this also shows the hand-over is free of data races.
#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "gauge/axis_interception.h"
#include "gauge/lever_publication.h"
#include "gauge/simbus_record.h"
#include "gauge_fixture.h"

namespace {

using LeverHandoverTest = GaugeTest;

TEST_F(LeverHandoverTest, LastValueOfEveryBurstIsPublishedExactlyOnceAndInOrder) {
  constexpr std::int32_t kBursts = 200;
  constexpr std::int32_t kPerBurst = 50;
  std::atomic<bool> writing{true};
  std::atomic<int> burstsDone{0};

  std::thread records([&] {
    std::int32_t value = 0;
    for (int b = 0; b < kBursts; ++b) {
      for (int i = 0; i < kPerBurst; ++i) {
        ++value;
        const kvo::SimBusEventRecord r{{24, 1, 4}, 0, kvo::AllEngines, value};
        kvo::OnSimBusRecord(const_cast<kvo::SimBusEventRecord*>(&r), sizeof r, nullptr);
      }
      burstsDone.store(b + 1, std::memory_order_release);
      std::this_thread::yield();
    }
    writing.store(false, std::memory_order_release);
  });

  // Panel thread: after each burst it has seen complete, the next update
  // must publish that burst's last value (or a later one).
  int checkedBurst = 0;
  while (writing.load(std::memory_order_acquire)) {
    const int done = burstsDone.load(std::memory_order_acquire);
    kvo::OnPanelService(Header(), kvo::kPanelPreUpdate, 0);
    if (done > checkedBurst) {
      double newest = -1;
      for (const auto& w : fake_panel::Writes()) newest = std::max(newest, w.value);
      EXPECT_GE(newest, kvo::LeverPercent(done * kPerBurst));
      checkedBurst = done;
    }
  }
  records.join();
  kvo::OnPanelService(Header(), kvo::kPanelPreUpdate, 0);

  // Per variable: strictly increasing values, the last one the last event.
  double last[3] = {-1e9, -1e9, -1e9};
  for (const auto& w : fake_panel::Writes()) {
    ASSERT_TRUE(w.id == 1 || w.id == 2);
    EXPECT_GT(w.value, last[w.id]) << "a value published twice or out of order";
    last[w.id] = w.value;
  }
  EXPECT_EQ(last[1], kvo::LeverPercent(kBursts * kPerBurst));
  EXPECT_EQ(last[2], kvo::LeverPercent(kBursts * kPerBurst));
  EXPECT_FALSE(kvo::Lever(kvo::Engine::One).Pending());
}

// A burst's last value must survive a claim that runs at the same moment.
// After each burst the records thread waits for one panel update that began
// after the burst, so no later value can stand in for a lost one.
TEST_F(LeverHandoverTest, NoBurstsLastValueIsLostToAClaimRunningAtTheSameTime) {
  constexpr std::int32_t kBursts = 5000;
  constexpr std::int32_t kPerBurst = 3;
  std::atomic<int> updatesStarted{0};
  std::atomic<int> updatesDone{0};
  std::atomic<bool> running{true};
  std::vector<fake_panel::Write> published;

  std::thread panel([&] {
    while (running.load(std::memory_order_acquire)) {
      updatesStarted.fetch_add(1, std::memory_order_acq_rel);
      kvo::OnPanelService(Header(), kvo::kPanelPreUpdate, 0);
      for (const auto& w : fake_panel::Writes()) published.push_back(w);
      fake_panel::ClearCalls();
      updatesDone.fetch_add(1, std::memory_order_acq_rel);
    }
  });

  std::vector<std::int32_t> lastOfBurst;
  std::int32_t value = 0;
  for (int b = 0; b < kBursts; ++b) {
    for (int i = 0; i < kPerBurst; ++i) {
      ++value;
      const kvo::SimBusEventRecord r{{24, 1, 4}, 0, kvo::AllEngines, value};
      kvo::OnSimBusRecord(const_cast<kvo::SimBusEventRecord*>(&r), sizeof r, nullptr);
    }
    lastOfBurst.push_back(value);
    const int started = updatesStarted.load(std::memory_order_acquire);
    while (updatesDone.load(std::memory_order_acquire) <= started) std::this_thread::yield();
  }
  running.store(false, std::memory_order_release);
  panel.join();

  std::set<double> seen[3];
  for (const auto& w : published) {
    ASSERT_TRUE(w.id == 1 || w.id == 2);
    seen[w.id].insert(w.value);
  }
  int lost[3] = {0, 0, 0};
  for (std::int32_t v : lastOfBurst) {
    for (int id = 1; id <= 2; ++id) lost[id] += seen[id].count(kvo::LeverPercent(v)) == 0 ? 1 : 0;
  }
  EXPECT_EQ(lost[1], 0) << "bursts whose last value never reached variable 1";
  EXPECT_EQ(lost[2], 0) << "bursts whose last value never reached variable 2";
}

}  // namespace
