// A critical section held for a scope.
#pragma once

#include "simbus/os/os_seam.h"

namespace simbus {

// Each thread's count of the client's locks it holds (diagnostics.cpp): a
// debug line formatted while it is not 0 waits, and is written once the
// thread has let go of its last lock, since with a debugger attached
// writing one waits for the debugger, and every thread needing a lock the
// writer holds would wait with it.
void NoteLockTaken();
void NoteLockReleased();

class SectionGuard {
 public:
  explicit SectionGuard(os::CriticalSection* section) : section_(section) {
    os::EnterCriticalSection(section_);
    NoteLockTaken();
  }
  ~SectionGuard() {
    os::LeaveCriticalSection(section_);
    NoteLockReleased();
  }
  SectionGuard(const SectionGuard&) = delete;
  SectionGuard& operator=(const SectionGuard&) = delete;

 private:
  os::CriticalSection* section_;
};

}  // namespace simbus
