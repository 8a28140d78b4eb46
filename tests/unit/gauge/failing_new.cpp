/*
 * Replaces the program's plain and nothrow forms of operator new with one counted path over
 * malloc, and the matching deletes with free. FailAt sets the count, Take spends it on allocations
 * that are not exempt and throws when it runs out, and Fired tells the test afterwards whether
 * that happened.
 */
#include "failing_new.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<bool> gArmed{false};
std::uint64_t gCountdown = 0;  // armed on the test's thread only
bool gFired = false;
thread_local int tExempt = 0;

void* Take(std::size_t bytes) {
  // The exemption is tested first, so exempt allocations do not use up the count: after FailAt(2)
  // the second non-exempt allocation throws, however many exempt ones come between.
  if (tExempt == 0 && gArmed.load(std::memory_order_relaxed) && --gCountdown == 0) {
    // Disarmed before the throw, so whatever handles the exception can allocate again.
    gArmed.store(false, std::memory_order_relaxed);
    gFired = true;
    throw std::bad_alloc();
  }
  // malloc(0) may answer null, which would look like a full heap here; operator new must give a
  // real pointer.
  void* memory = std::malloc(bytes == 0 ? 1 : bytes);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}
}  // namespace

namespace failing_new {

void FailAt(std::uint64_t nth) {
  gFired = false;
  gCountdown = nth;
  gArmed.store(nth != 0, std::memory_order_relaxed);
}
bool Fired() { return gFired; }
Exempt::Exempt() { ++tExempt; }
Exempt::~Exempt() { --tExempt; }

}  // namespace failing_new

void* operator new(std::size_t bytes) { return Take(bytes); }
void* operator new[](std::size_t bytes) { return Take(bytes); }
void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept {
  try {
    return Take(bytes);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t bytes, const std::nothrow_t&) noexcept {
  try {
    return Take(bytes);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
