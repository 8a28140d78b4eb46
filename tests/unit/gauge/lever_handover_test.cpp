// The dispatch handler and the panel callback on two threads: run under TSan
// (preset native-tsan) this also shows the hand-over is free of data races.
#include <atomic>
#include <functional>
#include <optional>
#include <utility>
#include <set>
#include <thread>
#include <vector>

#include "gauge/axis_interception.h"
#include "gauge/lever_publication.h"
#include "gauge/lever_state.h"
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

namespace {

// A word that runs one step of "another thread" right after the first
// operation made on it while armed, so that the step falls between a
// claim's operations if the claim is made of more than one.
struct InterleavingWord {
  explicit InterleavingWord(std::uint64_t value) : word(value) {}
  std::function<void()> step;
  void Fire() {
    if (auto s = std::exchange(step, nullptr)) s();
  }
  std::uint64_t load(std::memory_order order) const {
    const std::uint64_t value = word.load(order);
    const_cast<InterleavingWord*>(this)->Fire();
    return value;
  }
  void store(std::uint64_t value, std::memory_order order) {
    word.store(value, order);
    Fire();
  }
  std::uint64_t fetch_and(std::uint64_t mask, std::memory_order order) {
    const std::uint64_t old = word.fetch_and(mask, order);
    Fire();
    return old;
  }
  std::uint64_t exchange(std::uint64_t value, std::memory_order order) {
    const std::uint64_t old = word.exchange(value, order);
    Fire();
    return old;
  }
  bool compare_exchange_weak(std::uint64_t& expected, std::uint64_t desired, std::memory_order order) {
    const bool swapped = word.compare_exchange_weak(expected, desired, order);
    Fire();
    return swapped;
  }
  bool compare_exchange_strong(std::uint64_t& expected, std::uint64_t desired, std::memory_order order) {
    const bool swapped = word.compare_exchange_strong(expected, desired, order);
    Fire();
    return swapped;
  }
  std::atomic<std::uint64_t> word;
};

using SteppedLever = kvo::BasicLeverState<InterleavingWord>;

// Whatever a claim does to the word, a value stored right after its first
// operation is either the one it hands out or still pending afterwards:
// never lost, never handed out twice.
TEST(LeverClaimTest, AStoreRightAfterTheClaimsFirstStepIsNeverLost) {
  const struct {
    bool pendingBefore;
  } cases[] = {{true}, {false}};
  for (const auto& c : cases) {
    SteppedLever lever;
    if (c.pendingBefore) lever.Store(100);
    // The handler's store of a newer value, as if on the dispatch thread.
    lever.Word().step = [&] { lever.Store(200); };
    const std::optional<std::int32_t> claimed = lever.Claim();
    const std::optional<std::int32_t> next = lever.Claim();
    const bool newerSeen = (claimed && *claimed == 200) || (next && *next == 200);
    EXPECT_TRUE(newerSeen) << "the value stored during the claim was lost (pending before: " << c.pendingBefore
                           << ")";
    EXPECT_FALSE(claimed && next && *claimed == *next) << "one value handed out twice";
    EXPECT_FALSE(lever.Claim()) << "a value left pending after it was handed out";
  }
}

}  // namespace
