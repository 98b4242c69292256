#include "wordlist/key_sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "wordlist/zeroed_block.h"

namespace lumeth {
namespace {

// Distinct keys in ascending byte order: keys alike in their first two or
// twelve bytes and apart only after, zero bytes against the padding of
// short keys, high bytes, and enough keys for several threads.
std::vector<std::string> sorted_words() {
  std::vector<std::string> words = {"",
                                    std::string(1, '\0'),
                                    std::string(2, '\0'),
                                    std::string("a\0", 2),
                                    "a",
                                    "\xff",
                                    "\xff\xff\xff",
                                    "\x7f\x80",
                                    std::string(12, 'x'),
                                    std::string(12, 'x') + '\0',
                                    std::string(12, 'x') + "a",
                                    std::string(40, 'x') + "b",
                                    std::string(40, 'x') + "a"};
  uint32_t state = 3;
  for (int i = 0; i < 200000; ++i) {
    state = state * 1664525u + 1013904223u;
    std::string word = i % 3 == 0 ? "\x82\xa0" : i % 3 == 1 ? "\x88\x9f\x82" : "";
    for (uint32_t n = state >> 29; n > 0; --n) {
      state = state * 1664525u + 1013904223u;
      word.push_back(static_cast<char>(state >> 24));
    }
    words.push_back(word);
  }
  std::sort(words.begin(), words.end());
  words.erase(std::unique(words.begin(), words.end()), words.end());
  return words;
}

// The words in a table, added in descending order; word i's likelihood is
// likelihood(i).
template <typename Likelihood>
void fill(const std::vector<std::string>& words, const Likelihood& likelihood,
          CandidateTable* table) {
  for (size_t i = words.size(); i-- > 0;) {
    table->add_counts(words[i], CandidateTable::hash_key(words[i]), 1, likelihood(i));
  }
}

TEST(SortByKey, UnsignedByteOrderOnAnyNumberOfThreads) {
  const std::vector<std::string> words = sorted_words();
  CandidateTable table;
  fill(words, [](size_t) { return 0.5; }, &table);
  ASSERT_EQ(table.size(), words.size());
  for (size_t threads : {1, 2, 3}) {
    ZeroedBlock block(words.size() * sizeof(RankItem));
    RankItem* items = static_cast<RankItem*>(block.data());
    sort_by_key(table, items, threads);
    size_t wrong = 0;
    for (size_t i = 0; i < words.size(); ++i) {
      wrong += table.key(table.entry(items[i].entry)) != words[i];
    }
    EXPECT_EQ(wrong, 0u) << threads << " threads";
  }
}

// The words above the bound, each with its place in key order, as a sort
// of all the words gives them; NaN scores and too many such words refused.
TEST(FindHighPlaces, PlacesAsInTheSortOfAllWords) {
  const std::vector<std::string> words = sorted_words();
  ReportOptions options;  // likelihood, above 1
  // Words above the bound in runs and alone, at both ends, in buckets of
  // their own and among many low words; some exactly at the bound.
  const auto likelihood = [&](size_t i) {
    if (i < 3 || i + 2 >= words.size() || i % 97 == 5 || (i / 1000) % 50 == 7) return 2.0;
    return i % 89 == 0 ? 1.0 : 0.5;
  };
  CandidateTable table;
  fill(words, likelihood, &table);
  std::vector<KeyPlace> want;
  for (size_t i = 0; i < words.size(); ++i) {
    if (likelihood(i) > 1.0) want.push_back(KeyPlace{0, i});
  }
  Ranker ranker(options);
  for (size_t threads : {1, 2, 3}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    std::vector<KeyPlace> got;
    ASSERT_TRUE(find_high_places(table, ranker, threads, want.size(), &got));
    ASSERT_EQ(got.size(), want.size());
    size_t wrong = 0;
    for (size_t k = 0; k < got.size(); ++k) {
      wrong += got[k].before != want[k].before ||
               table.key(table.entry(got[k].entry)) != words[want[k].before];
    }
    EXPECT_EQ(wrong, 0u);
    EXPECT_FALSE(find_high_places(table, ranker, threads, want.size() - 1, &got));
  }
  CandidateTable with_nan;
  fill(words, [&](size_t i) { return i == words.size() / 2 ? std::nan("") : likelihood(i); },
       &with_nan);
  std::vector<KeyPlace> got;
  EXPECT_FALSE(find_high_places(with_nan, ranker, 2, words.size(), &got));
}

}  // namespace
}  // namespace lumeth
