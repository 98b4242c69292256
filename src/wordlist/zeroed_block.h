// Zeroed memory for the word list's large tables.
#pragma once
#include <cstddef>

namespace lumeth {

// A block of zeroed bytes. From 2 MB on it is mapped on its own, aligned
// to 2 MB and marked for the system's 2 MB pages: a table of hundreds of
// megabytes read at random otherwise misses the address cache (TLB) on
// nearly every access, which costs as much as the memory access itself.
// The zeros come from the mapping, so no pass writes them.
class ZeroedBlock {
 public:
  ZeroedBlock() = default;
  // Throws std::bad_alloc when the memory cannot be had.
  explicit ZeroedBlock(size_t bytes);
  ~ZeroedBlock();
  ZeroedBlock(ZeroedBlock&& other) noexcept;
  ZeroedBlock& operator=(ZeroedBlock&& other) noexcept;
  ZeroedBlock(const ZeroedBlock&) = delete;
  ZeroedBlock& operator=(const ZeroedBlock&) = delete;

  void* data() const { return data_; }
  // Gives the system back the whole 2 MB pages from byte `offset` on; what
  // they held is lost, though size() still counts them. A block under 2 MB
  // keeps its memory.
  void release_from(size_t offset);
  size_t size() const { return size_; }

 private:
  void release();

  void* data_ = nullptr;
  size_t size_ = 0;
  size_t mapped_ = 0;  // bytes mapped at data_; 0 when from calloc
};

}  // namespace lumeth
