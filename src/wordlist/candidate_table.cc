#include "wordlist/candidate_table.h"

#include <atomic>
#include <limits>
#include <mutex>
#include <new>

#include "wordlist/zeroed_block.h"

namespace lumeth {
namespace {

constexpr size_t kInitialSlots = 1024;
// Grow when more than 17 of 20 slots are taken.
constexpr size_t kLoadNumerator = 17;
constexpr size_t kLoadDenominator = 20;

// A long key's length sits in bytes 1 to 4, where its bytes are in bytes 8
// to 15.
uint32_t long_length(const CandidateKey& key) {
  uint32_t length;
  std::memcpy(&length, key.bytes + 1, 4);
  return length;
}

uint64_t long_position(const CandidateKey& key) { return key.high(); }

// A stored long key names the part whose arena holds it in bytes 5 and 6.
size_t long_part(const CandidateKey& key) {
  uint16_t part;
  std::memcpy(&part, key.bytes + 5, 2);
  return part;
}

}  // namespace

CandidateKey CandidateTable::make_key(std::string_view word, size_t long_offset) {
  CandidateKey key;
  std::memset(key.bytes, 0, sizeof key.bytes);
  if (word.size() <= CandidateKey::kInlineBytes) {
    key.bytes[0] = static_cast<char>(word.size());
    if (!word.empty()) std::memcpy(key.bytes + 1, word.data(), word.size());
    return key;
  }
  if (word.size() > std::numeric_limits<uint32_t>::max()) throw std::bad_alloc();
  key.bytes[0] = static_cast<char>(CandidateKey::kLongKey);
  const uint32_t length = static_cast<uint32_t>(word.size());
  const uint64_t position = long_offset;
  std::memcpy(key.bytes + 1, &length, 4);
  std::memcpy(key.bytes + 8, &position, 8);
  return key;
}

// One part: the table proper. The entries sit in the slots themselves, so
// that counting a word already seen reads one place of 32 bytes (a single
// cache miss), not a slot and then an entry elsewhere. A slot's place comes
// from the high half of the hash scaled to the slot count, which need not be
// a power of two; collisions go on to the next slot (linear probing). A
// stored inline key keeps its length plus one in byte 0, so that a slot of
// zeros is empty even where the empty word is held.
//
// Read by number, the part packs its entries to the front of the slots, in
// slot order (and gives the pages past them back): entry i is then slot i,
// one place to read as before. Counting or looking up a word after that
// sorts them into fresh slots again.
class CandidateTable::Part {
 public:
  explicit Part(uint16_t number)
      : number_(number),
        slot_block_(kInitialSlots * sizeof(Entry)),
        slots_(static_cast<Entry*>(slot_block_.data())),
        capacity_(kInitialSlots) {}

  size_t size() const { return size_; }
  const Entry& entry(uint32_t index) const {
    if (!packed_.load(std::memory_order_acquire)) pack();
    return slots_[index];
  }
  std::string_view long_key(const CandidateKey& key) const {
    const uint64_t position = long_position(key);
    return std::string_view(blocks_[position >> 32].get() + (position & 0xffffffffu),
                            long_length(key));
  }
  size_t key_bytes() const { return key_bytes_; }
  size_t memory_bytes() const {
    return arena_bytes_ + slot_block_.size() +
           blocks_.capacity() * sizeof(void*) + block_sizes_.capacity() * sizeof(size_t);
  }

  // Starts loading, without waiting, the slot where add() will begin to
  // look; a caller adding many words overlaps their cache misses this way.
  void prefetch(uint64_t hash) const { __builtin_prefetch(&slots_[home(hash)], 1); }

  const Entry* find(const CandidateKey& key, std::string_view long_bytes,
                    uint64_t hash) const {
    if (packed_.load(std::memory_order_acquire)) unpack();
    bool found;
    const size_t i = look_up(key, long_bytes, hash, &found);
    return found ? &slots_[i] : nullptr;
  }

