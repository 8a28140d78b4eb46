// Every allocation failure an operation can meet, one run each: SQLite's way
// of reaching each out-of-memory path on purpose rather than by luck.
//
//   const std::int64_t live = fake::LiveAllocations();
//   ClientConnection* made = nullptr;
//   fake::SweepAllocationFailures(
//       [&] { made = ClientConnection::Create(ChannelKind::Pipe); },
//       [&](int k, bool fired) {
//         SCOPED_TRACE(k);
//         EXPECT_EQ(made == nullptr, fired) << "a failure is reported";
//         if (made) CloseConnection(made);
//         EXPECT_EQ(fake::LiveAllocations(), live) << "and nothing is left behind";
//       });
//
// For k = 1, 2, 3, ... the k-th allocation from the start of `op()` fails;
// then `check(k, fired)` runs with the fault disarmed, `fired` telling whether
// that allocation happened. The sweep ends after the first run in which it
// did not: that run met no failure and went to completion, so `check` sees
// the success path last. Every allocation of `op` is swept, on any thread
// (setup that should not be swept belongs outside it); `check` is where the
// caller's assertions and clean-up go, so this header needs no test
// framework.
//
// `op` must not call fake::Reset() or FailAllocation(), which would disarm the
// sweep: a run that made its k-th allocation without the failure firing is
// reported on stderr and aborts, rather than ending the sweep early.
//
// Answers the k of that last run (one more than the allocations `op` makes),
// or 0 when `limit` runs all met their failure.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "tests/fakes/fake_os.h"

namespace simbus::fake {

template <class Operation, class Check>
int SweepAllocationFailures(Operation op, Check check, int limit = 10000) {
  for (int k = 1; k <= limit; ++k) {
    const std::uint64_t before = AllocationCount();
    FailAllocation(static_cast<std::uint64_t>(k));
    op();
    const bool fired = AllocationFailureFired();
    const bool disarmed = !fired && AllocationCount() - before >= static_cast<std::uint64_t>(k);
    FailAllocation(0);
    if (disarmed) {
      std::fprintf(stderr, "fault sweep: run %d made its allocation %d without the failure; was it disarmed?\n", k,
                   k);
      std::abort();
    }
    check(k, fired);
    if (!fired) return k;
  }
  return 0;
}

}  // namespace simbus::fake
