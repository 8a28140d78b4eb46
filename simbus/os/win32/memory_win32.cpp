// Heap and standard output.
#include <windows.h>

#include <cstdio>

#include "simbus/os/os_seam.h"

namespace simbus::os {

void* HeapAlloc(std::size_t bytes) { return ::HeapAlloc(::GetProcessHeap(), 0, bytes); }
void HeapFree(void* memory) { ::HeapFree(::GetProcessHeap(), 0, memory); }

void WriteStandardOutput(const char* text) {
  // The C runtime's stream, as the rest of the module prints through it.
  std::fputs(text, stdout);
  std::fflush(stdout);
}

}  // namespace simbus::os
