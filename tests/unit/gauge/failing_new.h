// The program's operator new, replaced so that a test can make the n-th
// allocation from now throw std::bad_alloc, as a full heap would. The
// stand-ins of C interfaces (SimBus, the host's panel services) never throw
// in the real thing, so their own bookkeeping is exempt.
#pragma once

#include <cstdint>

namespace failing_new {

// The n-th allocation from now (1: the next) throws; 0 disarms.
void FailAt(std::uint64_t nth);
// Whether the failure armed last has happened.
bool Fired();

// While one lives on a thread, that thread's allocations never fail.
class Exempt {
 public:
  Exempt();
  ~Exempt();
  Exempt(const Exempt&) = delete;
  Exempt& operator=(const Exempt&) = delete;
};

}  // namespace failing_new
