// Feature lookup for tagging: feature string -> base id, and the cheaper
// key the tagger forms without building strings, token ids -> base id. Both
// are open-addressing hash tables built once per model and then only read.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/hash_mix.h"
#include "crf/cache_io.h"
#include "crf/model.h"
#include "crf/table_storage.h"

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
    const uint32_t tag = static_cast<uint32_t>(hash) | 1u;
    for (size_t i = hash >> shift_;; i = (i + 1) & mask_) {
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
      __builtin_prefetch(&slots_[hash >> shift_]);
    }
  }

  size_t size() const { return count_; }

  // The table's arrays as bytes, for the lookup cache.
  std::string_view slot_bytes() const {
    return {reinterpret_cast<const char*>(slots_.data()),
            slots_.size() * sizeof(Slot)};
  }
  std::string_view key_bytes() const { return {keys_.data(), keys_.size()}; }
  static constexpr size_t kSlotBytes = 32;
  // Reads the table of `count` keys in place from arrays that slot_bytes()
  // and key_bytes() gave (`slots` aligned for 8-byte words), which must
  // outlive this. Leaves to `checks` what needs every slot: that a lookup
  // stays inside the arrays (a power-of-two number of slots, at least one
  // empty, every key inside `keys`) and that id_ok(key, id) holds for every
  // key.
  using IdCheck = std::function<bool(std::string_view key, uint32_t id)>;
  bool view(std::string_view slots, std::string_view keys, size_t count,
            RegionChecks* checks, IdCheck id_ok);
  static uint64_t hash_bytes(std::string_view key) {
    const char* p = key.data();
    size_t n = key.size();
    uint64_t h = 0x9e3779b97f4a7c15ULL ^ (n * 0x100000001b3ULL);
    while (n >= 8) {
      uint64_t chunk;
      std::memcpy(&chunk, p, 8);
      h = (((h << 31) | (h >> 33)) ^ chunk) * 0x87c37b91114253d5ULL;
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
                static_cast<uint64_t>(static_cast<unsigned char>(p[n / 2]))
                    << 8 |
                static_cast<uint64_t>(static_cast<unsigned char>(p[n - 1]))
                    << 16;
      }
      h = (h ^ chunk) * 0x87c37b91114253d5ULL;
    }
    // A product's high bits depend on all of its factor's bits: they pick
    // the slot (see find), so no further mixing is needed.
    return h;
  }

  // A full avalanche of `h`'s bits.
  static uint64_t mix(uint64_t h) { return mix64(h); }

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
    const char* k = key.data();
    const size_t n = key.size();
    if (n > kInlineBytes) {
      return std::memcmp(keys_.data() + slot.offset, k, n) == 0;
    }
    // Short keys compare in two overlapping fixed-size loads (never past
    // the key's end), which cover every byte; a memcmp call costs more.
    const char* s = slot.bytes;
    if (n >= 8) return load<uint64_t>(s) == load<uint64_t>(k) &&
                       load<uint64_t>(s + n - 8) == load<uint64_t>(k + n - 8);
    if (n >= 4) return load<uint32_t>(s) == load<uint32_t>(k) &&
                       load<uint32_t>(s + n - 4) == load<uint32_t>(k + n - 4);
    return n == 0 || (s[0] == k[0] && s[n / 2] == k[n / 2] && s[n - 1] == k[n - 1]);
  }
  template <typename T>
  static T load(const char* p) {
    T value;
    std::memcpy(&value, p, sizeof(T));
    return value;
  }

  static_assert(sizeof(Slot) == kSlotBytes, "the cache's slot size");

  TableStorage<Slot> slots_;
  TableStorage<char> keys_;
  size_t mask_ = 0;
  int shift_ = 63;  // hash >> shift_ is a key's first slot
  size_t count_ = 0;
};

// A feature named by the tokens that fill its template's macros, each as
// its id in the model's token vocabulary, and the template's number, packed
// into three words so that a comparison costs three compares. Unused token
// places hold 0; the template fixes how many are used.
struct TokenTuple {
  static constexpr size_t kMaxTokens = 5;
  uint64_t words[3] = {0, 0, 0};

  TokenTuple() = default;
  TokenTuple(uint32_t number, const uint32_t* tokens)
      : words{number | static_cast<uint64_t>(tokens[0]) << 32,
              tokens[1] | static_cast<uint64_t>(tokens[2]) << 32,
              tokens[3] | static_cast<uint64_t>(tokens[4]) << 32} {}
  bool operator==(const TokenTuple& other) const {
    return words[0] == other.words[0] && words[1] == other.words[1] &&
           words[2] == other.words[2];
  }
  uint32_t number() const { return static_cast<uint32_t>(words[0]); }
  void set_number(uint32_t number) {
    words[0] = (words[0] & ~uint64_t{0xFFFFFFFFu}) | number;
  }
  // Token `place` (< kMaxTokens).
  uint32_t token(size_t place) const {
    const uint64_t word = words[(place + 1) / 2];
    return static_cast<uint32_t>(place % 2 == 0 ? word >> 32 : word);
  }
};

// One token tuple with its hash and two floats of payload for cell `cell`.
struct TupleEntry {
  TokenTuple key;
  uint64_t hash;
  uint32_t cell;
  float payload[2];
};

// How a tuple's hash is made: from per-token hashes, so that the tagger
// computes each token's hash once per row, not once per feature. Start with
// seed(), then add_token() for each place.
struct TupleHash {
  static uint64_t seed(uint32_t number) {
    return FeatureIndex::mix(number + 0x9e3779b97f4a7c15ULL);
  }
  // The slot comes from the high bits, which one product spreads well.
  static uint64_t token_hash(uint32_t token) {
    return (token + 1ULL) * 0x9e3779b97f4a7c15ULL;
  }
  // Rotating by place keeps (a, b) and (b, a) apart.
  static uint64_t add_token(uint64_t hash, uint64_t token_hash, int place) {
    const int bits = (17 * place) % 64;
    return hash ^ (bits == 0 ? token_hash
                             : (token_hash << bits) | (token_hash >> (64 - bits)));
  }
};

