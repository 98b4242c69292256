// The word list's table of candidate words: byte-string key -> freq and
// likelihood, kept lean for corpora of gigabytes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "common/hash_mix.h"

namespace lumeth {

// A candidate key in the form the table compares and hashes it. A key of
// up to kInlineBytes bytes is held whole: its length in byte 0, its bytes
// from byte 1, zeros after them. A longer one (byte 0 kLongKey) is only
// named: its length in bytes 1 to 4, where its bytes are in bytes 8 to 15.
struct CandidateKey {
  static constexpr size_t kInlineBytes = 15;
  static constexpr unsigned char kLongKey = 0xff;
  char bytes[16];

  bool is_long() const { return static_cast<unsigned char>(bytes[0]) == kLongKey; }
  std::string_view inline_view() const {
    return std::string_view(bytes + 1, static_cast<unsigned char>(bytes[0]));
  }
  uint64_t low() const {
    uint64_t v;
    std::memcpy(&v, bytes, 8);
    return v;
  }
  uint64_t high() const {
    uint64_t v;
    std::memcpy(&v, bytes + 8, 8);
    return v;
  }
};

// One occurrence of a candidate word, ready to be counted: its key, the
// key's hash (CandidateTable::hash_key) and the two figures to add.
struct Candidate {
  CandidateKey key;
  uint64_t hash;
  double q;
};

// An open-addressing hash table (linear probing) whose slots hold the
// entries themselves: counting a word reads one place of 32 bytes. Short
// keys (nearly all: five characters of two or three bytes) sit whole in
// their entry; longer ones are packed in an arena. Slots are 42 to 85
// percent taken; reading entries by number costs 4 bytes each more.
//
// The table may be split into parts by key hash, each a table of its own,
// so that each part can be filled by a thread of its own: a word is always
// in the same part, so its counts are still summed in the order they come
// to that part. Entries are numbered densely over the parts in turn, in 32
// bits.
class CandidateTable {
 public:
  struct Entry {
    CandidateKey key;
    double freq;
    double likelihood;
  };

  // Parts beyond kMaxParts are not made.
  static constexpr size_t kMaxParts = 256;
  explicit CandidateTable(size_t parts = 1);
  ~CandidateTable();
  CandidateTable(const CandidateTable&) = delete;
  CandidateTable& operator=(const CandidateTable&) = delete;

  size_t parts() const { return parts_.size(); }
  // The part that holds the words of hash `hash`.
  // (A multiply instead of a division: this runs for every candidate.)
  size_t part_of(uint64_t hash) const {
    return static_cast<size_t>((hash & 0xffffffffu) * parts_.size() >> 32);
  }

  // Counts one occurrence of `word` with probability `q`: a new word starts
  // at freq 1 and likelihood q, a known one adds 1 and q. `hash` must be
  // hash_key(word). Throws std::bad_alloc when memory or entry numbers run
  // out.
  void add(std::string_view word, uint64_t hash, double q);
  // The same for counts summed elsewhere: a new word starts at `freq` and
  // `likelihood`, a known one adds them.
  void add_counts(std::string_view word, uint64_t hash, double freq,
                  double likelihood);
  // Counts `count` candidates of part `part` in order, each as add() does;
  // the bytes of long keys are in `long_keys` (see make_key). Calls for
  // different parts may run at the same time; nothing else may meanwhile.
  void add_candidates(size_t part, const Candidate* candidates, size_t count,
                      std::string_view long_keys);

  // The key form of `word`; a long key is named by `long_offset`, where its
  // bytes start in the caller's store.
  static CandidateKey make_key(std::string_view word, size_t long_offset = 0);

  // The entry of `word`, or null; valid until the next entry() or add.
  const Entry* find(std::string_view word) const;

  size_t size() const;
  // Entry `index`, 0 to size() - 1: the first part's entries, then the
  // next part's, and so on. Numbers hold until the next add or find; in
  // turn they walk the table front to back. entry() may run on several
  // threads at once, but not beside find() or an add.
  const Entry& entry(uint32_t index) const;
  std::string_view key(const Entry& entry) const;

  // Bytes held by the table: arena blocks, entry chunks and slots.
  size_t memory_bytes() const;
  // Bytes of all keys themselves, without their length bytes.
  size_t key_bytes() const;

  // The hash of a key, and of a word through its key form (a long key's
  // hash comes from its bytes, which the key only names).
  static uint64_t hash_key(const CandidateKey& key, std::string_view long_bytes) {
    if (!key.is_long()) {
      return mix64(key.low() * 0x9e3779b97f4a7c15ULL ^ key.high());
    }
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (char c : long_bytes) {
      hash ^= static_cast<unsigned char>(c);
      hash *= 0x100000001b3ULL;
    }
    return mix64(hash) ^ 0x5bd1e995ULL;
  }
  static uint64_t hash_key(std::string_view word) {
    return hash_key(make_key(word), word);
  }

 private:
  class Part;
  std::vector<std::unique_ptr<Part>> parts_;
};

}  // namespace lumeth
