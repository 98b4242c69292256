#include "crf/feature_index.h"

#include <cstring>

namespace lumeth {
namespace {

inline uint64_t mix(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

}  // namespace

uint64_t FeatureIndex::hash_bytes(std::string_view key) {
  const char* p = key.data();
  size_t n = key.size();
  uint64_t h = 0x9e3779b97f4a7c15ULL ^ (n * 0x100000001b3ULL);
  while (n >= 8) {
    uint64_t chunk;
    std::memcpy(&chunk, p, 8);
    h = (h ^ chunk) * 0x87c37b91114253d5ULL;
    h = (h << 31) | (h >> 33);
    p += 8;
    n -= 8;
  }
  if (n > 0) {
    // Fixed-size loads only: a memcpy of a variable length is a call.
    uint64_t chunk;
    if (n >= 4) {
      uint32_t low, high;
      std::memcpy(&low, p, 4);
      std::memcpy(&high, p + n - 4, 4);
      chunk = (static_cast<uint64_t>(high) << 32) | low;
    } else {
      chunk = static_cast<uint64_t>(static_cast<unsigned char>(p[0])) |
              static_cast<uint64_t>(static_cast<unsigned char>(p[n / 2])) << 8 |
              static_cast<uint64_t>(static_cast<unsigned char>(p[n - 1])) << 16;
    }
    h = (h ^ chunk) * 0x87c37b91114253d5ULL;
  }
  return mix(h);
}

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
  keys_.reserve(total);
  for (const ModelFeature& feature : features) {
    const std::string& key = feature.key;
    const uint64_t hash = hash_bytes(key);
    const uint32_t tag = static_cast<uint32_t>(hash >> 32) | 1u;
    size_t i = static_cast<size_t>(hash) & mask_;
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
