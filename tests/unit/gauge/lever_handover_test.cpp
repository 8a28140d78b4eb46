// The dispatch handler and the panel callback on two threads: run under TSan
// (preset native-tsan) this also shows the hand-over is free of data races.
#include <atomic>
#include <thread>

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

}  // namespace
