// Heap and standard output.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "simbus/os/os_seam.h"

namespace simbus::os {

void* HeapAlloc(std::size_t bytes) { return std::malloc(bytes == 0 ? 1 : bytes); }
void HeapFree(void* memory) { std::free(memory); }

// Straight to the descriptor: the application's own buffered stream may be
// in any state, and a line must not wait in a buffer of ours.
void WriteStandardOutput(const char* text) {
  std::size_t left = std::strlen(text);
  while (left > 0) {
    const ssize_t n = ::write(1, text, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace simbus::os
