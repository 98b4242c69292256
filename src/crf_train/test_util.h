// Helpers shared by the trainer's tests: fixture paths, whole-file reads
// and a scratch directory removed at the end of a test.
#pragma once
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "crf/test_files.h"

namespace lumeth {
namespace testing {

inline std::string fixture(const std::string& name) {
  return std::string(LUMETH_SHARED_DIR) + "/crf/fixtures/" + name;
}

using testing_files::read_bytes;
using testing_files::write_bytes;

inline bool file_exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// A fresh directory under $TMPDIR (or /tmp), removed with its files.
class ScratchDir {
 public:
  ScratchDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/crf_train_test.XXXXXX";
    path_ = ::mkdtemp(&pattern[0]) ? pattern : std::string();
  }
  ~ScratchDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace testing
}  // namespace lumeth
