// The lookup cache: a model's prepared lookups kept in a file, so that a
// program starts by mapping them instead of rebuilding them from the model.
// The model file itself stays as it is. A cache names its model by the
// model's size, times, device and inode, and by a checksum of its bytes;
// its own body carries a checksum too, checked until a mark beside the
// cache says that it was and the cache has not changed since. A missing,
// stale, damaged or unreadable cache is rebuilt, or the model is prepared
// without it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace lumeth {

class TaggingModel;

struct LookupCacheSettings {
  // Where caches are kept; empty: no cache, the model is prepared on every
  // load.
  std::string directory;
  // A cache whose every byte was checked, and which has not changed since,
  // is read without checking them again: a small file beside it names it
  // by its size, times, device and inode. Only a cache that had stood
  // unchanged this long before the check is named so, so that a change
  // within the file system's time steps cannot go unseen.
  int64_t settled_nanoseconds = 2000000000;
};

// $XDG_CACHE_HOME/lumeth, else $HOME/.cache/lumeth (absolute paths only);
// empty when neither is set.
std::string default_lookup_cache_directory();

// What a load did.
enum class LookupSource {
  kBuilt,         // prepared from the model; no cache could be written
  kBuiltAndKept,  // prepared from the model and kept in a new cache
  kCache,         // read from the cache, every byte checked
  kMarkedCache,   // read from a cache marked as checked
};

// The cache file of the model `model_path` in `directory` (one per model
// path), or "" when the path cannot be resolved.
std::string lookup_cache_path(const std::string& directory,
                              const std::string& model_path);

// The file beside the cache at `cache_path` that names it as checked.
std::string checked_mark_path(const std::string& cache_path);

// A checksum of bytes for telling damaged files: four independent lanes,
// so that it runs at memory speed.
class Checksum {
 public:
  void add(std::string_view bytes);
  uint64_t finish() const;

 private:
  void block(const char* p);
  uint64_t lanes_[4] = {0x9e3779b97f4a7c15ULL, 0xc2b2ae3d27d4eb4fULL,
                        0x165667b19e3779f9ULL, 0x27d4eb2f165667c5ULL};
  char tail_[32] = {};
  size_t tail_size_ = 0;
  uint64_t total_ = 0;
};

// The bytes of a cache file for `model`, naming the model file by
// `identity` (kIdentityWords numbers) and `model_checksum`.
constexpr size_t kIdentityWords = 5;
std::string make_lookup_cache(const TaggingModel& model,
                              const uint64_t* identity,
                              uint64_t model_checksum);

// Rewrites the body size and checksum in the header of the cache file
// `file` (at least a header long) to fit its body: for tests and fuzzing,
// which change the body on purpose.
void seal_lookup_cache(std::string* file);

// Reads a cache file's bytes, which must outlive the result (`keep` is held
// by it for that) unless they are copied for want of alignment. Checks the header and the body's checksum but not which
// model the cache names. Null, with a message, on any fault.
std::shared_ptr<const TaggingModel> read_lookup_cache(
    std::string_view file, std::shared_ptr<const void> keep,
    std::string* error);

}  // namespace lumeth
