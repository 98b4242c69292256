#include "crf/lookup_cache.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/hash_mix.h"
#include "crf/cache_io.h"
#include "crf/feature_index.h"
#include "crf/model_reader.h"
#include "crf/sentence_tagger.h"

namespace lumeth {
namespace {

constexpr char kMagic[8] = {'L', 'U', 'M', 'E', 'T', 'H', 'L', 'C'};
// Raised whenever what the cache holds changes its meaning.
constexpr uint64_t kFormat = 2;
constexpr size_t kHeaderSize = 128;
// Header words, after the magic.
enum HeaderWord : size_t {
  kFormatWord = 1,
  kFingerprintWord,
  kIdentityWord,  // kIdentityWords of them: size, mtime, ctime, dev, inode
  kModelChecksumWord = kIdentityWord + kIdentityWords,
  kBodySizeWord,
  kBodyChecksumWord,
  kHeaderWords,
};
static_assert(kHeaderWords * 8 <= kHeaderSize, "header fits");

uint64_t header_word(std::string_view header, size_t word) {
  uint64_t value;
  std::memcpy(&value, header.data() + word * 8, sizeof(value));
  return value;
}

// Tables hold positions that the hash functions chose: a cache made by a
// build that hashes otherwise must not be read. The fingerprint samples
// them, and the layouts the cache copies.
uint64_t code_fingerprint() {
  uint64_t h = kFormat;
  h = mix64(h ^ FeatureIndex::hash_bytes("U05:%x[-1,0]/%x[0,0]"));
  h = mix64(h ^ FeatureIndex::hash_bytes("B"));
  h = mix64(h ^ TupleHash::seed(3));
  h = mix64(h ^ TupleHash::add_token(TupleHash::token_hash(7),
                                     TupleHash::token_hash(11), 2));
  h = mix64(h ^ (FeatureIndex::kSlotBytes << 16 | TupleTable<2>::kSlotBytes << 8 |
                 TupleTable<10>::kSlotBytes));
  h = mix64(h ^ sizeof(TokenTuple) ^ (uint64_t{kModelVersion} << 32));
  return h;
}

uint64_t nanoseconds(const struct timespec& time) {
  return static_cast<uint64_t>(time.tv_sec) * 1000000000ULL +
         static_cast<uint64_t>(time.tv_nsec);
}

void identity_of(const struct stat& info, uint64_t* identity) {
  identity[0] = static_cast<uint64_t>(info.st_size);
  identity[1] = nanoseconds(info.st_mtim);
  identity[2] = nanoseconds(info.st_ctim);
  identity[3] = static_cast<uint64_t>(info.st_dev);
  identity[4] = static_cast<uint64_t>(info.st_ino);
}

// Reads `size` bytes at `offset`; false on any fault or a short file.
bool read_at(int fd, char* out, size_t size, uint64_t offset) {
  while (size > 0) {
    const ssize_t got = ::pread(fd, out, size, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    size -= static_cast<size_t>(got);
    offset += static_cast<uint64_t>(got);
  }
  return true;
}

// The checksum of `size` bytes of `fd` from `offset`, read in chunks so
// that they never count in this process's memory.
bool checksum_file(int fd, uint64_t offset, uint64_t size, uint64_t* sum) {
  std::vector<char> buffer(1 << 18);
  Checksum checksum;
  while (size > 0) {
    const size_t chunk = static_cast<size_t>(std::min<uint64_t>(size, buffer.size()));
    if (!read_at(fd, buffer.data(), chunk, offset)) return false;
    checksum.add({buffer.data(), chunk});
    offset += chunk;
    size -= chunk;
  }
  *sum = checksum.finish();
  return true;
}

bool make_directories(const std::string& path) {
  if (path.empty()) return false;
  struct stat info;
  if (::stat(path.c_str(), &info) == 0) return S_ISDIR(info.st_mode);
  const size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0 &&
      !make_directories(path.substr(0, slash))) {
    return false;
  }
  return ::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

// Writes a file at `path` through a new file renamed over it, so that a
// reader sees the old file or the whole new one, never a part. fill(fd)
// writes the contents and says whether it could. Any fault (a read-only
// directory, a full disk) leaves no file behind.
template <typename Fill>
bool write_atomically(const std::string& path, Fill fill) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos || !make_directories(path.substr(0, slash))) {
    return false;
  }
  std::string temporary = path + ".XXXXXX";
  const int fd = ::mkstemp(&temporary[0]);
  if (fd < 0) return false;
  const bool filled = fill(fd);
  const bool ok = ::close(fd) == 0 && filled;
  if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

bool write_at(int fd, std::string_view bytes, uint64_t offset) {
  while (!bytes.empty()) {
    const ssize_t put = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(put));
    offset += static_cast<uint64_t>(put);
  }
  return true;
}

struct Mapping {
  void* address = MAP_FAILED;
  size_t size = 0;
  ~Mapping() {
    if (address != MAP_FAILED) ::munmap(address, size);
  }
};


// Reads a cache file mapped or held at `file`. With `fd` >= 0 its body is
// checked from that file by reads, else from `file` itself; when `marked`,
// a mark says that it was checked whole, and only its small parts are.
std::shared_ptr<const TaggingModel> read_checked_cache(
    std::string_view file, std::shared_ptr<const void> keep, int fd,
    bool marked, std::string* error) {
  auto broken = [&](const char* what) {
    *error = std::string("lookup cache is broken: ") + what;
    return nullptr;
  };
  if (file.size() < kHeaderSize) return broken("truncated header");
  if (std::memcmp(file.data(), kMagic, sizeof(kMagic)) != 0 ||
      header_word(file, kFormatWord) != kFormat ||
      header_word(file, kFingerprintWord) != code_fingerprint()) {
    return broken("not a cache of this version");
  }
  const std::string_view body = file.substr(kHeaderSize);
  if (header_word(file, kBodySizeWord) != body.size()) {
    return broken("truncated body");
  }
  CacheReader reader(body);
  RegionChecks checks;
  std::shared_ptr<TaggingModel> result =
      TaggingModel::restore(&reader, std::move(keep), &checks, error);
  if (!result) return nullptr;
  if (marked) return result;
  Checksum checksum;
  bool checked;
  if (fd >= 0) {
    checked = checks.run(
        body,
        [fd](size_t offset, size_t size, char* out) {
          return read_at(fd, out, size, kHeaderSize + offset);
        },
        [&checksum](std::string_view piece) { checksum.add(piece); });
  } else {
    checksum.add(body);
    checked = checks.run();
  }
  if (!checked) return broken("a table does not hold together");
  if (checksum.finish() != header_word(file, kBodyChecksumWord)) {
    return broken("checksum mismatch");
  }
  return result;
}

// The mark of a checked cache: the cache's identity (as its fstat `info`
// gives it) and a checksum of its header, which holds its body's checksum
// and names its model.
constexpr char kMarkMagic[8] = {'L', 'U', 'M', 'E', 'T', 'H', 'C', 'K'};
constexpr size_t kMarkWords = 4 + kIdentityWords;
std::string checked_mark(const struct stat& info, std::string_view header) {
  uint64_t words[kMarkWords] = {};
  std::memcpy(&words[0], kMarkMagic, sizeof(kMarkMagic));
  words[1] = kFormat;
  words[2] = code_fingerprint();
  identity_of(info, &words[3]);
  Checksum checksum;
  checksum.add(header);
  words[3 + kIdentityWords] = checksum.finish();
  return std::string(reinterpret_cast<const char*>(words), sizeof(words));
}

// Whether the file at `path` is this user's regular file holding `mark`.
bool has_mark(const std::string& path, const std::string& mark) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat info;
  std::string found(mark.size(), '\0');
  const bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
                  info.st_uid == ::geteuid() &&
                  static_cast<uint64_t>(info.st_size) == mark.size() &&
                  read_at(fd, &found[0], found.size(), 0) && found == mark;
  ::close(fd);
  return ok;
}

