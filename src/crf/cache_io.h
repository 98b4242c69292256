// The lookup cache's body: 64-bit numbers and byte arrays, each array
// starting at a multiple of 64 bytes so that tables can be read in place.
// The reader checks every size against the bytes before use.
#pragma once
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace lumeth {

constexpr size_t kCacheAlignment = 64;

// Writes through `sink` in pieces of up to a megabyte, so that a cache is
// never held whole in memory beside the tables it copies.
class CacheWriter {
 public:
  using Sink = std::function<void(std::string_view piece)>;
  explicit CacheWriter(Sink sink) : sink_(std::move(sink)) {}
  ~CacheWriter() { flush(); }
  CacheWriter(const CacheWriter&) = delete;
  CacheWriter& operator=(const CacheWriter&) = delete;

  void number(uint64_t value) {
    put({reinterpret_cast<const char*>(&value), sizeof(value)});
  }
  void bytes(std::string_view data) {
    number(data.size());
    pad();
    put(data);
    pad();
  }
  // Hands every byte written so far to the sink.
  void flush() {
    if (!buffer_.empty()) sink_(buffer_);
    buffer_.clear();
  }

 private:
  static constexpr size_t kPiece = size_t{1} << 20;
  void put(std::string_view data) {
    size_ += data.size();
    while (!data.empty()) {
      const size_t take = std::min(data.size(), kPiece - buffer_.size());
      buffer_.append(data.data(), take);
      data.remove_prefix(take);
      if (buffer_.size() == kPiece) flush();
    }
  }
  void pad() {
    static const char kZeros[kCacheAlignment] = {};
    put({kZeros, (kCacheAlignment - size_ % kCacheAlignment) % kCacheAlignment});
  }

  Sink sink_;
  std::string buffer_;
  uint64_t size_ = 0;
};

// Reads what a CacheWriter wrote, from `data` that starts at a multiple of
// kCacheAlignment bytes. After any failed read every later read fails too.
class CacheReader {
 public:
  explicit CacheReader(std::string_view data) : data_(data) {}

  uint64_t number() {
    if (failed_ || data_.size() - pos_ < sizeof(uint64_t)) return fail();
    uint64_t value;
    std::memcpy(&value, data_.data() + pos_, sizeof(value));
    pos_ += sizeof(value);
    return value;
  }
  // A number that must be at most `max`.
  uint64_t number(uint64_t max) {
    const uint64_t value = number();
    return value > max ? fail() : value;
  }
  std::string_view bytes() {
    const uint64_t size = number();
    align();
    if (failed_ || size > data_.size() - pos_) {
      fail();
      return {};
    }
    std::string_view result = data_.substr(pos_, size);
    pos_ += size;
    align();
    return result;
  }
  // The bytes of an array of `T`: a whole number of them.
  template <typename T>
  std::string_view array() {
    std::string_view result = bytes();
    if (result.size() % sizeof(T) != 0) {
      fail();
      return {};
    }
    return result;
  }
  template <typename T>
  static T at(std::string_view array, size_t index) {
    T value;
    std::memcpy(&value, array.data() + index * sizeof(T), sizeof(T));
    return value;
  }
  bool failed() const { return failed_; }
  bool at_end() const { return !failed_ && pos_ == data_.size(); }
  uint64_t fail() {
    failed_ = true;
    return 0;
  }

 private:
  void align() {
    const size_t next = (pos_ + kCacheAlignment - 1) / kCacheAlignment * kCacheAlignment;
    if (next > data_.size()) {
      fail();
      return;
    }
    pos_ = next;
  }

  std::string_view data_;
  size_t pos_ = 0;
  bool failed_ = false;
};

// The slot count of an open-addressing table of `count` keys held in
// `bytes`, or 0 when those bytes cannot be one: whole aligned slots, a power
// of two of at least 16 of them, and at least one left empty so that every
// lookup ends.
template <typename Slot>
size_t slot_table_capacity(std::string_view bytes, size_t count) {
  if (bytes.size() % sizeof(Slot) != 0 ||
      reinterpret_cast<uintptr_t>(bytes.data()) % alignof(Slot) != 0) {
    return 0;
  }
  const size_t capacity = bytes.size() / sizeof(Slot);
  if (capacity < 16 || (capacity & (capacity - 1)) != 0 || count >= capacity) return 0;
  return capacity;
}

// Checks on the large arrays of a cache, gathered while its small parts are
// read and then run in one pass with the body's checksum, over bytes read
// into a small buffer: the arrays stay mapped but untouched until lookups
// need them, so a short run never holds the whole cache in memory.
class RegionChecks {
 public:
  // Receives the region's bytes in order, in pieces of whole 64-byte units.
  using Check = std::function<bool(std::string_view piece)>;
  // `region` lies inside the body given to run(). Regions may be added in
  // any order and may cover the same bytes.
  void add(std::string_view region, Check check) {
    if (region.empty()) return;
    const auto place = std::upper_bound(
        regions_.begin(), regions_.end(), region.data(),
        [](const char* begin, const Region& other) { return begin < other.bytes.data(); });
    regions_.insert(place, {region, std::move(check)});
  }
  // Runs once all the regions have been seen.
  void add_final(std::function<bool()> check) {
    finals_.push_back(std::move(check));
  }
  // Runs every check on the regions' own bytes.
  bool run() const {
    for (const Region& region : regions_) {
      if (!region.check(region.bytes)) return false;
    }
    return run_finals();
  }
  // Runs every check, and calls feed(piece) on every piece of `body` in
  // order, with `body`'s bytes taken from read(offset, size, out) instead of
  // its memory. False when a read or a check fails.
  template <typename Read, typename Feed>
  bool run(std::string_view body, Read read, Feed feed) const {
    constexpr size_t kPiece = size_t{1} << 18;
    std::vector<char> buffer(kPiece);
    size_t next = 0;  // the first region not yet finished
    for (size_t at = 0; at < body.size(); at += kPiece) {
      const size_t size = std::min(kPiece, body.size() - at);
      if (!read(at, size, buffer.data())) return false;
      feed(std::string_view(buffer.data(), size));
      for (size_t r = next; r < regions_.size(); ++r) {
        const Region& region = regions_[r];
        const size_t begin = static_cast<size_t>(region.bytes.data() - body.data());
        const size_t end = begin + region.bytes.size();
        if (begin >= at + size) break;
        if (end <= at) continue;
        const size_t from = std::max(begin, at);
        const size_t to = std::min(end, at + size);
        if (!region.check(std::string_view(buffer.data() + (from - at), to - from))) {
          return false;
        }
      }
      // Past the regions that end here, as long as none before them goes on.
      while (next < regions_.size() &&
             regions_[next].bytes.data() + regions_[next].bytes.size() <=
                 body.data() + at + size) {
        ++next;
      }
    }
    return run_finals();
  }

 private:
  struct Region {
    std::string_view bytes;
    Check check;
  };
  bool run_finals() const {
    for (const auto& check : finals_) {
      if (!check()) return false;
    }
    return true;
  }
  std::vector<Region> regions_;  // by where they start in the body
  std::vector<std::function<bool()>> finals_;
};

}  // namespace lumeth
