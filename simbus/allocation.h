// The one place where the client takes and gives back heap memory, so that a
// test can make any chosen allocation fail. Nothing here throws: a failed
// allocation answers null.
#pragma once

#include <cstddef>
#include <new>
#include <utility>

namespace simbus {

void* Allocate(std::size_t bytes);
void Free(void* memory);

// An object on the client's heap; null when no memory.
template <class T, class... Args>
T* New(Args&&... args) {
  void* memory = Allocate(sizeof(T));
  return memory ? ::new (memory) T(std::forward<Args>(args)...) : nullptr;
}

template <class T>
void Delete(T* object) {
  if (object) {
    object->~T();
    Free(object);
  }
}

}  // namespace simbus
