// Runs a built program of the project as a user would, for whole-program tests.
#pragma once
#include <string>
#include <vector>

namespace lumeth::testing {

// Whether AddressSanitizer is built in: the programs under test are built
// with the same flags as the tests, and their memory figures differ.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

struct ProgramResult {
  int status = -1;  // exit status as the shell sees it (0 to 255), -1 if killed
  std::string out;
  std::string err;
};

// Runs bin/<program> (or `program` itself when it is an absolute path) with
// `args`, `input` on standard input, and a private configuration directory
// `config_home` as $XDG_CONFIG_HOME (so that nothing on the machine leaks
// in). Extra "NAME=VALUE" entries go into the environment.
ProgramResult run_program(const std::string& program,
                          const std::vector<std::string>& args,
                          const std::string& config_home,
                          const std::vector<std::string>& environment = {},
                          const std::string& stdout_path = "");

// Path of a built program, of the source tree and of the shared data.
std::string program_path(const std::string& program);
std::string source_path(const std::string& relative);
std::string shared_path(const std::string& relative);

// Whole contents of a file ("" when unreadable).
std::string read_file(const std::string& path);

// A fresh directory under the temporary directory, removed by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes `contents` to path()/relative, creating folders; returns the path.
  std::string write(const std::string& relative, const std::string& contents) const;

 private:
  std::string path_;
};

}  // namespace lumeth::testing
