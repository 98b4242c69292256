// The feature index of a binary model: a double-array trie from feature
// string to base id, laid out unit for unit as the model file stores it.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumeth {

// One trie unit as the binary model stores it: base, then check.
struct DoubleArrayUnit {
  int32_t base = 0;
  uint32_t check = 0;
};

// Builds the trie of `keys` (pairs of feature string and base id, sorted by
// unsigned bytes, no duplicates, ids >= 0) into `units`: every unit that the
// model file holds, including the 257 free units at the end. The placement
// is darts 0.32's, so the same keys always give the same units, and models
// from other trainers with the same features get the same block. Keys of
// any length are fine: the build uses no stack per key byte.
// Returns false (with `error` set) on unsorted or duplicate keys, a NUL
// byte in a key, a negative id, or an empty key list.
bool build_double_array(
    const std::vector<std::pair<std::string_view, int32_t>>& keys,
    std::vector<DoubleArrayUnit>* units, std::string* error);

// Looks `key` up in `units`; gives the base id, or -1 when it is absent.
int64_t double_array_find(const std::vector<DoubleArrayUnit>& units,
                          std::string_view key);

}  // namespace lumeth
