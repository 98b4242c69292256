// Feature string -> base id lookup for tagging: an open-addressing hash
// table built once per model and then only read.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "crf/model.h"

namespace lumeth {

class FeatureIndex {
 public:
  // Replaces the contents with `features`. Returns false with a message when
  // a key appears twice or the keys exceed 4 GiB in total.
  bool build(const std::vector<ModelFeature>& features, std::string* error);

  // The base id of `key`, or -1 when the model does not know it.
  int64_t find(std::string_view key) const {
    return find(key, hash_bytes(key));
  }
  // The same, with `hash` = hash_bytes(key) computed beforehand.
  int64_t find(std::string_view key, uint64_t hash) const {
    if (slots_.empty()) return -1;
    const uint32_t tag = static_cast<uint32_t>(hash >> 32) | 1u;
    for (size_t i = static_cast<size_t>(hash) & mask_;; i = (i + 1) & mask_) {
      const Slot& slot = slots_[i];
      if (slot.tag == 0) return -1;
      if (slot.tag == tag && slot.length == key.size() && matches(slot, key)) {
        return slot.id;
      }
    }
  }
  // Starts loading the slot where a key of hash `hash` is looked for, so
  // that several lookups can wait on memory at once.
  void prefetch(uint64_t hash) const {
    if (!slots_.empty()) {
      __builtin_prefetch(&slots_[static_cast<size_t>(hash) & mask_]);
    }
  }

  size_t size() const { return count_; }

  static uint64_t hash_bytes(std::string_view key);

 private:
  // Short keys live in the slot itself, so a hit costs one cache line.
  static constexpr size_t kInlineBytes = 16;
  struct Slot {
    uint32_t tag;  // 0: empty
    uint32_t id;
    uint32_t length;
    uint32_t offset;  // into keys_, for keys longer than kInlineBytes
    char bytes[kInlineBytes];
  };
  bool matches(const Slot& slot, std::string_view key) const {
    const char* stored =
        key.size() <= kInlineBytes ? slot.bytes : keys_.data() + slot.offset;
    return std::memcmp(stored, key.data(), key.size()) == 0;
  }

  std::vector<Slot> slots_;
  std::string keys_;
  size_t mask_ = 0;
  size_t count_ = 0;
};

}  // namespace lumeth