// The model prepared from the cache at `cache_path`, if that is whole and
// names the model open as `model_fd` with `identity`; else null.
std::shared_ptr<const TaggingModel> read_cache_file(
    const std::string& cache_path, int model_fd, const uint64_t* identity,
    const LookupCacheSettings& settings, bool* marked_cache) {
  // Any change to the cache from now on gives it a later change time.
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  const int fd = ::open(cache_path.c_str(),
                        O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return nullptr;
  std::shared_ptr<const TaggingModel> result;
  struct stat info;
  char header[kHeaderSize];
  // Only a regular file of this user's, which other users cannot have
  // planted.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
      info.st_uid != ::geteuid() ||
      static_cast<uint64_t>(info.st_size) < kHeaderSize ||
      !read_at(fd, header, kHeaderSize, 0)) {
    ::close(fd);
    return nullptr;
  }
  const std::string_view head(header, kHeaderSize);
  const uint64_t file_size = static_cast<uint64_t>(info.st_size);
  bool fresh = std::memcmp(header, kMagic, sizeof(kMagic)) == 0 &&
               header_word(head, kFormatWord) == kFormat &&
               header_word(head, kFingerprintWord) == code_fingerprint() &&
               header_word(head, kIdentityWord) == identity[0] &&
               header_word(head, kBodySizeWord) == file_size - kHeaderSize;
  bool moved = false;
  for (size_t i = 1; fresh && i < kIdentityWords; ++i) {
    moved |= header_word(head, kIdentityWord + i) != identity[i];
  }
  if (fresh && moved) {
    // Touched or copied: the same model only if its bytes say so.
    uint64_t sum = 0;
    fresh = checksum_file(model_fd, 0, identity[0], &sum) &&
            sum == header_word(head, kModelChecksumWord);
  }
  if (fresh) {
    const std::string mark_path = checked_mark_path(cache_path);
    const std::string mark = checked_mark(info, head);
    const bool marked = !moved && has_mark(mark_path, mark);
    auto mapping = std::make_shared<Mapping>();
    mapping->size = static_cast<size_t>(file_size);
    mapping->address =
        ::mmap(nullptr, mapping->size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapping->address != MAP_FAILED) {
      const std::string_view file(static_cast<const char*>(mapping->address),
                                  mapping->size);
      std::string ignored;
      result = read_checked_cache(file, mapping, fd, marked, &ignored);
      *marked_cache = marked;
      const int64_t age = static_cast<int64_t>(nanoseconds(now)) -
                          static_cast<int64_t>(nanoseconds(info.st_ctim));
      struct stat after;
      if (result && !marked && !moved && age > settings.settled_nanoseconds &&
          ::fstat(fd, &after) == 0 && checked_mark(after, head) == mark) {
        write_atomically(mark_path, [&mark](int out) { return write_at(out, mark, 0); });
      }
      if (result && moved) {
        // The same cache naming the model's new times, copied by reads so
        // that the mapped copy stays untouched.
        write_atomically(cache_path, [&](int out) {
          std::string header(head);
          std::memcpy(&header[kIdentityWord * 8], identity, kIdentityWords * 8);
          std::vector<char> buffer(1 << 18);
          for (uint64_t at = kHeaderSize; at < file_size; at += buffer.size()) {
            const size_t size =
                static_cast<size_t>(std::min<uint64_t>(buffer.size(), file_size - at));
            if (!read_at(fd, buffer.data(), size, at) ||
                !write_at(out, {buffer.data(), size}, at)) {
              return false;
            }
          }
          return write_at(out, header, 0);
        });
      }
    }
  }
  ::close(fd);
  return result;
}