// Token tuple -> kFloats floats of payload, kept in the tuple's own slot
// (32 bytes for 2 floats, 64 for up to 10) so that a hit costs one cache
// line. The payload is made of cells of two floats; the tagger keeps there
// either a feature's weights or its base id's bits, for each template that
// shares the tuple.
template <size_t kFloats>
class TupleTable {
 public:
  static_assert(kFloats == 2 || kFloats == 10, "slots of 32 or 64 bytes");
  static constexpr size_t kCells = kFloats / 2;

  using Entry = TupleEntry;

  TupleTable() { reset(16); }

  // Replaces the contents with `entries`: entries of one key fill cells of
  // one slot, and the cells no entry fills hold `empty` (kFloats floats).
  // Returns false with a message when two entries fill one cell of a key.
  bool build(const std::vector<Entry>& entries, const float* empty,
             std::string* error) {
    size_t capacity = 16;
    while (capacity < entries.size() * 2) capacity *= 2;
    std::vector<uint16_t> filled;
    for (int pass = 0; pass < 2; ++pass) {
      reset(capacity);
      filled.assign(capacity, 0);
      Slot* slots = slots_.mutable_data();
      for (const Entry& entry : entries) {
        size_t i = entry.hash >> shift_;
        while (slots[i].key.words[0] != kEmpty && !(slots[i].key == entry.key)) {
          i = (i + 1) & mask_;
        }
        Slot& slot = slots[i];
        if (slot.key.words[0] == kEmpty) {
          slot.key = entry.key;
          for (size_t f = 0; f < kFloats; ++f) slot.payload[f] = empty[f];
          ++count_;
        }
        if (filled[i] & (1u << entry.cell)) {
          *error = "two features share one token tuple";
          reset(16);
          return false;
        }
        filled[i] |= static_cast<uint16_t>(1u << entry.cell);
        slot.payload[2 * entry.cell] = entry.payload[0];
        slot.payload[2 * entry.cell + 1] = entry.payload[1];
      }
      // Entries that share keys leave the table emptier than planned:
      // once more with the right size.
      size_t fit = 16;
      while (fit < count_ * 2) fit *= 2;
      if (fit == capacity) break;
      capacity = fit;
    }
    return true;
  }

  // The payload of `key`, or null when the table does not hold it.
  const float* find(const TokenTuple& key, uint64_t hash) const {
    for (size_t i = hash >> shift_;; i = (i + 1) & mask_) {
      const Slot& slot = slots_[i];
      if (slot.key == key) return slot.payload;
      if (slot.key.words[0] == kEmpty) return nullptr;
    }
  }
  void prefetch(uint64_t hash) const {
    __builtin_prefetch(&slots_[hash >> shift_]);
  }
  size_t size() const { return count_; }
  size_t memory_bytes() const { return slots_.size() * sizeof(Slot); }

  static constexpr size_t kSlotBytes = kFloats == 2 ? 32 : 64;
  // The slots as bytes, for the lookup cache.
  std::string_view slot_bytes() const {
    return {reinterpret_cast<const char*>(slots_.data()),
            slots_.size() * sizeof(Slot)};
  }
  // Reads the table of `count` keys in place from bytes that slot_bytes()
  // gave (aligned to kSlotBytes), which must outlive this. Leaves to
  // `checks` what needs every slot: that every lookup ends (at least one
  // empty slot) and that payload_ok(payload) holds for every key.
  bool view(std::string_view bytes, size_t count, RegionChecks* checks,
            std::function<bool(const float*)> payload_ok) {
    const size_t capacity = slot_table_capacity<Slot>(bytes, count);
    if (capacity == 0) return false;
    auto used = std::make_shared<size_t>(0);
    checks->add(bytes, [used, payload_ok](std::string_view piece) {
      const size_t n = piece.size() / sizeof(Slot);
      for (size_t i = 0; i < n; ++i) {
        Slot slot;
        std::memcpy(static_cast<void*>(&slot), piece.data() + i * sizeof(Slot),
                    sizeof(Slot));
        if (slot.key.words[0] == kEmpty) continue;
        ++*used;
        if (!payload_ok(slot.payload)) return false;
      }
      return true;
    });
    checks->add_final([used, count] { return *used == count; });
    slots_.view(reinterpret_cast<const Slot*>(bytes.data()), capacity);
    mask_ = capacity - 1;
    shift_ = 64 - __builtin_ctzll(capacity);
    count_ = count;
    return true;
  }

 private:
  // No template number comes near it.
  static constexpr uint64_t kEmpty = 0xFFFFFFFFu;
  struct alignas(kFloats == 2 ? 32 : 64) Slot {
    TokenTuple key;
    float payload[kFloats];
  };
  static_assert(sizeof(Slot) == (kFloats == 2 ? 32 : 64), "one slot, one unit");

  void reset(size_t capacity) {
    Slot empty;
    empty.key.words[0] = kEmpty;
    for (size_t f = 0; f < kFloats; ++f) empty.payload[f] = 0.0f;
    slots_.assign(capacity, empty);
    mask_ = capacity - 1;
    shift_ = 64 - __builtin_ctzll(capacity);
    count_ = 0;
  }

  TableStorage<Slot> slots_;
  size_t mask_ = 0;
  int shift_ = 60;
  size_t count_ = 0;
};

}  // namespace lumeth
