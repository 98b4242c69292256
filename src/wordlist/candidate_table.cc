#include "wordlist/candidate_table.h"

#include <limits>
#include <new>

#include "wordlist/zeroed_block.h"

namespace lumeth {
namespace {

constexpr size_t kInitialSlots = 1024;
// Grow when more than 7 of 10 slots are taken.
constexpr size_t kLoadNumerator = 7;
constexpr size_t kLoadDenominator = 10;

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

// One part: the table proper.
class CandidateTable::Part {
 public:
  explicit Part(uint16_t number)
      : number_(number),
        slot_block_(kInitialSlots * sizeof(Slot)),
        slots_(static_cast<Slot*>(slot_block_.data())),
        mask_(kInitialSlots - 1) {}

  size_t size() const { return size_; }
  const Entry& entry(uint32_t index) const {
    return static_cast<const Entry*>(
        entry_chunks_[index >> kChunkBits].data())[index & kChunkMask];
  }
  std::string_view long_key(const CandidateKey& key) const {
    const uint64_t position = long_position(key);
    return std::string_view(blocks_[position >> 32].get() + (position & 0xffffffffu),
                            long_length(key));
  }
  size_t key_bytes() const { return key_bytes_; }
  size_t memory_bytes() const {
    size_t chunk_bytes = 0;
    for (const ZeroedBlock& chunk : entry_chunks_) chunk_bytes += chunk.size();
    return arena_bytes_ + chunk_bytes + slot_block_.size() +
           blocks_.capacity() * sizeof(void*) +
           entry_chunks_.capacity() * sizeof(ZeroedBlock) +
           block_sizes_.capacity() * sizeof(size_t);
  }

  // Start loading, without waiting, what add() will read: the slot, then,
  // a while later, its entry. A caller adding many words overlaps their
  // cache misses this way.
  void prefetch_slot(uint64_t hash) const {
    __builtin_prefetch(&slots_[static_cast<uint32_t>(hash >> 32) & mask_]);
  }
  void prefetch_entry(uint64_t hash) const {
    const uint32_t tag = static_cast<uint32_t>(hash >> 32);
    const Slot& slot = slots_[tag & mask_];
    if (slot.entry_plus_one != 0 && slot.tag == tag) {
      __builtin_prefetch(&entry(slot.entry_plus_one - 1));
    }
  }

  const Entry* find(const CandidateKey& key, std::string_view long_bytes,
                    uint64_t hash) const {
    const uint32_t tag = static_cast<uint32_t>(hash >> 32);
    for (size_t i = tag & mask_;; i = (i + 1) & mask_) {
      const Slot& slot = slots_[i];
      if (slot.entry_plus_one == 0) return nullptr;
      if (slot.tag != tag) continue;
      const Entry& e = entry(slot.entry_plus_one - 1);
      if (same_key(e.key, key, long_bytes)) return &e;
    }
  }

  void add(const CandidateKey& key, std::string_view long_bytes, uint64_t hash,
           double freq, double likelihood) {
    const uint32_t tag = static_cast<uint32_t>(hash >> 32);
    size_t i = tag & mask_;
    for (;; i = (i + 1) & mask_) {
      const Slot& slot = slots_[i];
      if (slot.entry_plus_one == 0) break;
      if (slot.tag != tag) continue;
      Entry& e = mutable_entry(slot.entry_plus_one - 1);
      if (same_key(e.key, key, long_bytes)) {
        e.freq += freq;
        e.likelihood += likelihood;
        return;
      }
    }
    // Slots hold entry number + 1 in 32 bits.
    if (size_ >= std::numeric_limits<uint32_t>::max() - 1) throw std::bad_alloc();
    const uint32_t index = static_cast<uint32_t>(size_);
    if (index == first_chunk_entries_) grow_first_chunk();
    if (index > kChunkMask && (index & kChunkMask) == 0) {
      entry_chunks_.emplace_back(sizeof(Entry) << kChunkBits);
    }
    Entry& e = mutable_entry(index);
    e.key = key;
    if (key.is_long()) {
      const uint64_t position = store_long(long_bytes);
      std::memcpy(e.key.bytes + 5, &number_, 2);
      std::memcpy(e.key.bytes + 8, &position, 8);
      key_bytes_ += long_bytes.size();
    } else {
      key_bytes_ += static_cast<unsigned char>(key.bytes[0]);
    }
    e.freq = freq;
    e.likelihood = likelihood;
    slots_[i] = Slot{index + 1, tag};
    ++size_;
    if (size_ * kLoadDenominator > slots() * kLoadNumerator) grow_slots();
  }

