#include "crf/feature_index.h"

#include <cstring>

namespace lumeth {

bool FeatureIndex::build(const std::vector<ModelFeature>& features,
                         std::string* error) {
  slots_.clear();
  keys_.clear();
  count_ = 0;
  size_t total = 0;
  for (const ModelFeature& feature : features) {
    if (feature.key.size() > kInlineBytes) total += feature.key.size();
  }
  if (total >= 0xFFFFFFFFu) {
    *error = "feature strings too large for the index";
    return false;
  }
  if (features.empty()) return true;
  // At most half full, so probe runs stay short.
  size_t capacity = 16;
  while (capacity < features.size() * 2) capacity *= 2;
  slots_.assign(capacity, Slot{});
  mask_ = capacity - 1;
  shift_ = 64 - __builtin_ctzll(capacity);
  keys_.reserve(total);
  for (const ModelFeature& feature : features) {
    const std::string& key = feature.key;
    const uint64_t hash = hash_bytes(key);
    const uint32_t tag = static_cast<uint32_t>(hash) | 1u;
    size_t i = hash >> shift_;
    for (; slots_[i].tag != 0; i = (i + 1) & mask_) {
      const Slot& slot = slots_[i];
      if (slot.tag == tag && slot.length == key.size() && matches(slot, key)) {
        *error = "feature \"" + key + "\" appears twice";
        slots_.clear();
        keys_.clear();
        count_ = 0;
        return false;
      }
    }
    Slot& slot = slots_[i];
    slot.tag = tag;
    slot.id = feature.base_id;
    slot.length = static_cast<uint32_t>(key.size());
    if (key.size() <= kInlineBytes) {
      std::memcpy(slot.bytes, key.data(), key.size());
    } else {
      slot.offset = static_cast<uint32_t>(keys_.size());
      keys_ += key;
    }
    ++count_;
  }
  return true;
}

}  // namespace lumeth
