/*
 * Checks the alignment of gold word starts with feature rows, first on rows made by hand and then
 * on rows from the real analyser. The hand-made cases fix the result, the flags and the message
 * for good and bad lines. The fixture tests build a station for Shift_JIS text and feed it lines,
 * so they also depend on the analyser's setup and the shared test files.
 */
#include "modeling/gold_labels.h"

#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "station/line_station.h"
#include "modeling/test_support.h"

namespace lumeth {
namespace {

using testing_support::TempDirTest;

// Feature rows whose only meaningful column is the character.
std::string rows_of(const std::vector<std::string>& characters) {
  // The alignment reads the first column alone, so the other three are fillers. The empty line at
  // the end closes the sentence, as in real rows.
  std::string rows;
  for (const std::string& c : characters) rows += c + "\tX\tm-S\tp-S\n";
  return rows + "\n";
}

TEST(AlignWordStartsTest, Cases) {
  struct Case {
    const char* name;
    std::vector<std::string> characters;  // of the rows
    std::string plain;
    std::string segmented;
    bool aligned;
    std::vector<bool> starts;
  };
  // Where a literal is split, as in "\xb1" "a", the split keeps the hex escape from taking the
  // letter in as another digit.
  const Case kCases[] = {
      {"two-byte words", {"\x82\xb1", "\x82\xea", "\x82\xcd"},  // こ れ は
       "\x82\xb1\x82\xea\x82\xcd", "\x82\xb1\x82\xea \x82\xcd", true, {true, false, true}},
      {"spaces of the plain text are no characters", {"a", "b", "c", "d"},
       "ab c\td", "ab cd", true, {true, false, true, false}},
      {"runs of spaces in the segmentation separate once", {"a", "b", "c"},
       "abc", " a  bc ", true, {true, true, false}},
      {"a plain text that differs", {"a", "b"}, "ab", "a c", false, {}},
      {"rows that differ from the text", {"a", "x"}, "ab", "a b", false, {}},
      {"a word beginning inside a character", {"\x82\xb1", "a"},  // こ a
       "\x82\xb1" "a", "\x82 \xb1" "a", false, {}},
      {"an empty line", {}, "", "", true, {}},
  };
  for (const Case& c : kCases) {
    // Names the case in a failure message, since all cases share the same expectations.
    SCOPED_TRACE(c.name);
    std::vector<bool> starts;
    std::string why;
    EXPECT_EQ(align_word_starts(rows_of(c.characters), c.plain, c.segmented, &starts, &why),
              c.aligned);
    // A failed alignment must leave no flags behind, and a reason must be given exactly when it
    // fails.
    EXPECT_EQ(starts, c.starts);
    EXPECT_EQ(why.empty(), c.aligned) << why;
  }
}

TEST(AppendLabelledRowsTest, AddsTheLabelColumnAndKeepsSentenceEnds) {
  // Text already in the output must survive, as the function appends.
  std::string out = "kept\n";
  // The third flag belongs to the row after the empty line, which shows that empty lines use up no
  // flag.
  append_labelled_rows("a\tb\nc\td\n\ne\tf\n\n", {true, false, true}, &out);
  EXPECT_EQ(out, "kept\na\tb\tB\nc\td\tI\n\ne\tf\tB\n\n");
}

class AnalysedLabelsTest : public TempDirTest {};

// The real analyser, as lumeth runs it: the text keeps its own spaces, the
// rows leave them out, and the labels follow the segmentation, not the
// analyser's morphemes.
TEST_F(AnalysedLabelsTest, LabelsRealRowsOfALineWithSpaces) {
  std::string error;
  std::unique_ptr<LineStation> maker = testing_support::rows_station(Encoding::kSjis, &error);
  // An ASSERT, because the lines below use the pointer.
  ASSERT_NE(maker, nullptr) << error;
  // "man ls は" + ペンです, segmented as UniDic would: man / ls / は / ペン / です
  const std::string plain = "man ls \x82\xcd\x83\x79\x83\x93\x82\xc5\x82\xb7";
  const std::string segmented = "man ls \x82\xcd \x83\x79\x83\x93 \x82\xc5\x82\xb7";
  std::string rows;
  maker->append_rows(plain, &rows);
  std::vector<bool> starts;
  std::string why;
  ASSERT_TRUE(align_word_starts(rows, plain, segmented, &starts, &why)) << why;
  // Ten characters in five words: m-a-n, l-s, one kana, two kana, two kana. Words therefore start
  // at rows 0, 3, 5, 6 and 8, and the two spaces of the plain text have no row.
  EXPECT_EQ(starts, (std::vector<bool>{true, false, false, true, false, true, true, false,
                                       true, false}));
  std::string labelled;
  append_labelled_rows(rows, starts, &labelled);
  ASSERT_FALSE(labelled.empty());
  const std::string first = labelled.substr(0, labelled.find('\n'));
  // rfind with position 0 matches at the very start or not at all, so this tests a prefix.
  EXPECT_EQ(first.rfind("m\tALPHA\tman-B\t", 0), 0u) << first;
  // The last feature column ends in "-B", and the gold label follows it as a column of its own.
  EXPECT_EQ(first.substr(first.size() - 4), "-B\tB") << first;
}

TEST_F(AnalysedLabelsTest, RowsAreThoseOfTheLumethPipeline) {
  // The reference rows of the first dev lines were made independently.
  std::string error;
  std::unique_ptr<LineStation> maker = testing_support::rows_station(Encoding::kSjis, &error);
  ASSERT_NE(maker, nullptr) << error;
  const auto lines = testing_support::head_lines(
      testing_support::shared_path("e2e/dev.sjis.txt"), 20);
  std::string rows;
  // The rows of all lines gather in one string, since append_rows adds to what is there.
  for (const std::string& line : lines) maker->append_rows(line, &rows);
  const std::string reference =
      testing_support::read_text(testing_support::shared_path("e2e/dev.sjis.rows"));
  // The reference may go on past these lines, so its length is checked first and then just its
  // beginning is compared.
  ASSERT_GE(reference.size(), rows.size());
  EXPECT_EQ(reference.substr(0, rows.size()), rows);
}

}  // namespace
}  // namespace lumeth
