// The latest raw axis value of one engine's lever and whether it still waits
// to be published. Written by the SimBus dispatch handler, claimed by the
// panel callback, possibly on different threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

namespace kvo {

// AtomicWord is the atomic that holds both; the module uses std::atomic, and a test
// may give a word that runs another thread's step between two operations on
// it, to show that no such step can come between a claim's read and write.
template <class AtomicWord>
class BasicLeverState {
 public:
  // Raw and Pending live in one word, so that a value and its flag are always
  // stored and claimed together: a reader can neither see a flag without its
  // value nor clear the flag of a value it has not read.
  void Store(std::int32_t raw) noexcept {
    word_.store(kPendingBit | static_cast<std::uint32_t>(raw), std::memory_order_release);
  }

  // Clears Pending and hands out the value it guarded, if any. One
  // read-modify-write: a Store between a separate read and write would be
  // lost.
  std::optional<std::int32_t> Claim() noexcept {
    const std::uint64_t old = word_.fetch_and(~kPendingBit, std::memory_order_acq_rel);
    if ((old & kPendingBit) == 0) return std::nullopt;
    return RawOf(old);
  }

  std::int32_t Raw() const noexcept { return RawOf(word_.load(std::memory_order_acquire)); }
  bool Pending() const noexcept { return (word_.load(std::memory_order_acquire) & kPendingBit) != 0; }
  void Reset() noexcept { word_.store(0, std::memory_order_release); }

 private:
  static constexpr std::uint64_t kPendingBit = std::uint64_t{1} << 32;
  static std::int32_t RawOf(std::uint64_t word) noexcept {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(word));
  }

  AtomicWord word_{0};

 public:
  // For the test's stepped word only.
  AtomicWord& Word() noexcept { return word_; }
};

using LeverState = BasicLeverState<std::atomic<std::uint64_t>>;
// The gauge takes no lock; a 64-bit atomic that fell back to one would.
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

enum class Engine : int { One = 0, Two = 1 };

// Module-wide, zero at load; one per lever slot of the layout, the
// two-lever variants' engines 1 and 2 in slots 0 and 1.
LeverState& Lever(Engine engine) noexcept;
LeverState& LeverAt(int slot) noexcept;

}  // namespace kvo
