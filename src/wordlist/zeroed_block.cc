/*
 * Blocks under 2 MB come from calloc, larger ones from an anonymous mapping trimmed to a 2 MB
 * boundary. The mapped length doubles as the record of which way was taken, and both release paths
 * go by it. A move hands over pointer and lengths together, leaving the source empty.
 */
#include "wordlist/zeroed_block.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <new>
#include <utility>

namespace lumeth {
namespace {

constexpr size_t kHugePage = size_t{2} << 20;
constexpr size_t kPage = 4096;

}  // namespace

ZeroedBlock::ZeroedBlock(size_t bytes) : size_(bytes) {
  if (bytes < kHugePage) {
    // calloc(0) may return null, which would pass for a failure, so an empty block holds one byte.
    data_ = std::calloc(bytes == 0 ? 1 : bytes, 1);
    if (data_ == nullptr) throw std::bad_alloc();
    return;
  }
  // Whole pages keep the tail's address one that munmap accepts.
  const size_t length = (bytes + kPage - 1) / kPage * kPage;
  if (length > SIZE_MAX - kHugePage) throw std::bad_alloc();
  // Map 2 MB more than needed and give back what lies outside the aligned
  // part.
  void* map = mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) throw std::bad_alloc();
  const uintptr_t start = reinterpret_cast<uintptr_t>(map);
  // With start 0x301000 and length 3 MB, aligned is 0x400000: 0xff000 bytes go in front, 0x101000
  // behind.
  const uintptr_t aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
  if (aligned > start) munmap(map, aligned - start);
  const uintptr_t end = start + length + kHugePage;
  if (end > aligned + length) {
    munmap(reinterpret_cast<void*>(aligned + length), end - (aligned + length));
  }
  data_ = reinterpret_cast<void*>(aligned);
  mapped_ = length;
  // Only advice: without 2 MB pages the block works the same.
  madvise(data_, mapped_, MADV_HUGEPAGE);
}

void ZeroedBlock::release_from(size_t offset) {
  if (mapped_ == 0) return;
  // Rounding up spares the bytes before `offset`: 3 MB gives 4 MB.
  const size_t start = (offset + kHugePage - 1) / kHugePage * kHugePage;
  if (start >= mapped_) return;
  // Only advice: should it fail, the pages stay as they are.
  madvise(static_cast<char*>(data_) + start, mapped_ - start, MADV_DONTNEED);
}

ZeroedBlock::~ZeroedBlock() { release(); }

// The members' defaults make this block empty first, so the assignment's release() frees nothing.
ZeroedBlock::ZeroedBlock(ZeroedBlock&& other) noexcept { *this = std::move(other); }

ZeroedBlock& ZeroedBlock::operator=(ZeroedBlock&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapped_ = std::exchange(other.mapped_, 0);
  }
  return *this;
}

void ZeroedBlock::release() {
  if (data_ == nullptr) return;
  if (mapped_ > 0) {
    munmap(data_, mapped_);
  } else {
    std::free(data_);
  }
  data_ = nullptr;
  size_ = 0;
  mapped_ = 0;
}

}  // namespace lumeth
