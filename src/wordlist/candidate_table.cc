#include "wordlist/candidate_table.h"

#include <cstring>
#include <limits>
#include <new>

namespace lumeth {
namespace {

constexpr size_t kInitialSlots = 1024;
// Grow when more than 7 of 10 slots are taken.
constexpr size_t kLoadNumerator = 7;
constexpr size_t kLoadDenominator = 10;

size_t varint_length(size_t value) {
  size_t length = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++length;
  }
  return length;
}

}  // namespace

CandidateTable::CandidateTable()
    : slots_(kInitialSlots), mask_(kInitialSlots - 1) {}

std::string_view CandidateTable::key(const Entry& entry) const {
  const char* p = blocks_[entry.key >> 32].get() + (entry.key & 0xffffffffu);
  size_t length = 0;
  int shift = 0;
  while (true) {
    unsigned char byte = static_cast<unsigned char>(*p++);
    length |= static_cast<size_t>(byte & 0x7f) << shift;
    if (byte < 0x80) break;
    shift += 7;
  }
  return std::string_view(p, length);
}

uint64_t CandidateTable::store_key(std::string_view word) {
  size_t need = varint_length(word.size()) + word.size();
  if (need > std::numeric_limits<uint32_t>::max()) throw std::bad_alloc();
  if (blocks_.empty() || block_used_ + need > block_sizes_.back()) {
    size_t size = need > kBlockBytes ? need : kBlockBytes;
    blocks_.emplace_back(new char[size]);
    block_sizes_.push_back(size);
    block_used_ = 0;
    arena_bytes_ += size;
  }
  uint64_t position =
      (static_cast<uint64_t>(blocks_.size() - 1) << 32) | block_used_;
  char* p = blocks_.back().get() + block_used_;
  size_t length = word.size();
  while (length >= 0x80) {
    *p++ = static_cast<char>((length & 0x7f) | 0x80);
    length >>= 7;
  }
  *p++ = static_cast<char>(length);
  if (!word.empty()) std::memcpy(p, word.data(), word.size());
  block_used_ += need;
  key_bytes_ += word.size();
  return position;
}

const CandidateTable::Entry* CandidateTable::find(std::string_view word) const {
  uint32_t tag = static_cast<uint32_t>(hash_key(word) >> 32);
  for (size_t i = tag & mask_;; i = (i + 1) & mask_) {
    const Slot& slot = slots_[i];
    if (slot.entry_plus_one == 0) return nullptr;
    if (slot.tag != tag) continue;
    const Entry& e = entry(slot.entry_plus_one - 1);
    if (key(e) == word) return &e;
  }
}

void CandidateTable::add(std::string_view word, uint64_t hash, double q) {
  add_counts(word, hash, 1.0, q);
}

void CandidateTable::add_counts(std::string_view word, uint64_t hash,
                                double freq, double likelihood) {
  uint32_t tag = static_cast<uint32_t>(hash >> 32);
  size_t i = tag & mask_;
  for (;; i = (i + 1) & mask_) {
    Slot& slot = slots_[i];
    if (slot.entry_plus_one == 0) break;
    if (slot.tag != tag) continue;
    Entry& e = entry_chunks_[(slot.entry_plus_one - 1) >> kChunkBits]
                            [(slot.entry_plus_one - 1) & kChunkMask];
    if (key(e) == word) {
      e.freq += freq;
      e.likelihood += likelihood;
      return;
    }
  }
  // Slots hold entry number + 1 in 32 bits.
  if (size_ >= std::numeric_limits<uint32_t>::max() - 1) throw std::bad_alloc();
  uint32_t index = static_cast<uint32_t>(size_);
  if ((index & kChunkMask) == 0) {
    entry_chunks_.emplace_back(new Entry[size_t{1} << kChunkBits]);
  }
  entry_chunks_[index >> kChunkBits][index & kChunkMask] =
      Entry{store_key(word), freq, likelihood};
  slots_[i] = Slot{index + 1, tag};
  ++size_;
  if (size_ * kLoadDenominator > slots_.size() * kLoadNumerator) grow_slots();
}

void CandidateTable::grow_slots() {
  std::vector<Slot> old(slots_.size() * 2);
  old.swap(slots_);
  mask_ = slots_.size() - 1;
  for (const Slot& slot : old) {
    if (slot.entry_plus_one == 0) continue;
    // A slot's place comes from its tag alone, so no key is read here.
    size_t i = slot.tag & mask_;
    while (slots_[i].entry_plus_one != 0) i = (i + 1) & mask_;
    slots_[i] = slot;
  }
}

size_t CandidateTable::memory_bytes() const {
  return arena_bytes_ + entry_chunks_.size() * (sizeof(Entry) << kChunkBits) +
         slots_.size() * sizeof(Slot) +
         (blocks_.capacity() + entry_chunks_.capacity()) * sizeof(void*) +
         block_sizes_.capacity() * sizeof(size_t);
}

}  // namespace lumeth
