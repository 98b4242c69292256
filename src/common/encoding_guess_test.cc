/*
 * Runs the guesser on one sample file per encoding, on texts that should give no answer, on a
 * start cut inside a character and on a small set of model strings. The messages are compared word
 * for word, so a change of wording in the hint functions has to be made here too.
 */
#include "common/encoding_guess.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace lumeth {
namespace {

// Reads the bytes unchanged in binary mode. A file that cannot be opened gives an empty string,
// which would read in every encoding, hence the check for empty text in the first test.
std::string sample(const char* encoding) {
  std::ifstream file(std::string(LUMETH_SOURCE_DIR) + "/samples/sample." +
                         encoding + ".txt",
                     std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// Every sample read as every encoding: only a wrong choice names another.
TEST(EncodingGuess, SamplesReadOnlyInTheirOwnEncoding) {
  const struct {
    const char* file;
    Encoding own;
  } kSamples[] = {{"sjis", Encoding::kSjis},
                  {"euc", Encoding::kEuc},
                  {"utf8", Encoding::kUtf8}};
  for (const auto& s : kSamples) {
    const std::string text = sample(s.file);
    ASSERT_FALSE(text.empty()) << s.file;
    for (Encoding chosen :
         {Encoding::kSjis, Encoding::kEuc, Encoding::kUtf8, Encoding::kNone}) {
      SCOPED_TRACE(std::string(s.file) + " as " + encoding_name(chosen));
      // kNone as the choice never equals the sample's own encoding, so there the own encoding must
      // be found by the search alone.
      EXPECT_EQ(better_encoding(text, chosen, false),
                chosen == s.own ? Encoding::kNone : s.own);
      // The first line alone is enough.
      const std::string first = text.substr(0, text.find('\n'));
      EXPECT_EQ(better_encoding(first, chosen, false),
                chosen == s.own ? Encoding::kNone : s.own);
    }
  }
}

TEST(EncodingGuess, TextsThatTellNothing) {
  // All 256 byte values in order: 0x80 comes right after 0x7F, where it can start no UTF-8
  // sequence.
  const std::string binary = [] {
    std::string bytes;
    for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
    return bytes;
  }();
  for (Encoding chosen : {Encoding::kSjis, Encoding::kEuc, Encoding::kUtf8}) {
    SCOPED_TRACE(encoding_name(chosen));
    EXPECT_EQ(better_encoding("plain ASCII, 1 2 3\n", chosen, false), Encoding::kNone);
    EXPECT_EQ(better_encoding("", chosen, false), Encoding::kNone);
    EXPECT_EQ(better_encoding(binary, chosen, false), Encoding::kNone);
  }
  // Shift-JIS with one broken byte reads in no encoding.
  EXPECT_EQ(better_encoding(sample("sjis") + "\x80", Encoding::kUtf8, false),
            Encoding::kNone);
}

// A start cut inside a character is not held against the text, but only
// when it was cut.
TEST(EncodingGuess, CutStart) {
  // The full stop takes three bytes and the cut keeps two, so the text reads as UTF-8 again once
  // two bytes are dropped from the end.
  const std::string utf8 = sample("utf8");
  // Inside the last 。 of the text.
  const std::string cut = utf8.substr(0, utf8.rfind("\xe3\x80\x82") + 2);
  EXPECT_EQ(better_encoding(cut, Encoding::kUtf8, true), Encoding::kNone);
  EXPECT_EQ(better_encoding(cut, Encoding::kSjis, true), Encoding::kUtf8);

  TextStart start;
  std::string line(TextStart::kBytes, 'a');
  // Only one byte is left to replace at this position, so the line grows to kBytes + 2 and the
  // limit falls after the first byte of the three-byte character.
  line.replace(TextStart::kBytes - 1, 3, "\xe3\x81\xaf");
  EXPECT_FALSE(start.add_line(line));
  EXPECT_TRUE(start.cut());
  EXPECT_EQ(start.text().size(), TextStart::kBytes);
  // A full start refuses further lines.
  EXPECT_FALSE(start.add_line("more"));
  EXPECT_EQ(input_encoding_hint("lumeth", start, "utf8"), "");
}

TEST(EncodingGuess, ModelStrings) {
  // Strings cut anywhere are mostly not well-formed in any encoding; whole
  // characters are.
  std::vector<std::string> utf8_model;
  // Ten strings, enough to pass the minimum of eight and to allow one broken string. The plain
  // ASCII "B" is well-formed in each encoding and favours none.
  for (const char* word : {"U00:吾", "U00:輩", "U01:猫/である", "U02:名前", "B",
                           "U03:ツール", "U00:語", "U00:辞", "U04:書", "U00:新"}) {
    utf8_model.push_back(word);
  }
  EXPECT_EQ(better_model_encoding(utf8_model, Encoding::kUtf8), Encoding::kNone);
  EXPECT_EQ(better_model_encoding(utf8_model, Encoding::kSjis), Encoding::kUtf8);
  EXPECT_EQ(model_encoding_hint("lumeth", "m.model", utf8_model, "euc"),
            "lumeth: the model m.model looks made for UTF-8 text (-i utf8), "
            "not for EUC-JP (-i euc)\n");
  EXPECT_EQ(model_encoding_hint("lumeth", "m.model", utf8_model, "utf8"), "");
  // -i naming nothing is the input hint's to tell.
  EXPECT_EQ(model_encoding_hint("lumeth", "m.model", utf8_model, "UTF-8"), "");
  // Too few strings tell nothing.
  utf8_model.resize(3);
  EXPECT_EQ(better_model_encoding(utf8_model, Encoding::kSjis), Encoding::kNone);
}

TEST(EncodingGuess, Messages) {
  TextStart start;
  std::istringstream lines(sample("utf8"));
  std::string line;
  // Stops at the end of the sample or when the start is full, whichever comes first; add_line does
  // the work in the condition.
  while (std::getline(lines, line) && start.add_line(line)) {
  }
  EXPECT_FALSE(start.cut());
  EXPECT_EQ(input_encoding_hint("lumeth", start, "sjis"),
            "lumeth: the input reads as UTF-8, not as Shift-JIS: try -i utf8\n");
  // Keywords are compared exactly, so "UTF-8" is not "utf8" and leads to the other wording,
  // although the text is UTF-8.
  EXPECT_EQ(input_encoding_hint("lumeth", start, "UTF-8"),
            "lumeth: the input reads as UTF-8, and -i UTF-8 names no encoding: "
            "try -i utf8\n");
  EXPECT_EQ(input_encoding_hint("lumeth", start, "utf8"), "");
  EXPECT_EQ(misread_message("the text", "euc", Encoding::kSjis),
            "the text reads as Shift-JIS, not as EUC-JP: try -i sjis");
}

}  // namespace
}  // namespace lumeth