std::shared_ptr<const TaggingModel> load_without_cache(
    const std::string& path, std::string* error) {
  Model model;
  if (!read_model_file(path, &model, error)) return nullptr;
  std::string message;
  // The reader has checked the model already.
  auto result = TaggingModel::build(model, &message);
  if (!result) *error = path + ": " + message;
  return result;
}

}  // namespace

void Checksum::block(const char* p) {
  for (int k = 0; k < 4; ++k) {
    uint64_t word;
    std::memcpy(&word, p + 8 * k, sizeof(word));
    const uint64_t h = (lanes_[k] ^ word) * 0x87c37b91114253d5ULL;
    lanes_[k] = (h << 31) | (h >> 33);
  }
}

void Checksum::add(std::string_view bytes) {
  const char* p = bytes.data();
  size_t n = bytes.size();
  total_ += n;
  if (tail_size_ > 0) {
    const size_t take = std::min(n, sizeof(tail_) - tail_size_);
    std::memcpy(tail_ + tail_size_, p, take);
    tail_size_ += take;
    p += take;
    n -= take;
    if (tail_size_ < sizeof(tail_)) return;
    block(tail_);
    tail_size_ = 0;
  }
  for (; n >= sizeof(tail_); p += sizeof(tail_), n -= sizeof(tail_)) block(p);
  std::memcpy(tail_, p, n);
  tail_size_ = n;
}

