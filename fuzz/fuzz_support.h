// What every fuzz target shares: an invariant check that stops the run with
// the target's name and line (libFuzzer then keeps the input as a crash),
// and an allocation failure armed for one input that says whether it fired.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tests/fakes/fake_os.h"

namespace kvo_fuzz {

[[noreturn]] inline void Fail(const char* file, int line, const char* what) {
  std::fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, what);
  std::abort();
}

#define FUZZ_CHECK(cond)                                       \
  do {                                                         \
    if (!(cond)) ::kvo_fuzz::Fail(__FILE__, __LINE__, #cond); \
  } while (0)

inline std::uint32_t U32(const std::uint8_t* at) {
  std::uint32_t n;
  std::memcpy(&n, at, sizeof n);
  return n;
}

// Whether two byte ranges hold the same bytes. Not memcmp: the sanitizer's
// and libFuzzer's hooks on it cost more than the comparison for the short
// records the framing targets compare twice each, and the harness's own
// comparisons tell the fuzzer nothing.
inline bool SameBytes(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    if (x != y) return false;
  }
  for (; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// Arms the allocation failure after the setup and tells whether it fired;
// disarmed when it goes, so that the checks and the clean-up after it never
// meet a failure of their own.
class Fault {
 public:
  explicit Fault(std::uint8_t nth) : armed_(nth != 0) {
    if (armed_) simbus::fake::FailAllocation(nth);
  }
  ~Fault() { simbus::fake::FailAllocation(0); }
  Fault(const Fault&) = delete;
  Fault& operator=(const Fault&) = delete;
  bool Fired() const { return armed_ && simbus::fake::AllocationFailureFired(); }

 private:
  bool armed_;
};

// Reads an input from the front, a field at a time; past the end every field
// is zero, so that any prefix of an input is an input.
class InputReader {
 public:
  InputReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::uint32_t U32Le() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(Byte()) << (8 * i);
    return v;
  }
  std::uint16_t U16Le() {
    const std::uint16_t low = Byte();
    return static_cast<std::uint16_t>(low | (Byte() << 8));
  }
  // Up to n bytes, fewer at the end.
  const std::uint8_t* Take(std::size_t n, std::size_t* got) {
    *got = n < size_ - at_ ? n : size_ - at_;
    const std::uint8_t* p = data_ + at_;
    at_ += *got;
    return p;
  }
  bool AtEnd() const { return at_ >= size_; }
  std::size_t Left() const { return size_ - at_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

}  // namespace kvo_fuzz
