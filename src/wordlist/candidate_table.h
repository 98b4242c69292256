// The word list's table of candidate words: byte-string key -> freq and
// likelihood, kept lean for corpora of gigabytes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "common/hash_mix.h"

namespace lumeth {

// An open-addressing hash table (linear probing) over entries kept in
// fixed-size chunks, with the keys packed in an arena, so that nothing but
// the slot array is ever copied as it grows. An entry costs 24 bytes, its
// key one length byte (more from 128 bytes on) besides its own bytes, and
// the 8-byte slots are 35 to 70 percent taken: 36 to 48 bytes in all.
// Entries are numbered in 32 bits.
class CandidateTable {
 public:
  struct Entry {
    uint64_t key;  // arena position of the key's length and bytes
    double freq;
    double likelihood;
  };

  CandidateTable();
  CandidateTable(const CandidateTable&) = delete;
  CandidateTable& operator=(const CandidateTable&) = delete;

  // Counts one occurrence of `word` with probability `q`: a new word starts
  // at freq 1 and likelihood q, a known one adds 1 and q. `hash` must be
  // hash_key(word). Throws std::bad_alloc when memory or entry numbers run
  // out.
  void add(std::string_view word, uint64_t hash, double q);
  // The same for counts summed elsewhere: a new word starts at `freq` and
  // `likelihood`, a known one adds them.
  void add_counts(std::string_view word, uint64_t hash, double freq,
                  double likelihood);

  // Start loading, without waiting, what add(word, hash, q) will read: the
  // word's slot, then its entry, then its key, each step meant for a hash
  // whose previous step was asked for a while before. A caller adding many
  // words overlaps their cache misses this way; a large table misses on
  // each of the three.
  void prefetch_slot(uint64_t hash) const {
    __builtin_prefetch(&slots_[static_cast<uint32_t>(hash >> 32) & mask_]);
  }
  void prefetch_entry(uint64_t hash) const {
    if (const Entry* e = first_match(hash)) __builtin_prefetch(e);
  }
  void prefetch_key(uint64_t hash) const {
    if (const Entry* e = first_match(hash)) {
      __builtin_prefetch(blocks_[e->key >> 32].get() + (e->key & 0xffffffffu));
    }
  }

  // The entry of `word`, or null.
  const Entry* find(std::string_view word) const;

  size_t size() const { return size_; }
  const Entry& entry(uint32_t index) const {
    return entry_chunks_[index >> kChunkBits][index & kChunkMask];
  }
  std::string_view key(const Entry& entry) const;

  // Bytes held by the table: arena blocks, entry chunks and slots.
  size_t memory_bytes() const;
  // Bytes of all keys themselves, without their length bytes.
  size_t key_bytes() const { return key_bytes_; }

  // Incremental byte hash: start with kHashSeed, feed bytes with
  // extend_hash, then finish_hash gives the value add and find expect.
  static constexpr uint64_t kHashSeed = 0xcbf29ce484222325ULL;
  static uint64_t extend_hash(uint64_t hash, std::string_view bytes) {
    for (char c : bytes) {
      hash ^= static_cast<unsigned char>(c);
      hash *= 0x100000001b3ULL;
    }
    return hash;
  }
  static uint64_t finish_hash(uint64_t hash) { return mix64(hash); }
  static uint64_t hash_key(std::string_view word) {
    return finish_hash(extend_hash(kHashSeed, word));
  }

 private:
  static constexpr int kChunkBits = 14;
  static constexpr uint32_t kChunkMask = (1u << kChunkBits) - 1;
  static constexpr size_t kBlockBytes = size_t{1} << 20;

  struct Slot {
    uint32_t entry_plus_one;  // 0: empty
    uint32_t tag;             // high half of the hash
  };

  // The entry in the first slot `hash` probes when its tag matches, else
  // null; only a hint for prefetching.
  const Entry* first_match(uint64_t hash) const {
    const uint32_t tag = static_cast<uint32_t>(hash >> 32);
    const Slot& slot = slots_[tag & mask_];
    if (slot.entry_plus_one == 0 || slot.tag != tag) return nullptr;
    return &entry(slot.entry_plus_one - 1);
  }
  uint64_t store_key(std::string_view word);
  void grow_slots();

  std::vector<Slot> slots_;
  size_t mask_ = 0;
  size_t size_ = 0;
  std::vector<std::unique_ptr<Entry[]>> entry_chunks_;
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::vector<size_t> block_sizes_;
  size_t block_used_ = 0;
  size_t arena_bytes_ = 0;
  size_t key_bytes_ = 0;
};

}  // namespace lumeth