  void add(const CandidateKey& key, std::string_view long_bytes, uint64_t hash,
           double freq, double likelihood) {
    if (packed_.load(std::memory_order_relaxed)) unpack();
    bool found;
    const size_t i = look_up(key, long_bytes, hash, &found);
    Entry& e = slots_[i];
    if (found) {
      e.freq += freq;
      e.likelihood += likelihood;
      return;
    }
    // Entries are numbered in 32 bits, and so are slots.
    if (size_ >= std::numeric_limits<uint32_t>::max() - 1) throw std::bad_alloc();
    ++size_;
    e.key = key;
    if (key.is_long()) {
      const uint64_t position = store_long(long_bytes);
      std::memcpy(e.key.bytes + 5, &number_, 2);
      std::memcpy(e.key.bytes + 8, &position, 8);
      key_bytes_ += long_bytes.size();
    } else {
      e.key.bytes[0] = static_cast<char>(key.bytes[0] + 1);
      key_bytes_ += static_cast<unsigned char>(key.bytes[0]);
    }
    e.freq = freq;
    e.likelihood = likelihood;
    if (size_ * kLoadDenominator > capacity_ * kLoadNumerator) grow();
  }

 private:
  static constexpr size_t kBlockBytes = size_t{1} << 20;

  size_t home(uint64_t hash) const {
    return static_cast<size_t>((hash >> 32) * capacity_ >> 32);
  }

  // The slot that holds `key`, with *found set, or else the empty slot
  // where it would go.
  size_t look_up(const CandidateKey& key, std::string_view long_bytes, uint64_t hash,
                 bool* found) const {
    size_t i = home(hash);
    if (!key.is_long()) {
      const uint64_t low = key.low() + 1;  // length plus one
      const uint64_t high = key.high();
      for (;;) {
        const CandidateKey& stored = slots_[i].key;
        const uint64_t stored_low = stored.low();
        if (stored_low == low && stored.high() == high) break;
        if ((stored_low & 0xff) == 0) {
          *found = false;
          return i;
        }
        if (++i == capacity_) i = 0;
      }
      *found = true;
      return i;
    }
    for (;;) {
      const CandidateKey& stored = slots_[i].key;
      if (stored.is_long() && long_length(stored) == long_bytes.size() &&
          long_key(stored) == long_bytes) {
        *found = true;
        return i;
      }
      if (stored.bytes[0] == 0) {
        *found = false;
        return i;
      }
      if (++i == capacity_) i = 0;
    }
  }

  // The hash of a stored key, as hash_key gave it for the word.
  uint64_t stored_hash(const CandidateKey& stored) const {
    if (stored.is_long()) return hash_key(stored, long_key(stored));
    CandidateKey key = stored;
    key.bytes[0] = static_cast<char>(key.bytes[0] - 1);
    return hash_key(key, std::string_view());
  }

  uint64_t store_long(std::string_view word) {
    const size_t need = word.size();
    if (blocks_.empty() || block_used_ + need > block_sizes_.back()) {
      const size_t size = need > kBlockBytes ? need : kBlockBytes;
      blocks_.emplace_back(new char[size]);
      block_sizes_.push_back(size);
      block_used_ = 0;
      arena_bytes_ += size;
    }
    const uint64_t position =
        (static_cast<uint64_t>(blocks_.size() - 1) << 32) | block_used_;
    std::memcpy(blocks_.back().get() + block_used_, word.data(), need);
    block_used_ += need;
    return position;
  }

  // Twice the slots, filled from the old ones front to back.
  void grow() {
    if (capacity_ > std::numeric_limits<uint32_t>::max() / 2) throw std::bad_alloc();
    const size_t old_capacity = capacity_;
    ZeroedBlock old_block = std::move(slot_block_);
    const Entry* const old = static_cast<const Entry*>(old_block.data());
    slot_block_ = ZeroedBlock(old_capacity * 2 * sizeof(Entry));
    slots_ = static_cast<Entry*>(slot_block_.data());
    capacity_ = old_capacity * 2;
    for (size_t k = 0; k < old_capacity; ++k) {
      const Entry& e = old[k];
      if (e.key.bytes[0] == 0) continue;
      size_t i = home(stored_hash(e.key));
      while (slots_[i].key.bytes[0] != 0) {
        if (++i == capacity_) i = 0;
      }
      slots_[i] = e;
    }
  }

  // Moves the entries to the front of the slots, in slot order.
  void pack() const {
    std::lock_guard<std::mutex> lock(layout_);
    if (packed_.load(std::memory_order_relaxed)) return;
    size_t n = 0;
    for (size_t i = 0; i < capacity_; ++i) {
      if (slots_[i].key.bytes[0] == 0) continue;
      if (n != i) slots_[n] = slots_[i];
      ++n;
    }
    slot_block_.release_from(n * sizeof(Entry));
    packed_.store(true, std::memory_order_release);
  }

