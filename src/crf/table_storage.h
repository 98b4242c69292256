// An array that a lookup table either owns (built in memory) or only views
// (read in place from a mapped lookup cache). Copies and moves keep the
// pointer on the right storage.
#pragma once
#include <cstddef>
#include <vector>

namespace lumeth {

template <typename T>
class TableStorage {
 public:
  TableStorage() = default;
  TableStorage(const TableStorage& other) { *this = other; }
  TableStorage(TableStorage&& other) noexcept { *this = std::move(other); }
  TableStorage& operator=(const TableStorage& other) {
    if (this != &other) {
      owned_ = other.owned_;
      data_ = other.viewing() ? other.data_ : owned_.data();
      size_ = other.size_;
    }
    return *this;
  }
  TableStorage& operator=(TableStorage&& other) noexcept {
    if (this != &other) {
      const bool viewing = other.viewing();
      owned_ = std::move(other.owned_);
      data_ = viewing ? other.data_ : owned_.data();
      size_ = other.size_;
      other.clear();
    }
    return *this;
  }

  // Owns `count` copies of `value`.
  void assign(size_t count, const T& value) {
    owned_.assign(count, value);
    data_ = owned_.data();
    size_ = count;
  }
  // Owns the elements of `values`.
  void adopt(std::vector<T>&& values) {
    owned_ = std::move(values);
    data_ = owned_.data();
    size_ = owned_.size();
  }
  // Views `count` elements at `data`, which must outlive this and its copies.
  void view(const T* data, size_t count) {
    owned_ = std::vector<T>();
    data_ = data;
    size_ = count;
  }
  void clear() {
    owned_ = std::vector<T>();
    data_ = nullptr;
    size_ = 0;
  }

  // Only an owned array may change.
  T* mutable_data() { return owned_.data(); }
  const T* data() const { return data_; }
  const T& operator[](size_t i) const { return data_[i]; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  bool viewing() const { return data_ != nullptr && data_ != owned_.data(); }

  std::vector<T> owned_;
  const T* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace lumeth
