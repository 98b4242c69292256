/*
 * Loads a double-array trie into one block of raw bytes and answers whole-key lookups by walking
 * it. open() and assign() fill the block from a file or from memory, and base() and check() decode
 * a unit's two fields byte by byte, so host byte order and alignment do not matter. Those two
 * accessors do not test their index: exact_match() must compare it with unit_count_ before each
 * call.
 */
#include "wordlist/dictionary_trie.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>

#include "common/input_file.h"
#include "common/user_settings.h"

namespace lumeth {
namespace {

uint32_t read_le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

bool fail(std::string* error, std::string_view reason) {
  if (error != nullptr) error->assign(reason);
  return false;
}

bool fail_errno(std::string* error) {
  return fail(error, std::strerror(errno));
}

class File {
 public:
  explicit File(std::FILE* file) : file_(file) {}
  ~File() {
    if (file_ != nullptr) std::fclose(file_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  std::FILE* get() const { return file_; }

 private:
  std::FILE* file_;
};

}  // namespace

std::string dictionary_path() {
  std::optional<std::string> directory =
      read_user_setting(kAnalyserSettingsKey, "grammar");
  std::string path;
  if (directory) path.assign(directory->c_str());  // up to the first NUL
  path += '/';
  path += kDictionaryFileName;
  return path;
}

bool DictionaryTrie::open(const std::string& path, std::string* error) {
  // Cleared before any step that can fail, and filled again only after a full read, so each false
  // return leaves an empty trie.
  units_.reset();
  unit_count_ = 0;
  std::string reason;
  const int fd = open_regular_file(path, &reason);
  if (fd < 0) return fail(error, reason);
  File file(fdopen(fd, "rb"));
  if (file.get() == nullptr) {
    // fdopen() takes over the descriptor only when it succeeds, so it is closed here by hand;
    // errno is saved first because close() may change it.
    const int saved = errno;
    ::close(fd);
    return fail(error, std::strerror(saved));
  }
  if (fseeko(file.get(), 0, SEEK_END) != 0) return fail_errno(error);
  off_t size = ftello(file.get());
  if (size < 0) return fail_errno(error);
  if (fseeko(file.get(), 0, SEEK_SET) != 0) return fail_errno(error);

  const size_t count = static_cast<size_t>(size) / kUnitBytes;
  if (count == 0) return true;
  if (count > SIZE_MAX / kUnitBytes) return fail(error, "file too large");
  std::unique_ptr<unsigned char[]> units(
      new (std::nothrow) unsigned char[count * kUnitBytes]);
  if (!units) return fail(error, "not enough memory for the file");
  if (std::fread(units.get(), kUnitBytes, count, file.get()) != count) {
    return fail(error, std::ferror(file.get()) ? std::strerror(errno)
                                               : "file shorter than its size");
  }
  units_ = std::move(units);
  unit_count_ = count;
  return true;
}

void DictionaryTrie::assign(std::string_view bytes) {
  unit_count_ = bytes.size() / kUnitBytes;
  units_.reset(unit_count_ == 0 ? nullptr : new unsigned char[unit_count_ * kUnitBytes]);
  if (unit_count_ != 0) std::memcpy(units_.get(), bytes.data(), unit_count_ * kUnitBytes);
}

int32_t DictionaryTrie::base(uint32_t index) const {
  return static_cast<int32_t>(
      read_le32(units_.get() + size_t{index} * kUnitBytes));
}

uint32_t DictionaryTrie::check(uint32_t index) const {
  return read_le32(units_.get() + size_t{index} * kUnitBytes + 4);
}

bool DictionaryTrie::exact_match(std::string_view key) const {
  if (unit_count_ == 0) return false;
  // Indices wrap in 32 bits as the file's producer computes them.
  uint32_t b = static_cast<uint32_t>(base(0));
  for (char c : key) {
    // The cast keeps bytes from 0x80 up from turning negative where char is signed. The + 1 keeps
    // byte 0 apart from the end unit: with b = 2, the key's end is unit 2 and byte 0 leads to unit
    // 3.
    uint32_t p = b + static_cast<unsigned char>(c) + 1;
    if (p >= unit_count_ || check(p) != b) return false;
    b = static_cast<uint32_t>(base(p));
  }
  return b < unit_count_ && check(b) == b && base(b) < 0;
}

}  // namespace lumeth
