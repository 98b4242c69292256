// Reading the golden cases: one folder per case under tests/golden.
#pragma once
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/string_list.h"
#include "common/user_settings.h"

namespace lumeth {
namespace golden {

// A folder holds "options" (name = value lines), "input" (the tagger's text
// for a run: each input line's rows ended by an empty line), "expected" (the
// output, byte for byte) and, for a report with a dictionary, "dictionary".
struct GoldenCase {
  std::string name;
  std::filesystem::path dir;
  std::string options;
  std::string input;
  std::string expected;

  std::string option(std::string_view key, std::string_view fallback) const {
    auto value = find_setting_in_text(options, key);
    return value ? *value : std::string(fallback);
  }
};

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

inline std::filesystem::path golden_dir() {
  return std::filesystem::path(LUMETH_SOURCE_DIR) / "tests" / "golden";
}

// The cases whose "format" option is (or, with `want` false, is not) `format`.
inline std::vector<GoldenCase> load_cases(std::string_view format, bool want) {
  std::vector<GoldenCase> cases;
  for (const auto& entry : std::filesystem::directory_iterator(golden_dir())) {
    if (!entry.is_directory()) continue;
    GoldenCase c;
    c.name = entry.path().filename().string();
    c.dir = entry.path();
    c.options = read_file(entry.path() / "options");
    c.input = read_file(entry.path() / "input");
    c.expected = read_file(entry.path() / "expected");
    if ((c.option("format", "") == format) == want) cases.push_back(c);
  }
  return cases;
}

// The rows of each input line, as the driver cuts the tagger's result.
inline std::vector<StringList> input_lines(std::string_view input) {
  std::vector<StringList> lines;
  size_t start = 0;
  while (start < input.size()) {
    size_t end = input.find("\n\n", start);
    end = end == std::string_view::npos ? input.size() : end + 2;
    StringList rows;
    split_string(input.substr(start, end - start), "\n", &rows);
    lines.push_back(rows);
    start = end;
  }
  return lines;
}

// With LUMETH_REGENERATE_GOLDEN set (tests/golden/regenerate.sh), the test
// writes what it got as the new expected output instead of comparing.
inline bool regenerating() {
  const char* flag = std::getenv("LUMETH_REGENERATE_GOLDEN");
  return flag != nullptr && *flag != '\0';
}

// The offset of the first byte where `got` and `want` differ.
inline size_t first_difference(std::string_view got, std::string_view want) {
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  return i;
}

inline void write_expected(const GoldenCase& c, const std::string& got) {
  std::ofstream file(c.dir / "expected", std::ios::binary | std::ios::trunc);
  file << got;
}

}  // namespace golden
}  // namespace lumeth
