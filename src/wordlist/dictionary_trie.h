// The analyser's dictionary file as a double-array trie, asked only whether
// it holds a word.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace lumeth {

// The file's name inside the analyser's dictionary directory.
constexpr std::string_view kDictionaryFileName = "tesdic.da";

// The dictionary file: the per-user setting "grammar" of
// "Software\\Halvory\\Tessra" (up to its first NUL byte), then
// "/tesdic.da", appended unchanged. A missing setting gives "/tesdic.da".
std::string dictionary_path();

// A bare array of 8-byte units, little-endian: a signed 32-bit `base`, then
// an unsigned 32-bit `check`. The child of a node with base b for byte c is
// unit b + c + 1 when its check is b; a key ends at that node when unit b has
// check b and a negative base. The file is trusted by nobody: every index is
// checked against the units loaded.
class DictionaryTrie {
 public:
  static constexpr size_t kUnitBytes = 8;

  DictionaryTrie() = default;
  DictionaryTrie(const DictionaryTrie&) = delete;
  DictionaryTrie& operator=(const DictionaryTrie&) = delete;

  // Releases what was loaded before and loads the file at `path` whole,
  // with one read into one allocation. 1 to 7 bytes after the last whole
  // unit are ignored; an empty file loads 0 units. Returns false, with the
  // reason in `error` when given and the trie left empty, when the file
  // cannot be opened, sized or read in full.
  // Anything but a regular file (a FIFO, a device) is refused unopened.
  bool open(const std::string& path, std::string* error = nullptr);
  // Loads the units of `bytes`, as open() loads a file's.
  void assign(std::string_view bytes);

  // True when the trie holds `key`, bytes as they stand, as a whole key. A
  // walk that would leave the units loaded answers false, so any lookup in
  // an empty or corrupt file is safe.
  bool exact_match(std::string_view key) const;

  size_t unit_count() const { return unit_count_; }

 private:
  int32_t base(uint32_t index) const;
  uint32_t check(uint32_t index) const;

  std::unique_ptr<unsigned char[]> units_;
  size_t unit_count_ = 0;
};

}  // namespace lumeth
