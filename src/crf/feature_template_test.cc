/*
 * Checks how text becomes rows of columns and how templates turn those rows into feature strings.
 * The row tests compare SentenceRows with hand-written splits and with a simple reference splitter
 * run on generated text. The template tests first parse a template text, then expand it at a
 * position of a small sentence and compare whole strings, including the edge strings used outside
 * the sentence. Parsing has to succeed before anything is expanded, which is why those tests stop
 * at a failed parse.
 */
#include "crf/feature_template.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumeth {
namespace {

// Copies each expanded feature into its own string, so that the result outlives the local buffer
// and compares directly with a list of literals. A failed expansion is reported but does not stop
// the caller, which still compares whatever was collected.
std::vector<std::string> expand_all_strings(const FeatureTemplates& templates,
                                            TemplateKind kind,
                                            const SentenceRows& rows,
                                            size_t position) {
  ExpandedFeatures features;
  EXPECT_TRUE(templates.expand_all(kind, rows, position, &features));
  std::vector<std::string> result;
  for (size_t i = 0; i < features.size(); ++i) {
    result.emplace_back(features[i]);
  }
  return result;
}

TEST(SentenceRowsTest, LinesAreCutAtTabsAndSpaces) {
  struct Case {
    const char* name;
    std::string_view line;
    std::vector<std::string_view> want;
  };
  const Case kCases[] = {
      {"tabs", "a\tb\tc", {"a", "b", "c"}},
      {"spaces count as separators", "a b  c", {"a", "b", "c"}},
      {"leading and trailing separators give nothing", " \ta\t ", {"a"}},
      {"carriage return stays in the last token", "a\tb\r", {"a", "b\r"}},
      {"a lone carriage return is a token", "\r", {"\r"}},
      {"multibyte text passes as bytes",
       "\xe3\x81\x82\th",
       {"\xe3\x81\x82", "h"}},
      {"empty line gives an empty row", "", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SentenceRows rows;
    rows.add_line(c.line);
    // Stops here on a wrong row count, because the calls below read row 0.
    ASSERT_EQ(rows.size(), 1u);
    std::vector<std::string_view> got;
    for (size_t i = 0; i < rows.columns(0); ++i)
      got.push_back(rows.token(0, i));
    EXPECT_EQ(got, c.want);
  }
}

// Texts of every length up to a few blocks, with tokens, separator runs
// and line ends at every offset: rows read line by line, as the tagger
// reads a text, must match a byte-by-byte split.
TEST(SentenceRowsTest, NextLineAgreesWithAPlainSplitAtEveryOffset) {
  // Only tab, space and newline separate here; the 0xe3 byte, the NUL and the carriage return must
  // come through as token bytes.
  const char kBytes[] = {'a', 'b', '\t', ' ', '\n', '\xe3', '\0', '\r'};
  // A fixed seed gives the same texts on each run, so a failure can be repeated.
  uint32_t state = 12345;
  for (size_t size = 0; size < 90; ++size) {
    for (int trial = 0; trial < 40; ++trial) {
      std::string text;
      for (size_t k = 0; k < size; ++k) {
        // Unsigned arithmetic wraps modulo 2^32. The pick is taken from bit 16 upwards because the
        // low bits of such a generator repeat after short periods.
        state = state * 1103515245u + 12345u;
        // Mostly token bytes, so that tokens also run across blocks.
        const uint32_t pick = (state >> 16) % 16;
        // Picks 0 to 7 give only 'a' or 'b', and 8 to 15 give each byte of the table once. So 'a'
        // and 'b' come up 5 times in 16 each, and the other six bytes once in 16 each.
        text.push_back(pick < 8 ? kBytes[pick % 2] : kBytes[pick % 8]);
      }
      // Starts with one row because even an empty text counts as one empty line.
      std::vector<std::vector<std::string_view>> want(1);
      size_t start = 0;
      // Runs one step past the end and treats that step as a newline, which closes a token that
      // reaches the end of the text. That step adds no row, while a real final newline does: "a\n"
      // gives the row {"a"} and then an empty one.
      for (size_t k = 0; k <= text.size(); ++k) {
        const bool end = k == text.size();
        const char c = end ? '\n' : text[k];
        if (c == '\t' || c == ' ' || c == '\n') {
          if (k > start) want.back().push_back(std::string_view(text).substr(start, k - start));
          start = k + 1;
          if (c == '\n' && !end) want.emplace_back();
        }
      }
      SentenceRows rows;
      size_t pos = 0;
      // The returned position is that of the newline or the end of the text, and the increment in
      // the condition steps over the newline. For "a\n" the calls return 1 and then 2, which makes
      // two rows, as in the reference split.
      do {
        pos = rows.add_next_line(text, pos);
        ASSERT_TRUE(pos == text.size() || text[pos] == '\n');
      } while (pos++ < text.size());
      ASSERT_EQ(rows.size(), want.size()) << "size " << size;
      // Separators and newlines must not count towards token_bytes().
      size_t bytes = 0;
      for (size_t r = 0; r < rows.size(); ++r) {
        std::vector<std::string_view> got;
        for (size_t c = 0; c < rows.columns(r); ++c) got.push_back(rows.token(r, c));
        ASSERT_EQ(got, want[r]) << "size " << size << ", row " << r;
        for (std::string_view token : got) bytes += token.size();
      }
      EXPECT_EQ(rows.token_bytes(), bytes);
    }
  }
}

TEST(FeatureTemplatesTest, ParsesKindsCommentsAndIgnoredLines) {
  FeatureTemplates templates;
  std::string error;
  ASSERT_TRUE(
      templates.parse("# comment\n"
                      "\n"
                      "U00:%x[-1,0]\n"
                      "B\n"
                      " U01:%x[0,0]\n"  // leading space: not a template
                      "u02:%x[0,0]\n"   // lower case: not a template
                      "U03:%x[0,1]/%x[1,0] \r\n"
                      "B10:%x[0,2]",  // last line without "\n"
                      &error))
      << error;
  EXPECT_EQ(templates.unigram_count(), 2u);
  EXPECT_EQ(templates.bigram_count(), 2u);
  // Numbers count from 1 and include the comment and the blank line, yet those two are not
  // reported as ignored themselves.
  EXPECT_EQ(templates.ignored_lines(), (std::vector<size_t>{5, 6}));
  EXPECT_EQ(templates.max_column(), 2);
  // The trailing space and "\r" stay part of the template.
  EXPECT_EQ(templates.line(TemplateKind::kUnigram, 1),
            "U03:%x[0,1]/%x[1,0] \r");
  // Unigram templates come first and bigram templates after them, whatever their order in the
  // text: "B" stands before "U03" above but after it here.
  EXPECT_EQ(templates.lines(),
            (std::vector<std::string>{"U00:%x[-1,0]", "U03:%x[0,1]/%x[1,0] \r",
                                      "B", "B10:%x[0,2]"}));
}

TEST(FeatureTemplatesTest, RejectsMalformedMacros) {
  // Covers a wrong letter or bracket, missing parts, signs and spaces that are not allowed, and a
  // lone percent sign. Row offsets 9 and -9 are just out of range; the expansion test below uses 8
  // and -8 as valid ones.
  const char* kBad[] = {
      "U00:%y[0,0]",  "U00:%x(0,0)",  "U00:%x[0,0",   "U00:%x[0]",
      "U00:%x[,0]",   "U00:%x[0,]",   "U00:%x[+1,0]", "U00:%x[ 0,0]",
      "U00:%x[9,0]",  "U00:%x[-9,0]", "U00:100%",     "U00:%x[1234567,0]",
      "U00:%x[0,-1]",
  };
  for (const char* line : kBad) {
    SCOPED_TRACE(line);
    FeatureTemplates templates;
    std::string error;
    EXPECT_FALSE(templates.parse(std::string("U:a\n") + line + "\n", &error));
    EXPECT_NE(error.find("line 2"), std::string::npos) << error;
    EXPECT_EQ(templates.unigram_count(), 0u);
  }
  FeatureTemplates templates;
  std::string error;
  // The length is given because the string holds a NUL byte, at which construction from a plain
  // literal would stop.
  EXPECT_FALSE(templates.parse(std::string("U0\0:x\n", 6), &error));
}

TEST(FeatureTemplatesTest, ExpandsWithEdgeStringsBeyondTheSentence) {
  FeatureTemplates templates;
  std::string error;
  ASSERT_TRUE(
      templates.parse("U00:%x[-2,0]\n"
                      "U01:%x[0,0]/%x[0,1]\n"
                      "U02:%x[8,1]|%x[-8,0]\n"
                      "U03:%x[1,0]%x[2,0]\n"
                      "U99:bias\n"
                      "B\n"
                      "B01:%x[-1,1]/%x[0,1]\n",
                      &error))
      << error;
  SentenceRows rows;
  rows.add_line("a\tx");
  rows.add_line("b\ty");
  rows.add_line("c\tz");

  // Edge strings give the distance from the nearest end of the sentence. From position 0, offset 8
  // lands on 8, which is 6 past the last row (2), hence _B+6; offset -8 gives _B-8. The column
  // does not show in them.
  EXPECT_EQ(expand_all_strings(templates, TemplateKind::kUnigram, rows, 0),
            (std::vector<std::string>{"U00:_B-2", "U01:a/x", "U02:_B+6|_B-8",
                                      "U03:bc", "U99:bias"}));
  // From position 2, offset 8 lands on 10, 8 past the last row, and offset -8 lands on -6.
  EXPECT_EQ(expand_all_strings(templates, TemplateKind::kUnigram, rows, 2),
            (std::vector<std::string>{"U00:a", "U01:c/z", "U02:_B+8|_B-6",
                                      "U03:_B+1_B+2", "U99:bias"}));
  // No transition into the first position.
  EXPECT_TRUE(
      expand_all_strings(templates, TemplateKind::kBigram, rows, 0).empty());
  EXPECT_EQ(expand_all_strings(templates, TemplateKind::kBigram, rows, 1),
            (std::vector<std::string>{"B", "B01:x/y"}));

  // The single-string forms agree with expand_all.
  std::string out = "keep:";
  // expand() appends, so the text already in the string has to survive.
  ASSERT_TRUE(templates.expand(TemplateKind::kUnigram, 1, rows, 1, &out));
  EXPECT_EQ(out, "keep:U01:b/y");
  std::string scratch;
  std::string_view view;
  ASSERT_TRUE(templates.expand_view(TemplateKind::kUnigram, 3, rows, 1,
                                    &scratch, &view));
  EXPECT_EQ(view, "U03:c_B+1");
  ASSERT_TRUE(templates.expand_view(TemplateKind::kUnigram, 4, rows, 1,
                                    &scratch, &view));
  EXPECT_EQ(view, "U99:bias");
  size_t length = 0;
  std::string buffer = "xyz";
  // Writes from offset 3 onwards and reports only the bytes of the feature itself, so the prefix
  // is added back before comparing. Only that many bytes of the buffer are looked at.
  ASSERT_TRUE(templates.expand_at(TemplateKind::kUnigram, 0, rows, 1, 3,
                                  &buffer, &length));
  EXPECT_EQ(buffer.substr(0, 3 + length), "xyzU00:_B-1");
}

TEST(FeatureTemplatesTest, MissingColumnsAndPositionsFail) {
  FeatureTemplates templates;
  std::string error;
  ASSERT_TRUE(templates.parse("U00:%x[0,0]\nU01:%x[-1,1]\n", &error));
  SentenceRows rows;
  rows.add_line("a\tx");
  rows.add_line("b");  // one column only
  ExpandedFeatures features;
  // Column 1 of the row above is not needed at position 0: that row lies before the sentence and
  // gives an edge string.
  EXPECT_TRUE(templates.expand_all(TemplateKind::kUnigram, rows, 0, &features));
  // At position 1 the row above has column 1, so that is fine too.
  EXPECT_TRUE(templates.expand_all(TemplateKind::kUnigram, rows, 1, &features));
  rows.clear();
  rows.add_line("a");
  rows.add_line("b\ty");
  // Position 1 now asks for column 1 of the row "a", which has only column 0, so the whole
  // expansion fails even though U00 alone would succeed.
  EXPECT_FALSE(
      templates.expand_all(TemplateKind::kUnigram, rows, 1, &features));
  std::string out;
  // Offsets may point outside the sentence, but the position itself may not: with two rows, 2 is
  // already one too far.
  EXPECT_FALSE(templates.expand(TemplateKind::kUnigram, 0, rows, 2, &out));
  std::string scratch;
  std::string_view view;
  EXPECT_FALSE(templates.expand_view(TemplateKind::kUnigram, 0, rows, 5,
                                     &scratch, &view));
}

}  // namespace
}  // namespace lumeth
