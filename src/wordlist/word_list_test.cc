#include "wordlist/word_list.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "wordlist/dictionary_builder.h"
#include "wordlist/dictionary_trie.h"
#include "wordlist/test_candidates.h"

namespace lumeth {
namespace {

// A tagged row with column 0 `text` and label field `label`.
std::string row(std::string_view text, std::string_view label) {
  return std::string(text) + "\tC\t" + std::string(text) + "-S\tP-S\t" +
         std::string(label) + "\tB/0\tI/0";
}

// The rows of one input line as the driver hands them over.
StringList line(
    std::vector<std::pair<std::string_view, std::string_view>> rows) {
  StringList out = {"# 0.5"};
  for (const auto& r : rows) out.push_back(row(r.first, r.second));
  out.push_back("");
  return out;
}

std::string report(const WordList& list,
                   const DictionaryTrie* dictionary = nullptr) {
  std::string out;
  EXPECT_TRUE(list.write_report(dictionary, [&](std::string_view text) {
    out.append(text);
    return true;
  }));
  return out;
}

double likelihood(const WordList& list, std::string_view word) {
  auto stats = list.find(word);
  return stats ? stats->likelihood : -1.0;
}

double freq(const WordList& list, std::string_view word) {
  auto stats = list.find(word);
  return stats ? stats->freq : -1.0;
}

const StringList kExample =
    line({{"x", "B/0.9"}, {"y", "I/0.8"}, {"z", "B/0.7"}});

TEST(WordListTest, WorkedExample) {
  WordList list("likelihood", 1.0, 0.5, 1.0, 2, false);
  list.add_rows(kExample);
  ASSERT_EQ(list.size(), 5u);
  // Bit for bit the products of the factors in their order.
  EXPECT_EQ(likelihood(list, "x"), (1 - 0.8) * 0.9);
  EXPECT_EQ(likelihood(list, "xy"), 0.7 * (0.9 * 0.8));
  EXPECT_EQ(likelihood(list, "y"), 0.7 * (1 - 0.8));
  EXPECT_EQ(likelihood(list, "yz"), 1.0 * ((1 - 0.8) * (1 - 0.7)));
  EXPECT_EQ(likelihood(list, "z"), 0.7);
  EXPECT_NEAR(likelihood(list, "x"), 0.18, 1e-15);
  EXPECT_NEAR(likelihood(list, "xy"), 0.504, 1e-15);
  EXPECT_NEAR(likelihood(list, "y"), 0.14, 1e-15);
  EXPECT_NEAR(likelihood(list, "yz"), 0.06, 1e-15);
  for (const char* word : {"x", "xy", "y", "yz", "z"})
    EXPECT_EQ(freq(list, word), 1.0);
  EXPECT_FALSE(list.find("xyz"));

  list.add_rows(kExample);
  EXPECT_EQ(freq(list, "xy"), 2.0);
  EXPECT_EQ(likelihood(list, "xy"), 2 * (0.7 * (0.9 * 0.8)));
  EXPECT_EQ(report(list), "z\t0.7\t2\t1.4\nxy\t0.504\t2\t1.008\n");
}

TEST(WordListTest, CandidatesPerMaxLength) {
  struct Case {
    int max_length;
    std::vector<std::pair<std::string, double>> want;  // word, likelihood
  };
  const Case kCases[] = {
      {0, {}},
      {-3, {}},
      // Single characters: P(B here) times P(B at the next row), or 1.
      {1, {{"x", 0.9 * (1 - 0.8)}, {"y", (1 - 0.8) * 0.7}, {"z", 0.7}}},
      // Three rows give 3 + 2 + 1 occurrences and no more.
      {5,
       {{"x", 0.2 * 0.9},
        {"xy", 0.7 * (0.9 * 0.8)},
        {"xyz", 1.0 * (0.9 * 0.8 * (1 - 0.7))},
        {"y", 0.7 * 0.2},
        {"yz", 0.2 * (1 - 0.7)},
        {"z", 0.7}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.max_length);
    WordList list("likelihood", 1.0, 0.5, 1.0, c.max_length, false);
    list.add_rows(kExample);
    EXPECT_EQ(list.size(), c.want.size());
    for (const auto& [word, want] : c.want) {
      SCOPED_TRACE(word);
      EXPECT_EQ(freq(list, word), 1.0);
      EXPECT_NEAR(likelihood(list, word), want, 1e-15);
    }
    EXPECT_EQ(report(list), "");
  }
}

TEST(WordListTest, FactorsOfLabelsInsideAndAtTheStart) {
  WordList list("likelihood", 1.0, 0.5, 1.0, 3, false);
  // An I row that starts a candidate gives 1 - x; a B row inside one 1 - x.
  list.add_rows(
      line({{"a", "I/0.75"}, {"b", "B/0.25"}, {"c", "X/0.5"}, {"d", "I/0.5"}}));
  EXPECT_EQ(likelihood(list, "a"), 0.25 * (1 - 0.75));
  EXPECT_EQ(likelihood(list, "ab"), 1.0 * ((1 - 0.75) * (1 - 0.25)));
  // Other labels give no factor inside a word, and close a word with 1.
  EXPECT_EQ(likelihood(list, "abc"), (1 - 0.5) * ((1 - 0.75) * (1 - 0.25)));
  EXPECT_EQ(likelihood(list, "c"), 1 - 0.5);
  EXPECT_EQ(likelihood(list, "cd"), 1.0 * 0.5);
  EXPECT_EQ(likelihood(list, "b"), 1.0 * 0.25);
}

TEST(WordListTest, RowsThatAddNothingOrEndSentences) {
  WordList list("likelihood", 1.0, 0.5, 1.0, 5, false);
  list.add_rows(StringList{"# 0.5", ""});  // a line without tagged rows
  list.add_rows(StringList{});
  EXPECT_EQ(list.size(), 0u);

  // A word twice in one sentence counts twice.
  list.add_rows(line({{"a", "B/1"}, {"a", "B/1"}}));
  EXPECT_EQ(freq(list, "a"), 2.0);
  EXPECT_EQ(likelihood(list, "a"), 2.0);
  EXPECT_EQ(freq(list, "aa"), 1.0);

  // Candidates never reach across lines, and rows without the final empty
  // row still form their own sentence within the call.
  list.add_rows(StringList{"# 1", row("p", "B/1")});
  list.add_rows(StringList{"# 1", row("q", "B/1"), "", row("r", "B/1")});
  EXPECT_FALSE(list.find("pq"));
  EXPECT_FALSE(list.find("qr"));
  EXPECT_EQ(likelihood(list, "p"), 1.0);
  EXPECT_EQ(likelihood(list, "r"), 1.0);
}

// A sentence long enough that its candidates are added in several rounds:
// every sum still comes out as adding them one by one in order gives it.
TEST(WordListTest, LongSentenceSumsInOrder) {
  const int kMaxLength = 7;
  const char* kTexts[] = {"a", "b", "c", "\x82\xa0"};
  const char* kLabels[] = {"B/0.9", "I/0.3", "B/0.123457", "I/0.999999", "B/0.5"};
  std::vector<std::pair<std::string_view, std::string_view>> rows;
  using testing_candidates::Row;
  std::vector<Row> want_rows;
  for (int i = 0; i < 3000; ++i) {
    const char* text = kTexts[(i * 7 + i / 5) % 4];
    const char* label = kLabels[(i * 3 + i / 11) % 5];
    rows.emplace_back(text, label);
    const double x = std::strtod(label + 2, nullptr);
    want_rows.push_back(label[0] == 'B' ? Row{text, x, 1 - x} : Row{text, 1 - x, x});
  }
  WordList list("likelihood", 0, 0, 0, kMaxLength, false);
  list.add_rows(line(rows));

  std::map<std::string, std::pair<double, double>> want;
  testing_candidates::for_each_candidate(want_rows, kMaxLength,
                                         [&](const std::string& word, double q) {
                                           auto& entry = want[word];
                                           entry.first += 1.0;
                                           entry.second += q;
                                         });
  ASSERT_EQ(list.size(), want.size());
  for (const auto& [word, stats] : want) {
    SCOPED_TRACE(word);
    EXPECT_EQ(freq(list, word), stats.first);
    EXPECT_EQ(likelihood(list, word), stats.second);
  }
}

TEST(WordListTest, MalformedRowsReadNothingThatIsNotThere) {
  WordList list("likelihood", 1.0, 0.5, 1.0, 2, false);
  list.add_rows(StringList{"# 1", "a\tC", "b\tC\tC\tC\tB", "c\tC\tC\tC\tB/",
                           "\t\td\t\tC\tC\tC\tI/0.5\t", ""});
  // No label field and short ones: no label, or label B with probability 0.
  EXPECT_EQ(likelihood(list, "a"), 0.0);  // no factor, closed by b's x = 0
  EXPECT_EQ(likelihood(list, "ab"), 0.0);
  EXPECT_EQ(likelihood(list, "d"), 0.5);  // leading and repeated tabs merge
  EXPECT_EQ(list.size(), 7u);
}

TEST(WordListTest, KeysAreRawBytes) {
  WordList list("freq", -1.0, -1.0, -1.0, 2, false);
  const std::string a = "\x82\xa0";   // あ
  const std::string ka = "\x82\xa9";  // か
  const std::string nul(1, '\0');
  list.add_rows(line({{a, "B/1"}, {ka, "I/1"}}));
  list.add_rows(line({{a, "B/1"}, {nul, "B/1"}}));
  EXPECT_EQ(freq(list, a + ka), 1.0);
  EXPECT_EQ(freq(list, a), 2.0);
  EXPECT_EQ(freq(list, a + nul), 1.0);
  EXPECT_EQ(freq(list, nul), 1.0);
  // Ties come out in the heap's order over the keys in byte order:
  // "\0" < あ < あ"\0" < あか < か.
  EXPECT_EQ(report(list), a + "\t0.5\t2\t1\n" + a + nul + "\t0\t1\t0\n" + ka +
                              "\t0\t1\t0\n" + nul + "\t1\t1\t1\n" + a + ka +
                              "\t1\t1\t1\n");
}

// A word list whose words have the given scores under -s freq: each word is
// seen `score` times in sentences of its own.
std::unique_ptr<WordList> with_freqs(
    std::vector<std::pair<std::string, int>> words) {
  auto list = std::make_unique<WordList>("freq", 0.0, 0.0, 0.0, 1, false);
  for (const auto& [word, count] : words) {
    for (int i = 0; i < count; ++i) list->add_rows(line({{word, "B/0.5"}}));
  }
  return list;
}

std::string report_words(const WordList& list,
                         const DictionaryTrie* dictionary = nullptr) {
  std::string words;
  list.write_report(dictionary, [&](std::string_view text) {
    words += text.substr(0, text.find('\t'));
    return true;
  });
  return words;
}

TEST(WordListReportTest, OrderOfEqualAndUnequalScores) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, int>> words;
    std::string want;
  };
  const Case kCases[] = {
      {"three equal", {{"a", 2}, {"b", 2}, {"c", 2}}, "abc"},
      {"four equal", {{"a", 2}, {"b", 2}, {"c", 2}, {"d", 2}}, "acbd"},
      {"six equal",
       {{"a", 2}, {"b", 2}, {"c", 2}, {"d", 2}, {"e", 2}, {"f", 2}},
       "acfebd"},
      {"scores 2, 3, 1, 3", {{"a", 2}, {"b", 3}, {"c", 1}, {"d", 3}}, "bdac"},
      {"pushes go in key order, not in order of arrival",
       {{"d", 2}, {"c", 2}, {"b", 2}, {"a", 2}},
       "acbd"},
      {"one word", {{"a", 1}}, "a"},
      {"descending",
       {{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}, {"e", 5}},
       "edcba"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(report_words(*with_freqs(c.words)), c.want);
  }
}

TEST(WordListReportTest, BoundsAreStrict) {
  struct Case {
    const char* name;
    double min_freq, min_prob, min_likelihood;
    const char* label;  // of each occurrence
    int count;
    bool printed;
  };
  const Case kCases[] = {
      {"default bounds, seen once", 1.0, 0.5, 1.0, "B/0.9", 1, false},
      {"default bounds, seen twice", 1.0, 0.5, 1.0, "B/0.9", 2, true},
      {"prob exactly at its bound", 1.0, 0.5, 1.0, "B/0.5", 3, false},
      {"prob just above", 1.0, 0.4999, 1.0, "B/0.5", 3, true},
      {"likelihood exactly at its bound", 1.0, 0.4, 1.0, "B/0.5", 2, false},
      {"likelihood just above", 1.0, 0.4, 0.9999, "B/0.5", 2, true},
      {"freq exactly at its bound", 2.0, 0.5, 1.0, "B/0.9", 2, false},
      {"freq just above", 1.9999, 0.5, 1.0, "B/0.9", 2, true},
      {"negative bounds pass a zero", -1.0, -1.0, -1.0, "B/0", 1, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    WordList list("likelihood", c.min_freq, c.min_prob, c.min_likelihood, 1,
                  false);
    for (int i = 0; i < c.count; ++i) list.add_rows(line({{"w", c.label}}));
    EXPECT_EQ(!report(list).empty(), c.printed);
  }
}

TEST(WordListReportTest, SortKeysAndNearMisses) {
  // a: prob 0.9, freq 2, likelihood 1.8; b: 0.6, 4, 2.4; c: 0.95, 3, 2.85.
  auto build = [](std::string_view sort_key) {
    auto list = std::make_unique<WordList>(sort_key, 1.0, 0.5, 1.0, 1, false);
    for (auto [word, label, count] :
         {std::tuple{"a", "B/0.9", 2}, std::tuple{"b", "B/0.6", 4},
          std::tuple{"c", "B/0.95", 3}}) {
      for (int i = 0; i < count; ++i) list->add_rows(line({{word, label}}));
    }
    return list;
  };
  EXPECT_EQ(report_words(*build("prob")), "cab");
  EXPECT_EQ(report_words(*build("likelihood")), "cba");
  EXPECT_EQ(report_words(*build("freq")), "bca");
  EXPECT_EQ(report(*build("freq")),
            "b\t0.6\t4\t2.4\n"
            "c\t0.95\t3\t2.85\n"
            "a\t0.9\t2\t1.8\n");
  for (const char* near_miss :
       {"Prob", "FREQ", "likelihood ", "lik", "probability", ""}) {
    SCOPED_TRACE(near_miss);
    EXPECT_EQ(report(*build(near_miss)), "");
  }
}

TEST(WordListReportTest, NumbersUseTheSharedFormat) {
  WordList list("prob", 1.0, 0.0, 0.0, 1, false);
  for (int i = 0; i < 3; ++i)
    list.add_rows(line({{"t", i == 0 ? "B/1" : "B/0"}}));
  for (int i = 0; i < 2; ++i) list.add_rows(line({{"u", "B/0.00001"}}));
  EXPECT_EQ(report(list), "t\t0.333333\t3\t1\nu\t1e-005\t2\t2e-005\n");
}

TEST(WordListReportTest, NanScoresHideNoWord) {
  // "1e999" reads as infinity, and a's likelihood becomes -inf * 0 = NaN. At
  // the top of the heap it fails every bound, yet b (pushed below it) is
  // printed.
  WordList list("likelihood", -1.0, -1.0, 1.0, 1, false);
  list.add_rows(line({{"a", "I/1e999"}, {"z", "B/0"}}));
  for (int i = 0; i < 3; ++i) list.add_rows(line({{"b", "B/1"}}));
  EXPECT_TRUE(std::isnan(likelihood(list, "a")));
  EXPECT_EQ(report(list), "b\t1\t3\t3\n");
}

TEST(WordListReportTest, SinkFailureStopsTheReport) {
  auto list = with_freqs({{"a", 2}, {"b", 3}, {"c", 4}});
  int calls = 0;
  EXPECT_FALSE(list->write_report(nullptr, [&](std::string_view) {
    ++calls;
    return false;
  }));
  EXPECT_EQ(calls, 1);
  // The report leaves the counts alone and can run again.
  EXPECT_EQ(report_words(*list), "cba");
}

class WordListDictionaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = ::testing::TempDir() + "word_list_test_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name() +
            ".da";
    std::vector<std::string> keys = {"ab", "held", "heldover"};
    std::string units, error;
    ASSERT_TRUE(build_dictionary(keys, &units, &error)) << error;
    std::FILE* file = std::fopen(path_.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fwrite(units.data(), 1, units.size(), file);
    std::fclose(file);
    ASSERT_TRUE(trie_.open(path_));
  }
  void TearDown() override { std::remove(path_.c_str()); }

  std::string path_;
  DictionaryTrie trie_;
};

TEST_F(WordListDictionaryTest, UnknownOnlyLeavesOutHeldWords) {
  WordList list("freq", 0.0, 0.0, 0.0, 1, true);
  for (auto [word, count] :
       {std::pair{"held", 3}, std::pair{"heldo", 2}, std::pair{"a", 1}}) {
    for (int i = 0; i < count; ++i) list.add_rows(line({{word, "B/1"}}));
  }
  // "heldo" is only a prefix of a held key; "a" only a prefix of "ab".
  EXPECT_EQ(report_words(list, &trie_), "heldoa");
  // With -u and no dictionary nothing is printed at all.
  EXPECT_EQ(report(list, nullptr), "");

  WordList all("freq", 0.0, 0.0, 0.0, 1, false);
  for (int i = 0; i < 3; ++i) all.add_rows(line({{"held", "B/1"}}));
  EXPECT_EQ(report_words(all, &trie_), "held");  // without -u it is not asked
}

TEST(WordListMemoryTest, StaysLeanPerCandidate) {
  WordList list("likelihood", 1.0, 0.5, 1.0, 5, false);
  // 20000 distinct two-byte characters in lines of 50.
  for (int start = 0; start < 20000; start += 50) {
    StringList rows = {"# 1"};
    for (int i = start; i < start + 50; ++i) {
      std::string text = {static_cast<char>(0x81 + i / 188),
                          static_cast<char>(0x40 + i % 188)};
      rows.push_back(row(text, i % 3 ? "I/0.6" : "B/0.7"));
    }
    rows.push_back("");
    list.add_rows(rows);
  }
  ASSERT_EQ(list.size(), 20000u * 5 - 400 * 10);
  double per_candidate =
      static_cast<double>(list.memory_bytes() - list.key_bytes()) / list.size();
  // Entry 24 bytes, slots at most 8 / 0.35, length byte, partly used blocks.
  EXPECT_LT(per_candidate, 64.0);
}

}  // namespace
}  // namespace lumeth
