// Helpers for the modeling tests: a private temporary directory (which is
// also the per-user settings directory, so the analyser uses the installed
// dictionary) and small files cut from the shared corpus.
#pragma once
#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "station/line_station.h"

namespace lumeth {
namespace testing_support {

inline std::string shared_path(const std::string& name) {
  return std::string(LUMETH_SHARED_DIR) + "/" + name;
}

// The first `count` lines of `path`, each without its "\n".
inline std::vector<std::string> head_lines(const std::string& path, size_t count) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  std::string line;
  while (lines.size() < count && std::getline(in, line)) lines.push_back(line);
  return lines;
}

inline void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

inline void write_lines(const std::string& path, const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  write_text(path, text);
}

inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Gives each test a fresh directory and points $XDG_CONFIG_HOME into it.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/lumeth-modeling-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
  }
  void TearDown() override {
    std::string command = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  std::string dir_;
};

// A station that makes rows (no model) from `encoding` text, as lumeth does.
inline std::unique_ptr<LineStation> rows_station(Encoding encoding, std::string* error) {
  StationConfig config;
  config.analyser.encoding = encoding;
  return LineStation::create(config, error);
}

// Runs a command's entry point on `args` (the program name first).
template <typename Run>
int run_command(Run run, std::vector<std::string> args, std::string* out,
                std::string* err) {
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::ostringstream out_stream, err_stream;
  const int status = run(static_cast<int>(args.size()), argv.data(), out_stream, err_stream);
  *out = out_stream.str();
  *err = err_stream.str();
  return status;
}

}  // namespace testing_support
}  // namespace lumeth
