// For tests that link the Win32 backend statically: how many handles it has
// bound to the system's thread pool, and how many of those bindings have
// had a completion. Wine's pool keeps a small block of the process heap for
// every binding that ever had a completion, after the binding is closed, so
// a test that counts the heap exactly allows that much per such binding.
// Nothing of the client reads these.
#pragma once

#include <cstdint>

namespace simbus::os {

std::uint64_t PoolBindingsMade();
std::uint64_t PoolBindingsCompleted();

}  // namespace simbus::os
