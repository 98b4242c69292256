#include "wordlist/key_sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "wordlist/zeroed_block.h"

namespace lumeth {
namespace {

TEST(SortByKey, UnsignedByteOrderOnAnyNumberOfThreads) {
  // Keys alike in their first two or twelve bytes and apart only after,
  // zero bytes against the padding of short keys, high bytes, and enough
  // keys for several threads.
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
  CandidateTable table;
  for (size_t i = words.size(); i-- > 0;) {
    table.add_counts(words[i], CandidateTable::hash_key(words[i]), 1, 0.5);
  }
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

}  // namespace
}  // namespace lumeth