 private:
  // Chunks of 2 MB, one 2 MB page each; the first starts small and
  // doubles, so that a small table stays small.
  static constexpr int kChunkBits = 16;
  static constexpr uint32_t kFirstChunkEntries = 256;
  static constexpr uint32_t kChunkMask = (1u << kChunkBits) - 1;
  static constexpr size_t kBlockBytes = size_t{1} << 20;

  struct Slot {
    uint32_t entry_plus_one;  // 0: empty
    uint32_t tag;             // high half of the hash
  };

  bool same_key(const CandidateKey& stored, const CandidateKey& key,
                std::string_view long_bytes) const {
    if (!key.is_long()) return stored.low() == key.low() && stored.high() == key.high();
    return stored.is_long() && long_length(stored) == long_bytes.size() &&
           long_key(stored) == long_bytes;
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

  Entry& mutable_entry(uint32_t index) {
    return static_cast<Entry*>(
        entry_chunks_[index >> kChunkBits].data())[index & kChunkMask];
  }

  // Entries are found by number, never by address, while the table grows,
  // so the first chunk may move.
  void grow_first_chunk() {
    if (first_chunk_entries_ > kChunkMask) return;
    const uint32_t entries =
        first_chunk_entries_ == 0 ? kFirstChunkEntries : first_chunk_entries_ * 2;
    ZeroedBlock chunk(sizeof(Entry) * entries);
    if (first_chunk_entries_ > 0) {
      std::memcpy(chunk.data(), entry_chunks_[0].data(),
                  sizeof(Entry) * first_chunk_entries_);
      entry_chunks_[0] = std::move(chunk);
    } else {
      entry_chunks_.push_back(std::move(chunk));
    }
    first_chunk_entries_ = entries;
  }

  void grow_slots() {
    const size_t count = slots() * 2;
    ZeroedBlock block(count * sizeof(Slot));
    Slot* const old = slots_;
    const size_t old_count = slots();
    ZeroedBlock old_block = std::move(slot_block_);
    slot_block_ = std::move(block);
    slots_ = static_cast<Slot*>(slot_block_.data());
    mask_ = count - 1;
    for (size_t k = 0; k < old_count; ++k) {
      const Slot& slot = old[k];
      if (slot.entry_plus_one == 0) continue;
      // A slot's place comes from its tag alone, so no key is read here.
      size_t i = slot.tag & mask_;
      while (slots_[i].entry_plus_one != 0) i = (i + 1) & mask_;
      slots_[i] = slot;
    }
  }

  size_t slots() const { return mask_ + 1; }

  uint16_t number_;
  ZeroedBlock slot_block_;
  Slot* slots_;
  size_t mask_ = 0;
  size_t size_ = 0;
  std::vector<ZeroedBlock> entry_chunks_;
  uint32_t first_chunk_entries_ = 0;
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
  // Each add waits on two cache misses in a table of millions of words
  // (slot, entry); asking for each some candidates ahead lets them overlap.
  constexpr size_t kAhead = 16;
  for (size_t k = 0; k < count + 2 * kAhead; ++k) {
    if (k < count) p.prefetch_slot(candidates[k].hash);
    if (k >= kAhead && k - kAhead < count) p.prefetch_entry(candidates[k - kAhead].hash);
    if (k >= 2 * kAhead && k - 2 * kAhead < count) {
      const Candidate& c = candidates[k - 2 * kAhead];
      std::string_view long_bytes;
      if (c.key.is_long()) {
        long_bytes = long_keys.substr(long_position(c.key), long_length(c.key));
      }
      p.add(c.key, long_bytes, c.hash, 1.0, c.q);
    }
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
  if (!entry.key.is_long()) return entry.key.inline_view();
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
