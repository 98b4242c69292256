/*
 * Feeds each stored case through the writer line by line and compares the joined output with the
 * stored text. The threshold falls back to 0.6 when a case gives none.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/number.h"
#include "output/tagged_writer.h"
#include "tests/golden/golden_case.h"

namespace lumeth {
namespace {

// Every golden case that is not a word list report, through the writer.
TEST(WriterGoldenTest, EveryFormatMatchesByteForByte) {
  auto cases = golden::load_cases("wordlist", false);
  ASSERT_FALSE(cases.empty());
  for (const golden::GoldenCase& c : cases) {
    SCOPED_TRACE(c.name);
    OutputFormat format = output_format_from_name(c.option("format", ""));
    double threshold = parse_double(c.option("threshold", "0.6"));
    std::string got;
    for (const StringList& rows : golden::input_lines(c.input)) {
      write_tagged_rows(rows, format, threshold, &got);
    }
    // In regenerating mode the new output is stored as the expectation and nothing is compared, so
    // such a run cannot reveal a changed format.
    if (golden::regenerating()) {
      golden::write_expected(c, got);
    } else {
      EXPECT_TRUE(got == c.expected)
          << "output differs from " << c.name << "/expected at byte "
          << golden::first_difference(got, c.expected);
    }
  }
}

}  // namespace
}  // namespace lumeth
