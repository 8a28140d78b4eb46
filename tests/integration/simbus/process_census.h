// What this process holds, counted from outside the code under test, for the
// leak checks of the hostile-server tests and the soak: busy bytes of the
// process heap (HeapWalk; the client allocates only there, the C run-time
// has a heap of its own), open handles by probing this process's own handle
// values (GetProcessHandleCount answers 0 under Wine, and the system's
// handle table crashes the Wine server when read while a process starts or
// exits), and live threads (which hold heap blocks of their own, so a heap
// figure is only compared at equal thread counts).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace census {

struct HeapFigure {
  std::int64_t bytes = 0;
  std::int64_t blocks = 0;
};

// Busy blocks of GetProcessHeap(), walked under its lock. Negative bytes
// when the walk failed.
HeapFigure WalkProcessHeap();

// The busy blocks of the process heap: address and size, ascending.
std::vector<std::pair<std::uintptr_t, std::size_t>> HeapBlocks();

// One line for each busy block not among `before` (at most `limit`): its
// size and first bytes, to tell whose it is.
std::string DescribeNewBlocks(const std::vector<std::pair<std::uintptr_t, std::size_t>>& before, int limit = 16);

// Handles this process holds; -1 when they cannot be counted.
std::int64_t CountHandles();

// Their values, ascending.
std::vector<std::uintptr_t> HandleValues();

// One line for each handle not among `before`: its value and type, and for
// a thread its id and the module it started in (to tell whose it is).
std::string DescribeNewHandles(const std::vector<std::uintptr_t>& before);

// The same handles by object type ("Event", "File", "Socket", ...).
std::map<std::string, int> HandlesByType();

// Threads of this process; -1 when they cannot be listed.
int CountThreads();

// Their ids, ascending.
std::vector<unsigned long> ThreadIds();

// One line for each thread of this process: its id and where it started.
std::string DescribeThreads();

// What the system's thread pool keeps of the process heap for good of a
// handle's binding (CreateThreadpoolIo) once it is closed: nothing where it
// keeps nothing. Wine 8 keeps the binding's list of completions of one that
// had a completion (4 entries: 96 bytes on x64, 48 on x86, more only if more
// than 4 were ever queued at once, which the client never has: one read and
// one write out at most), and the binding itself of one that had none (its
// calls all finished or failed at once). Measured once per process, on
// bindings of a pipe pair of its own used as the client uses its own;
// negative when no steady figure came.
struct PoolRetention {
  std::int64_t completed = 0;  // a binding that had a completion
  std::int64_t idle = 0;       // one that had none
};
PoolRetention PoolBindingRetention();

// What the pool keeps of `bindings` closed bindings, `completed` of which
// had a completion.
std::int64_t PoolKept(std::uint64_t bindings, std::uint64_t completed);

// One binding of a pipe pair of its own: bound, `cancelled` calls started
// and cancelled (as for a call done at once), then `completions` reads and
// writes (alternating, one at a time) through the pool; the handles closed,
// then the binding. False when something failed. For the measurement above
// and its test.
bool ExerciseBinding(int completions, int cancelled = 0);

// Makes and frees heap blocks and events and checks that the counts follow
// them exactly; otherwise no figure of theirs would mean anything. Also
// measures PoolBindingRetention. Empty when all is well, else what went
// wrong.
std::string SelfCheck();

// "+1 File, -2 Event" between two HandlesByType readings; empty when equal.
std::string TypeDifference(const std::map<std::string, int>& before, const std::map<std::string, int>& after);

}  // namespace census
