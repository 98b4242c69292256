// Small helpers shared by the fuzz targets: checks that abort (so that the
// fuzzer keeps the input), the input as text, and a private scratch file.
#pragma once
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace lumeth::fuzz {

// A broken expectation is a finding like a crash: say which and abort.
inline void expect(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

inline std::string_view as_text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Takes the first byte off `*text` (0 when empty).
inline unsigned char take_byte(std::string_view* text) {
  if (text->empty()) return 0;
  const unsigned char byte = static_cast<unsigned char>(text->front());
  text->remove_prefix(1);
  return byte;
}

// A file of this process under $TMPDIR (or /tmp), removed at exit; the
// readers under test take paths, not buffers.
class ScratchFile {
 public:
  explicit ScratchFile(const char* stem) {
    const char* dir = std::getenv("TMPDIR");
    path_ = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/" +
            stem + "." + std::to_string(getpid());
  }
  ~ScratchFile() { std::remove(path_.c_str()); }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  // Replaces the file's contents with `bytes`; false when it cannot.
  bool write(std::string_view bytes) const {
    std::FILE* file = std::fopen(path_.c_str(), "wb");
    if (file == nullptr) return false;
    const bool written =
        std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return std::fclose(file) == 0 && written;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace lumeth::fuzz
