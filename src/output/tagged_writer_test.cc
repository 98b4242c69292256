/*
 * Checks the text that write_tagged_rows makes from the tagger's rows in the four output formats.
 * The write helper collects it in a fresh string, and the table tests pass their rows through
 * expect_cases, which compares the result with the exact text wanted. One shared example runs
 * through the four formats first, then each format gets its own table of unusual rows. Other tests
 * cover format names, appending and rows given as views.
 */
#include "output/tagged_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/string_list.h"

namespace lumeth {
namespace {

// Starts from an empty string because write_tagged_rows appends to its output. The format goes in
// by name, so unknown names can be tried too.
std::string write(const StringList& rows, std::string_view format,
                  double threshold = kDefaultThreshold) {
  std::string out;
  write_tagged_rows(rows, format, threshold, &out);
  return out;
}

// The worked example: x B/0.9, y I/0.8, z B/0.7 between the summary line
// and the empty row.
const StringList kExample = {
    "# 0.5",
    "x\tc1\tc2\tc3\tB/0.9\tB/0.9\tI/0.1",
    "y\tc1\tc2\tc3\tI/0.8\tB/0.2\tI/0.8",
    "z\tc1\tc2\tc3\tB/0.7\tB/0.7\tI/0.3",
    "",
};

TEST(WriteTaggedRowsTest, WorkedExampleInEveryFormat) {
  struct Case {
    const char* format;
    std::string want;
  };
  // At threshold 0.75 only z, with 0.7, gets an error mark. In the word format xy carries 0.9 *
  // 0.8 * 0.7 = 0.504: the B row of z is multiplied in before it closes the word, and z then
  // starts again from its own 0.7.
  const Case kCases[] = {
      {"char", "# 0.5\nx\tB/0.9\ny\tI/0.8\nz\tB/0.7\n\n"},
      {"word", "# 0.5\nxy\t0.504\nz\t0.7\n"},
      {"error", "xy<error likelihood=0.7/>z\n"},
      {"verbose",
       "# 0.5\n"
       "x\tc1\tc2\tc3\tB/0.9\tB/0.9\tI/0.1\n"
       "y\tc1\tc2\tc3\tI/0.8\tB/0.2\tI/0.8\n"
       "z\tc1\tc2\tc3\tB/0.7\tB/0.7\tI/0.3\n"
       "\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(write(kExample, c.format, 0.75), c.want);
  }
}

TEST(WriteTaggedRowsTest, UnknownFormatsAndEmptyRowsPrintNothing) {
  // Names must match in full and in case, so a prefix such as verbos or a trailing space selects
  // no format, and then not even the summary line is printed.
  for (const char* format :
       {"", "CHAR", "Word", "wordlist", "char ", "verbos", "errors"}) {
    SCOPED_TRACE(format);
    EXPECT_EQ(write(kExample, format), "");
  }
  for (const char* format : {"char", "word", "error", "verbose"}) {
    SCOPED_TRACE(format);
    EXPECT_EQ(write({}, format), "");
  }
}

TEST(WriteTaggedRowsTest, FormatNamesResolveExactly) {
  EXPECT_EQ(output_format_from_name("char"), OutputFormat::kChar);
  EXPECT_EQ(output_format_from_name("word"), OutputFormat::kWord);
  EXPECT_EQ(output_format_from_name("error"), OutputFormat::kError);
  EXPECT_EQ(output_format_from_name("verbose"), OutputFormat::kVerbose);
  EXPECT_EQ(output_format_from_name("Verbose"), OutputFormat::kNone);
  // The explicit length 5 takes the NUL into the view; built from the pointer alone, the view
  // would end before it and match kChar.
  EXPECT_EQ(output_format_from_name(std::string_view("char\0", 5)),
            OutputFormat::kNone);
}

TEST(WriteTaggedRowsTest, AppendsToWhatIsThere) {
  std::string out = "before\n";
  write_tagged_rows(kExample, OutputFormat::kWord, 0.6, &out);
  EXPECT_EQ(out, "before\n# 0.5\nxy\t0.504\nz\t0.7\n");
}

TEST(WriteTaggedRowsTest, ViewRowsGiveTheSameText) {
  // The views point into the strings of kExample, which outlives them.
  std::vector<std::string_view> views(kExample.begin(), kExample.end());
  for (OutputFormat format : {OutputFormat::kChar, OutputFormat::kWord,
                              OutputFormat::kError, OutputFormat::kVerbose}) {
    std::string from_strings;
    std::string from_views;
    write_tagged_rows(kExample, format, 0.75, &from_strings);
    write_tagged_rows(views, format, 0.75, &from_views);
    EXPECT_EQ(from_views, from_strings);
  }
}

struct Case {
  const char* name;
  StringList rows;
  std::string want;
};

void expect_cases(std::string_view format, double threshold,
                  const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(write(c.rows, format, threshold), c.want);
  }
}

TEST(WriteTaggedRowsTest, CharFormat) {
  // The label field is the fifth column, counted after runs of tabs are merged. A row with two to
  // four columns still prints the tab, with nothing after it, while a row of one column prints no
  // tab.
  expect_cases(
      "char", 0.6,
      {
          {"label field copied with all its digits",
           {"# 1", "a\tA\tA\tA\tB/0.900000\tB/0.900000\tI/0.100000", ""},
           "# 1\na\tB/0.900000\n\n"},
          {"only summary and empty row", {"# 1", ""}, "# 1\n\n"},
          {"runs of tabs count as one, a leading tab is skipped",
           {"\ta\t\tA\tA\tA\t\tI/0.5", ""},
           "a\tI/0.5\n\n"},
          {"short rows read an empty label field",
           {"a\tA", "b\tB\tB\tB", ""},
           "a\t\nb\t\n\n"},
          {"a row ending in a tab has an empty last column",
           {"a\tA\tA\tA\t", ""},
           "a\t\n\n"},
          {"a row of tabs only is one empty column",
           {"\t\t", ""},
           "\n\n"},
          {"one column, with no tab after it, prints no label field",
           {"a", "b\t", ""},
           "a\nb\t\n\n"},
          {"columns after the label field are left",
           {"a\tA\tA\tA\tB/1\tI/0\t\t", ""},
           "a\tB/1\n\n"},
      });
}

TEST(WriteTaggedRowsTest, WordFormat) {
  // The running product starts at 1, and the first B row replaces it with its own probability:
  // I/0.5, I/0.5, B/0.25, I/0.5 goes 0.5, 0.25, 0.25, 0.125. A later B row is multiplied in before
  // the word closes, so B/0.5 then B/0.4 gives the first word 0.2. In the small products case ab
  // gets 0.001 * 0.01 * 0.5, printed with three exponent digits.
  expect_cases(
      "word", 0.6,
      {
          {"no tagged rows: summary then a tab and 1",
           {"# 1", ""},
           "# 1\n\t1\n"},
          {"leading I rows join the first word; their probabilities drop",
           {"# 1", "a\t.\t.\t.\tI/0.5", "b\t.\t.\t.\tI/0.5",
            "c\t.\t.\t.\tB/0.25", "d\t.\t.\t.\tI/0.5", ""},
           "# 1\nabcd\t0.125\n"},
          {"a label longer than B does not start a word",
           {"# 1", "a\t.\t.\t.\tB/0.5", "b\t.\t.\t.\tBB/0.5",
            "c\t.\t.\t.\tB/0.5", ""},
           "# 1\nab\t0.125\nc\t0.5\n"},
          {"small products take the exponent form",
           {"# 1", "a\t.\t.\t.\tB/0.001", "b\t.\t.\t.\tI/0.01",
            "c\t.\t.\t.\tB/0.5", "d\t.\t.\t.\tB/1.000000", ""},
           "# 1\nab\t5e-006\nc\t0.5\nd\t1\n"},
          {"a word of one row with a following word",
           {"# 1", "a\t.\t.\t.\tB/0.5", "b\t.\t.\t.\tB/0.4", ""},
           "# 1\na\t0.2\nb\t0.4\n"},
          {"a label field without / has no probability",
           {"# 1", "a\t.\t.\t.\tB", "b\t.\t.\t.\tI/0.5", ""},
           "# 1\nab\t0\n"},
          {"rows without a label field never begin a word",
           {"# 1", "a\tA", "b\t.\t.\t.\tB/0.5", "c\tC", ""},
           "# 1\nabc\t0\n"},
          {"p is not reset by the empty row",
           {"# 1", "a\t.\t.\t.\tB/0.5", "", "b\t.\t.\t.\tI/0.5", ""},
           "# 1\na\t0.5\nb\t0.25\n"},
      });
}

TEST(WriteTaggedRowsTest, ErrorFormat) {
  // The mark stands before a row whose probability is strictly below the threshold. It repeats the
  // text of the field, not the parsed number, so 0.4900 keeps its zeros and a missing probability,
  // though it counts as 0, prints as nothing.
  expect_cases(
      "error", 0.5,
      {
          {"equal to the threshold: no mark; below: the text as written",
           {"# 1", "a\t.\t.\t.\tB/0.5", "b\t.\t.\t.\tI/0.4900",
            "c\t.\t.\t.\tI/0.50001", ""},
           "a<error likelihood=0.4900/>bc\n"},
          {"the label plays no part",
           {"# 1", "a\t.\t.\t.\tX/0.1", ""},
           "<error likelihood=0.1/>a\n"},
          {"the summary line leaves no trace", {"# 0.1", ""}, "\n"},
          {"a missing probability reads as 0",
           {"a\t.\t.\t.\tB", "b\tB", ""},
           "<error likelihood=/>a<error likelihood=/>b\n"},
      });
}

TEST(WriteTaggedRowsTest, VerbosePrintsRowsUnsplit) {
  // Columns are not split here, so the leading tab and the doubled tab survive, unlike in the char
  // format.
  expect_cases("verbose", 0.6,
               {
                   {"rows and the empty row as they are",
                    {"# 0.1", "\ta\t\tb", "plain", ""},
                    "# 0.1\n\ta\t\tb\nplain\n\n"},
               });
}

TEST(WriteTaggedRowsTest, BytesAboveAsciiPassUnchanged) {
  const StringList rows = {
      "# 1",
      "\x82\xa0\tHIRAGANA\t.\t.\tB/0.3",  // あ
      "\x82\xa2\tHIRAGANA\t.\t.\tI/0.9",  // い
      "",
  };
  EXPECT_EQ(write(rows, "char"), "# 1\n\x82\xa0\tB/0.3\n\x82\xa2\tI/0.9\n\n");
  EXPECT_EQ(write(rows, "word"), "# 1\n\x82\xa0\x82\xa2\t0.27\n");
  // Relies on the default threshold lying above 0.3 and not above 0.9.
  EXPECT_EQ(write(rows, "error"), "<error likelihood=0.3/>\x82\xa0\x82\xa2\n");
}

}  // namespace
}  // namespace lumeth
