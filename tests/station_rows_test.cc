// The modeling commands and lumeth share one line station: the rows that
// lumeth-train writes for a line are the rows lumeth tags, also on a line
// long enough for the long-sentence cut and on one with a NUL byte.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "run_program.h"

namespace lumeth::testing {
namespace {

// The sentences of `text`, each as the first four columns of its rows. In
// training data a sentence ends with an empty line; in lumeth's verbose
// output each starts with the tagger's "# " summary line.
std::vector<std::string> sentences(const std::string& text, bool tagged) {
  std::vector<std::string> out;
  bool open = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (tagged ? line.rfind("# ", 0) == 0 : line.empty()) {
      open = false;
      continue;
    }
    if (line.empty()) continue;
    if (!open) out.emplace_back();
    open = true;
    size_t cut = 0;
    for (int tabs = 0; tabs < 4 && cut != std::string::npos; ++tabs) {
      cut = line.find('\t', tabs == 0 ? 0 : cut + 1);
    }
    out.back() += line.substr(0, cut) + "\n";
  }
  return out;
}

TEST(StationRows, TrainingRowsAreTheRowsLumethTags) {
  TempDir config;
  TempDir work;
  // One segmented line of 3000 corpus sentences (rows well past the cut of
  // 2 MB), one with a NUL byte, one short one.
  std::ifstream corpus(shared_path("corpus/train.seg.sjis.txt"), std::ios::binary);
  std::string long_line;
  std::string line;
  for (int i = 0; i < 3000 && std::getline(corpus, line); ++i) {
    long_line += (i == 0 ? "" : " ") + line;
  }
  ASSERT_GT(long_line.size(), 250000u);
  const std::vector<std::string> segmented = {
      long_line, std::string("\x93\xfa\x96\x7b \0 abc", 10), "\x82\xa0 \x82\xa2"};
  std::string segmented_text;
  std::string plain_text;
  for (const std::string& s : segmented) {
    segmented_text += s + "\n";
    for (char c : s) {
      if (c != ' ') plain_text.push_back(c);
    }
    plain_text += "\n";
  }
  const std::string seg_path = work.write("seg.txt", segmented_text);
  const std::string plain_path = work.write("plain.txt", plain_text);
  const std::string data_path = work.path() + "/data.txt";

  ProgramResult train = run_program("lumeth-train", {"-d", seg_path, data_path}, config.path());
  ASSERT_EQ(train.status, 0) << train.err;
  EXPECT_NE(train.out.find("lines: 3, used: 3, skipped (not aligned): 0"), std::string::npos)
      << train.out;
  const std::string model = shared_path("e2e/model.sjis");
  ProgramResult tagged =
      run_program("lumeth", {"-m", model, "-f", "verbose", plain_path}, config.path());
  ASSERT_EQ(tagged.status, 0) << tagged.err;

  const std::vector<std::string> rows = sentences(read_file(data_path), false);
  // The long line was cut: more sentences than lines.
  EXPECT_GT(rows.size(), segmented.size());
  EXPECT_TRUE(rows == sentences(tagged.out, true))
      << "training rows differ from the rows lumeth tags";

  // lumeth-eval tags the same lines, the one with a NUL byte included.
  ProgramResult eval = run_program("lumeth-eval", {"-m", model, seg_path}, config.path());
  EXPECT_EQ(eval.status, 0) << eval.err;
  EXPECT_NE(eval.out.find("lines:       3 (skipped, not aligned: 0)"), std::string::npos)
      << eval.out;
}

}  // namespace
}  // namespace lumeth::testing
