// A 64-bit finaliser shared by the program's hash tables.
#pragma once
#include <cstdint>

namespace lumeth {

// A full avalanche of `h`'s bits: every output bit depends on every input
// bit (MurmurHash3's fmix64 constants).
inline uint64_t mix64(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

}  // namespace lumeth
