// A critical section held for a scope.
#pragma once

#include "simbus/os/os_seam.h"

namespace simbus {

class SectionGuard {
 public:
  explicit SectionGuard(os::CriticalSection* section) : section_(section) { os::EnterCriticalSection(section_); }
  ~SectionGuard() { os::LeaveCriticalSection(section_); }
  SectionGuard(const SectionGuard&) = delete;
  SectionGuard& operator=(const SectionGuard&) = delete;

 private:
  os::CriticalSection* section_;
};

}  // namespace simbus