  // Puts the packed entries back in slots of their own.
  void unpack() const {
    std::lock_guard<std::mutex> lock(layout_);
    if (!packed_.load(std::memory_order_relaxed)) return;
    ZeroedBlock block(capacity_ * sizeof(Entry));
    Entry* const slots = static_cast<Entry*>(block.data());
    for (size_t k = 0; k < size_; ++k) {
      const Entry& e = slots_[k];
      size_t i = home(stored_hash(e.key));
      while (slots[i].key.bytes[0] != 0) {
        if (++i == capacity_) i = 0;
      }
      slots[i] = e;
    }
    slot_block_ = std::move(block);
    slots_ = slots;
    packed_.store(false, std::memory_order_release);
  }

  uint16_t number_;
  // Packing and unpacking change the slots of a const part: readers ask for
  // them, under the lock.
  mutable ZeroedBlock slot_block_;
  mutable Entry* slots_;
  size_t capacity_;
  size_t size_ = 0;
  mutable std::atomic<bool> packed_{false};
  mutable std::mutex layout_;
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::vector<size_t> block_sizes_;
  size_t block_used_ = 0;
  size_t arena_bytes_ = 0;
  size_t key_bytes_ = 0;
};

CandidateTable::CandidateTable(size_t parts) {
  if (parts < 1) parts = 1;
  if (parts > kMaxParts) parts = kMaxParts;
  for (size_t i = 0; i < parts; ++i) {
    parts_.push_back(std::make_unique<Part>(static_cast<uint16_t>(i)));
  }
}

CandidateTable::~CandidateTable() = default;

void CandidateTable::add(std::string_view word, uint64_t hash, double q) {
  add_counts(word, hash, 1.0, q);
}

void CandidateTable::add_counts(std::string_view word, uint64_t hash,
                                double freq, double likelihood) {
  parts_[part_of(hash)]->add(make_key(word), word, hash, freq, likelihood);
}

void CandidateTable::add_candidates(size_t part, const Candidate* candidates,
                                    size_t count, std::string_view long_keys) {
  Part& p = *parts_[part];
  // Each add waits on a cache miss in a table of millions of words; asking
  // for each slot some candidates ahead lets the misses overlap.
  constexpr size_t kAhead = 16;
  for (size_t k = 0; k < kAhead && k < count; ++k) p.prefetch(candidates[k].hash);
  for (size_t k = 0; k < count; ++k) {
    if (k + kAhead < count) p.prefetch(candidates[k + kAhead].hash);
    const Candidate& c = candidates[k];
    std::string_view long_bytes;
    if (c.key.is_long()) {
      long_bytes = long_keys.substr(long_position(c.key), long_length(c.key));
    }
    p.add(c.key, long_bytes, c.hash, 1.0, c.q);
  }
}

const CandidateTable::Entry* CandidateTable::find(std::string_view word) const {
  const uint64_t hash = hash_key(word);
  return parts_[part_of(hash)]->find(make_key(word), word, hash);
}

size_t CandidateTable::size() const {
  size_t size = 0;
  for (const auto& part : parts_) size += part->size();
  return size;
}

const CandidateTable::Entry& CandidateTable::entry(uint32_t index) const {
  size_t p = 0;
  while (index >= parts_[p]->size()) {
    index -= static_cast<uint32_t>(parts_[p]->size());
    ++p;
  }
  return parts_[p]->entry(index);
}

std::string_view CandidateTable::key(const Entry& entry) const {
  if (!entry.key.is_long()) {
    return std::string_view(entry.key.bytes + 1,
                            static_cast<unsigned char>(entry.key.bytes[0]) - 1);
  }
  return parts_[long_part(entry.key)]->long_key(entry.key);
}

size_t CandidateTable::memory_bytes() const {
  size_t bytes = parts_.capacity() * sizeof(void*);
  for (const auto& part : parts_) bytes += part->memory_bytes();
  return bytes;
}

size_t CandidateTable::key_bytes() const {
  size_t bytes = 0;
  for (const auto& part : parts_) bytes += part->key_bytes();
  return bytes;
}

}  // namespace lumeth
