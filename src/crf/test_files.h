// Whole files as bytes, for the CRF tests.
#pragma once
#include <fstream>
#include <sstream>
#include <string>

namespace lumeth::testing_files {

inline std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

}  // namespace lumeth::testing_files
