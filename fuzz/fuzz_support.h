// Small helpers shared by the fuzz targets: checks that abort (so that the
// fuzzer keeps the input), the input as text, rows to tag, and a private
// scratch file.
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

// Two sentences of twelve rows whose rows have `columns` columns:
// characters, then class letters and labels as the fixtures use them; for
// the targets that tag with the model they read.
inline std::string sentences(size_t columns) {
  static const char* const kCharacters[] = {"よ", "っ", "て", "私", "た",
                                            "ち", "は", "a", "B", "1"};
  static const char* const kFields[] = {"h", "k", "B", "I", "a b", "KANJI"};
  std::string text;
  for (int sentence = 0; sentence < 2; ++sentence) {
    for (size_t i = 0; i < 12; ++i) {
      text += kCharacters[(i + sentence * 3) % 10];
      for (size_t c = 1; c < columns; ++c) {
        text += '\t';
        text += kFields[(i * c + sentence) % 6];
      }
      text += '\n';
    }
    text += '\n';
  }
  return text;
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
