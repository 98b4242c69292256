// The shipped default model, scored by lumeth-eval on the first lines of
// the corrected dev split (text the model was not trained on): a retrained
// or damaged model that loses accuracy or calibration fails here.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "run_program.h"

namespace lumeth {
namespace {

using testing::run_program;
using testing::shared_path;
using testing::source_path;
using testing::TempDir;

// The first `count` lines of `path`.
std::string head(const std::string& path, int count) {
  std::ifstream in(path, std::ios::binary);
  std::string line, out;
  for (int i = 0; i < count && std::getline(in, line); ++i) out += line + "\n";
  return out;
}

TEST(DefaultModel, ScoresOnTheDevSplit) {
  constexpr int kLines = 3000;
  TempDir dir;
  const std::string plain = dir.write("dev.txt", head(shared_path("corpus/dev.sjis.txt"), kLines));
  const std::string seg =
      dir.write("dev.seg", head(shared_path("corpus/dev.seg.sjis.txt"), kLines));
  testing::ProgramResult r = run_program(
      "lumeth-eval",
      {"-i", "sjis", "-m", source_path("models/default.sjis.model"), "--plain", plain, seg},
      dir.path() + "/config");
  ASSERT_EQ(r.status, 0) << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex(R"(lines: +(\d+) \(skipped, not aligned: 0\))")))
      << r.out;
  EXPECT_EQ(std::stoi(m[1]), kLines);
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex(R"(\nmodel +([0-9.]+) +([0-9.]+) +([0-9.]+))")))
      << r.out;
  // Precision, recall and F1 of word starts, a little below what the
  // shipped model scores on these lines (0.99914, 0.99939, 0.99926; the
  // whole dev split's scores are in models/README.md). A model trained on
  // the segmentation before the corpus joined ASCII runs scores 0.988.
  EXPECT_GE(std::stod(m[1]), 0.9988) << r.out;
  EXPECT_GE(std::stod(m[2]), 0.9988) << r.out;
  EXPECT_GE(std::stod(m[3]), 0.9988) << r.out;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex(R"(ECE ([0-9.]+))"))) << r.out;
  EXPECT_LE(std::stod(m[1]), 0.0005) << r.out;  // the shipped model: 0.000202
}

}  // namespace
}  // namespace lumeth
