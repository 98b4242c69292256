/*
 * Checks that collecting tagged text on several threads gives exactly what one thread gives. One
 * helper cuts a shared file into input lines, another runs them through a collector and gathers
 * the reports and sums. The first test compares these between thread counts; the second takes a
 * collector that is used again after finish() and then destroyed, and compares its word list with
 * one filled directly.
 */
#include "wordlist/parallel_collector.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "wordlist/word_list.h"

namespace lumeth {
namespace {

// The first `count` input lines of the end-to-end text as the tagger gave
// them (its verbose output; the word list reads the label column only),
// each line's rows as the driver hands them over.
std::vector<StringList> tagged_lines(size_t count) {
  std::ifstream file(std::string(LUMETH_SHARED_DIR) + "/e2e/dev.sjis.v2.out",
                     std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  const std::string all = text.str();
  std::vector<StringList> lines;
  size_t pos = 0;
  while (pos < all.size()) {
    size_t end = all.find('\n', pos);
    // Without a final newline the last row runs to the end of the text, and pos then passes it and
    // ends the loop.
    if (end == std::string::npos) end = all.size();
    const std::string row = all.substr(pos, end - pos);
    pos = end + 1;
    if (row.rfind("# ", 0) == 0) {
      // The count is checked when the next header comes, not when the last wanted one does, so
      // that the last line keeps all its rows.
      if (lines.size() == count) break;
      lines.emplace_back();
    }
    if (!lines.empty()) lines.back().push_back(row);
  }
  return lines;
}

struct Collected {
  std::vector<std::string> reports;  // one per ranking
  std::vector<std::pair<std::string, WordList::WordStats>> sums;
};

// Collects `lines` on `threads` threads; the reports of every ranking and
// every word's sums.
Collected collect(const std::vector<StringList>& lines, int max_length, size_t threads) {
  WordList words("likelihood", 0.0, 0.0, 0.0, max_length, false);
  ParallelCollector collector(&words, threads);
  for (const StringList& rows : lines) collector.add_rows(rows);
  collector.finish();
  Collected out;
  for (const char* sort : {"likelihood", "prob", "freq"}) {
    WordList::ReportOptions options;
    options.sort_key = sort;
    options.min_freq = 0;
    options.min_prob = 0;
    options.min_likelihood = 0;
    std::string report;
    words.report_rows(options, nullptr, [&](const WordList::ReportRow& row) {
      report.append(row.word);
      report.push_back('\n');
      // The view is valid only during this call, so the word is copied. The three rankings append
      // to the same list, so a word can appear up to three times.
      out.sums.emplace_back(std::string(row.word),
                            WordList::WordStats{row.freq, row.likelihood});
      return true;
    });
    out.reports.push_back(report);
  }
  return out;
}

TEST(ParallelCollectorTest, EveryThreadCountGivesTheSameSumsAndReports) {
  const std::vector<StringList> lines = tagged_lines(300);
  ASSERT_EQ(lines.size(), 300u);
  // -M 9 makes keys of more than 15 bytes, which the table keeps apart.
  for (int max_length : {5, 9}) {
    SCOPED_TRACE(max_length);
    const Collected one = collect(lines, max_length, 1);
    // Guards against comparing empty or tiny results; the figure counts entries over all three
    // rankings.
    ASSERT_GT(one.sums.size(), 10000u);
    for (size_t threads : {2, 3, 4}) {
      SCOPED_TRACE(threads);
      const Collected many = collect(lines, max_length, threads);
      // Compared with == inside EXPECT_TRUE, so that a mismatch does not print whole reports.
      EXPECT_TRUE(many.reports == one.reports);
      ASSERT_EQ(many.sums.size(), one.sums.size());
      for (size_t i = 0; i < one.sums.size(); ++i) {
        // Bit for bit, not near.
        ASSERT_EQ(many.sums[i].first, one.sums[i].first);
        ASSERT_EQ(many.sums[i].second.freq, one.sums[i].second.freq) << one.sums[i].first;
        ASSERT_EQ(many.sums[i].second.likelihood, one.sums[i].second.likelihood)
            << one.sums[i].first;
      }
    }
  }
}

TEST(ParallelCollectorTest, GoesOnAfterFinishAndCountsWhatIsLeftWhenDestroyed) {
  const std::vector<StringList> lines = tagged_lines(40);
  WordList plain("likelihood", 1.0, 0.5, 1.0, 5, false);
  for (const StringList& rows : lines) plain.add_rows(rows);

  WordList words("likelihood", 1.0, 0.5, 1.0, 5, false);
  {
    ParallelCollector collector(&words, 3);
    for (size_t i = 0; i < 20; ++i) collector.add_rows(lines[i]);
    collector.finish();
    const size_t halfway = words.size();
    EXPECT_GT(halfway, 0u);
    for (size_t i = 20; i < lines.size(); ++i) collector.add_rows(lines[i]);
  }
  ASSERT_EQ(words.size(), plain.size());
  std::string want, got;
  // The comma operator yields true after the append, which asks for the next line.
  plain.write_report(nullptr, [&](std::string_view line) { return want.append(line), true; });
  words.write_report(nullptr, [&](std::string_view line) { return got.append(line), true; });
  EXPECT_FALSE(want.empty());
  EXPECT_TRUE(got == want);
}

}  // namespace
}  // namespace lumeth
