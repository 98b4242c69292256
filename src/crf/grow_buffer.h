// Per-sentence buffers that only grow: resizing a vector down and up again
// value-initialises what comes back, and sentence lengths go up and down all
// the time. Callers track the length they use themselves.
#pragma once
#include <cstddef>
#include <vector>

namespace lumeth {

template <typename T>
void grow(std::vector<T>* buffer, size_t size) {
  if (buffer->size() < size) buffer->resize(size);
}

}  // namespace lumeth