uint64_t Checksum::finish() const {
  Checksum last = *this;
  if (last.tail_size_ > 0) {
    std::memset(last.tail_ + last.tail_size_, 0, sizeof(tail_) - last.tail_size_);
    last.block(last.tail_);
  }
  uint64_t h = total_;
  for (uint64_t lane : last.lanes_) h = mix64(h ^ lane);
  return h;
}

std::string default_lookup_cache_directory() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/lumeth";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.cache/lumeth";
  return "";
}

std::string checked_mark_path(const std::string& cache_path) {
  return cache_path + ".checked";
}

std::string lookup_cache_path(const std::string& directory,
                              const std::string& model_path) {
  if (directory.empty()) return "";
  char* resolved = ::realpath(model_path.c_str(), nullptr);
  if (resolved == nullptr) return "";
  const std::string full(resolved);
  std::free(resolved);
  // The model's name for people looking into the directory, short enough
  // that the whole stays within a file name's limit.
  std::string name = full.substr(full.find_last_of('/') + 1).substr(0, 64);
  char hex[17];
  std::snprintf(hex, sizeof(hex), "%016llx",
                static_cast<unsigned long long>(
                    mix64(FeatureIndex::hash_bytes(full))));
  return directory + "/" + name + "." + hex + ".lookup";
}

namespace {

// Writes the header for `identity`, `model_checksum` and the body that
// fill_body(sink) hands to its sink, through put(offset, bytes) (the
// header last, at offset 0).
template <typename Put>
void write_cache(const TaggingModel& model, const uint64_t* identity,
                 uint64_t model_checksum, Put put) {
  Checksum checksum;
  uint64_t size = 0;
  {
    CacheWriter writer([&](std::string_view piece) {
      checksum.add(piece);
      put(kHeaderSize + size, piece);
      size += piece.size();
    });
    model.save(&writer);
  }
  uint64_t words[kHeaderSize / 8] = {};
  std::memcpy(&words[0], kMagic, sizeof(kMagic));
  words[kFormatWord] = kFormat;
  words[kFingerprintWord] = code_fingerprint();
  for (size_t i = 0; i < kIdentityWords; ++i) words[kIdentityWord + i] = identity[i];
  words[kModelChecksumWord] = model_checksum;
  words[kBodySizeWord] = size;
  words[kBodyChecksumWord] = checksum.finish();
  put(0, std::string_view(reinterpret_cast<const char*>(words), kHeaderSize));
}

}  // namespace

