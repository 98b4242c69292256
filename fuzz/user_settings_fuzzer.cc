// The settings-file reader on any file. Input: a byte whose value modulo 3
// picks the name asked for ("model", "grammar", or the input's first line),
// then the file's text.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>

#include "common/user_settings.h"
#include "fuzz/fuzz_support.h"

namespace lumeth::fuzz {
namespace {

constexpr std::string_view kKey = "Software\\Halvory\\lumeth";

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace
}  // namespace lumeth::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace lumeth::fuzz;
  // A private settings directory holding the one file under test.
  static char config[] = "/tmp/user_settings_fuzzer.XXXXXX";
  expect(mkdtemp(config) != nullptr, "a settings directory is made");
  setenv("XDG_CONFIG_HOME", config, 1);
  const std::string dir = std::string(config) + "/Halvory";
  expect(mkdir(dir.c_str(), 0700) == 0, "the key's directory is made");
  atexit([] {
    std::remove(lumeth::user_setting_file(kKey).c_str());
    rmdir((std::string(config) + "/Halvory").c_str());
    rmdir(config);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lumeth;
  using namespace lumeth::fuzz;
  std::string_view text = as_text(data, size);
  const int which = take_byte(&text) % 3;
  const std::string name = which == 0   ? "model"
                           : which == 1 ? "grammar"
                                        : std::string(text.substr(0, text.find('\n')));

  const std::optional<std::string> value = find_setting_in_text(text, name);
  if (value) {
    expect(value->find('\n') == std::string::npos, "a value is one line");
    expect(value->empty() ||
               (!is_space(value->front()) && !is_space(value->back())),
           "a value is trimmed");
    expect(text.find(*value) != std::string_view::npos,
           "a value comes from the text");
  }

  // The file reader gives the same value, cut at a NUL byte, and nothing for
  // one too long for the registry's buffer.
  static const std::string path = user_setting_file(kKey);
  std::FILE* file = std::fopen(path.c_str(), "wb");
  expect(file != nullptr, "the settings file is made");
  std::fwrite(text.data(), 1, text.size(), file);
  std::fclose(file);
  std::optional<std::string> expected = value;
  if (expected && expected->size() >= kMaxUserSettingBytes) expected.reset();
  if (expected) expected->resize(std::min(expected->size(), expected->find('\0')));
  expect(read_user_setting(kKey, name) == expected,
         "the settings file reads as its text");
  return 0;
}
