/*
 * Fills the open-addressing table that maps feature strings to base ids, either by hashing a
 * model's features or by reading arrays from the lookup cache in place. Both routes first empty
 * the table, then set the storage, mask and shift with which lookups turn a hash into a slot.
 * Building stops at a repeated key, while viewing leaves the test of each slot to the caller's
 * checks.
 */
#include "crf/feature_index.h"

#include <cstddef>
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
  // Slot offsets are 32 bits wide. Keys of up to 16 bytes sit in their slots, so they do not count
  // here.
  if (total >= 0xFFFFFFFFu) {
    *error = "feature strings too large for the index";
    return false;
  }
  if (features.empty()) return true;
  // At most half full, so probe runs stay short.
  size_t capacity = 16;
  while (capacity < features.size() * 2) capacity *= 2;
  std::vector<Slot> slots(capacity, Slot{});
  std::vector<char> keys;
  mask_ = capacity - 1;
  shift_ = 64 - __builtin_ctzll(capacity);
  keys.reserve(total);
  for (const ModelFeature& feature : features) {
    const std::string& key = feature.key;
    const uint64_t hash = hash_bytes(key);
    // Tag 0 marks an empty slot, so the low bit is forced on.
    const uint32_t tag = static_cast<uint32_t>(hash) | 1u;
    size_t i = hash >> shift_;
    for (; slots[i].tag != 0; i = (i + 1) & mask_) {
      const Slot& slot = slots[i];
      // Long keys are compared with the local bytes because matches() reads keys_, which stays
      // empty until the adopt below.
      if (slot.tag == tag && slot.length == key.size() &&
          (key.size() <= kInlineBytes
               ? matches(slot, key)
               : std::memcmp(keys.data() + slot.offset, key.data(),
                             key.size()) == 0)) {
        *error = "feature \"" + key + "\" appears twice";
        count_ = 0;
        return false;
      }
    }
    Slot& slot = slots[i];
    slot.tag = tag;
    slot.id = feature.base_id;
    slot.length = static_cast<uint32_t>(key.size());
    if (key.size() <= kInlineBytes) {
      std::memcpy(slot.bytes, key.data(), key.size());
    } else {
      slot.offset = static_cast<uint32_t>(keys.size());
      keys.insert(keys.end(), key.begin(), key.end());
    }
    ++count_;
  }
  slots_.adopt(std::move(slots));
  keys_.adopt(std::move(keys));
  return true;
}

bool FeatureIndex::view(std::string_view slots, std::string_view keys,
                        size_t count, RegionChecks* checks, IdCheck id_ok) {
  slots_.clear();
  keys_.clear();
  count_ = 0;
  if (slots.empty()) return count == 0;
  const size_t capacity = slot_table_capacity<Slot>(slots, count);
  if (capacity == 0) return false;
  // Shared by both closures, so the tally lasts as long as either of them.
  auto used = std::make_shared<size_t>(0);
  checks->add(slots, [used, keys, id_ok](std::string_view piece) {
    const size_t n = piece.size() / sizeof(Slot);
    for (size_t i = 0; i < n; ++i) {
      Slot slot;
      std::memcpy(&slot, piece.data() + i * sizeof(Slot), sizeof(Slot));
      if (slot.tag == 0) continue;
      ++*used;
      std::string_view key;
      if (slot.length > kInlineBytes) {
        // Adding the two 32-bit fields could wrap: 0xFFFFFFF0 + 0x20 gives 0x10. Subtracting after
        // the first test cannot.
        if (slot.offset > keys.size() || slot.length > keys.size() - slot.offset) {
          return false;
        }
        key = keys.substr(slot.offset, slot.length);
      } else {
        key = std::string_view(piece.data() + i * sizeof(Slot) +
                                   offsetof(Slot, bytes),
                               slot.length);
      }
      if (!id_ok(key, slot.id)) return false;
    }
    return true;
  });
  checks->add_final([used, count] { return *used == count; });
  slots_.view(reinterpret_cast<const Slot*>(slots.data()), capacity);
  keys_.view(keys.data(), keys.size());
  mask_ = capacity - 1;
  shift_ = 64 - __builtin_ctzll(capacity);
  count_ = count;
  return true;
}

}  // namespace lumeth