std::string make_lookup_cache(const TaggingModel& model,
                              const uint64_t* identity,
                              uint64_t model_checksum) {
  std::string file(kHeaderSize, '\0');
  write_cache(model, identity, model_checksum,
              [&file](uint64_t offset, std::string_view bytes) {
                if (offset == 0) {
                  file.replace(0, bytes.size(), bytes);
                } else {
                  file.append(bytes);
                }
              });
  return file;
}

void seal_lookup_cache(std::string* file) {
  if (file->size() < kHeaderSize) return;
  Checksum checksum;
  checksum.add(std::string_view(*file).substr(kHeaderSize));
  const uint64_t words[2] = {file->size() - kHeaderSize, checksum.finish()};
  static_assert(kBodyChecksumWord == kBodySizeWord + 1, "adjacent words");
  std::memcpy(&(*file)[kBodySizeWord * 8], words, sizeof(words));
}

std::shared_ptr<const TaggingModel> read_lookup_cache(
    std::string_view file, std::shared_ptr<const void> keep,
    std::string* error) {
  if (reinterpret_cast<uintptr_t>(file.data()) % kCacheAlignment != 0) {
    // Tables are read in place, from an aligned copy.
    const size_t size = (file.size() / kCacheAlignment + 1) * kCacheAlignment;
    std::shared_ptr<char> copy(static_cast<char*>(std::aligned_alloc(kCacheAlignment, size)),
                               std::free);
    if (copy == nullptr) {
      *error = "out of memory";
      return nullptr;
    }
    if (!file.empty()) std::memcpy(copy.get(), file.data(), file.size());
    return read_checked_cache({copy.get(), file.size()}, copy, -1, false, error);
  }
  return read_checked_cache(file, std::move(keep), -1, false, error);
}

std::shared_ptr<const TaggingModel> TaggingModel::load(
    const std::string& path, const LookupCacheSettings& cache,
    std::string* error, LookupSource* source) {
  if (source != nullptr) *source = LookupSource::kBuilt;
  const std::string cache_path = lookup_cache_path(cache.directory, path);
  // Without a cache, or for anything but a regular file, the plain reader
  // does the work and words the faults.
  const int fd = cache_path.empty()
                     ? -1
                     : ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat info;
  if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    if (fd >= 0) ::close(fd);
    return load_without_cache(path, error);
  }
  uint64_t identity[kIdentityWords];
  identity_of(info, identity);
  bool marked = false;
  if (auto cached = read_cache_file(cache_path, fd, identity, cache, &marked)) {
    ::close(fd);
    if (source != nullptr) {
      *source = marked ? LookupSource::kMarkedCache : LookupSource::kCache;
    }
    return cached;
  }
  // Prepared as without a cache (which holds the least memory at once),
  // with the checksum of the same bytes read apart in small pieces.
  auto result = load_without_cache(path, error);
  if (!result) {
    ::close(fd);
    return nullptr;
  }
  uint64_t model_checksum = 0;
  if (!checksum_file(fd, 0, identity[0], &model_checksum)) {
    ::close(fd);
    return result;
  }
  // Kept only if the model did not change while it was read.
  uint64_t after[kIdentityWords];
  if (::fstat(fd, &info) == 0) {
    identity_of(info, after);
    if (std::equal(identity, identity + kIdentityWords, after)) {
      const bool kept = write_atomically(cache_path, [&](int out) {
        bool ok = true;
        write_cache(*result, identity, model_checksum,
                    [&](uint64_t offset, std::string_view bytes) {
                      ok = ok && write_at(out, bytes, offset);
                    });
        return ok;
      });
      if (kept) ::unlink(checked_mark_path(cache_path).c_str());
      if (kept && source != nullptr) {
        *source = LookupSource::kBuiltAndKept;
      }
    }
  }
  ::close(fd);
  return result;
}

}  // namespace lumeth

