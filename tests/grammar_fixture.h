// A dictionary directory for -u in whole-program tests.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "run_program.h"

namespace lumeth::testing {

// The analyser's Shift-JIS IPADIC and a word list dictionary of two words of
// the program fixture, recorded as the grammar of a configuration under
// `dir`; returns that configuration directory.
inline std::string make_grammar(const TempDir& dir) {
  namespace fs = std::filesystem;
  const fs::path grammar = fs::path(dir.path()) / "grammar";
  fs::create_directories(grammar);
  const fs::path ipadic = fs::path(LUMETH_BINARY_DIR) / "src/tessra/ipadic-sjis";
  for (const auto& entry : fs::directory_iterator(ipadic)) {
    fs::create_symlink(entry.path(), grammar / entry.path().filename());
  }
  // 単語 (word) and 猫 (cat) in UTF-8; the dictionary stores every encoding.
  const std::string words = dir.write("words.txt", "\xe5\x8d\x98\xe8\xaa\x9e\n\xe7\x8c\xab\n");
  ProgramResult made = run_program(
      "lumeth-mkdict", {"--quiet", "-o", (grammar / "tesdic.da").string(), words},
      dir.path());
  EXPECT_EQ(made.status, 0) << made.err;
  dir.write("config/Halvory/Tessra.conf", "grammar = " + grammar.string() + "\n");
  return dir.path() + "/config";
}

}  // namespace lumeth::testing
