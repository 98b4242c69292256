// Copying the short pieces that output lines are built from.
#pragma once
#include <cstddef>
#include <cstring>
#include <string_view>

namespace lumeth {

// Copies `piece` to `to` and returns the end of the copy. Pieces of a few
// bytes, the usual case, are copied with fixed-size moves instead of a call
// to memcpy; every move stays inside `piece` and its copy.
inline char* copy_bytes(char* to, std::string_view piece) {
  const size_t size = piece.size();
  const char* from = piece.data();
  if (size >= 8) {
    if (size > 16) {
      std::memcpy(to, from, size);
    } else {  // two moves that may overlap
      std::memcpy(to, from, 8);
      std::memcpy(to + size - 8, from + size - 8, 8);
    }
  } else if (size >= 4) {
    std::memcpy(to, from, 4);
    std::memcpy(to + size - 4, from + size - 4, 4);
  } else if (size >= 2) {
    std::memcpy(to, from, 2);
    std::memcpy(to + size - 2, from + size - 2, 2);
  } else if (size == 1) {
    *to = *from;
  }
  return to + size;
}

}  // namespace lumeth
