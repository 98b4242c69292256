#include "wordlist/ranking.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace lumeth {
namespace {

struct Word {
  double freq;
  double likelihood;
};

// Words with few distinct scores, so that most scores are tied and the
// order of ties shows every move of the heap; about a quarter score 0.
std::vector<Word> tied_words(size_t count, uint32_t seed) {
  std::vector<Word> words;
  uint32_t state = seed;
  for (size_t i = 0; i < count; ++i) {
    state = state * 1664525u + 1013904223u;
    const double freq = 1 + (state >> 8) % 4;
    words.push_back({freq, freq * ((state >> 12) % 5) / 4.0});
  }
  return words;
}

// The entries `ranker` prints for `words` pushed in order, entry i for
// words[i]; stops after `limit` lines. With `runs`, the words at or below
// the bound go in as runs of bare places (add_places).
std::vector<uint32_t> ranked(Ranker* ranker, const std::vector<Word>& words,
                             size_t limit = SIZE_MAX, bool runs = false) {
  size_t run = 0;
  for (size_t i = 0; i < words.size(); ++i) {
    if (runs && !(ranker->score(words[i].freq, words[i].likelihood) > ranker->bound())) {
      ++run;
      continue;
    }
    if (run > 0) ranker->add_places(run);
    run = 0;
    ranker->push(words[i].freq, words[i].likelihood, static_cast<uint32_t>(i));
  }
  if (run > 0) ranker->add_places(run);
  EXPECT_FALSE(ranker->lost());
  std::vector<std::string> names(words.size());
  std::vector<uint32_t> order;
  ranker->drain(
      [&](uint32_t entry, ReportRow* row) {
        names[entry] = std::to_string(entry);
        row->word = names[entry];
        row->freq = words[entry].freq;
        row->likelihood = words[entry].likelihood;
      },
      nullptr,
      [&](const ReportRow& row) {
        order.push_back(static_cast<uint32_t>(std::stoul(std::string(row.word))));
        return order.size() < limit;
      });
  return order;
}

ReportOptions options_of(const char* sort_key, double min_freq, double min_prob,
                         double min_likelihood) {
  ReportOptions options;
  options.sort_key = sort_key;
  options.min_freq = min_freq;
  options.min_prob = min_prob;
  options.min_likelihood = min_likelihood;
  return options;
}

// Low words held as bare places give the order of the whole heap: with the
// tree kept to the end, laid out as the heap at once, or midway.
TEST(RankerTest, LowWordsAsPlacesKeepTheOrderOfTies) {
  const std::vector<Word> words = tied_words(20000, 11);
  struct Case {
    const char* sort_key;
    double min_freq, min_prob, min_likelihood;
  };
  for (const Case& c : {Case{"likelihood", 1, 0.5, 1}, Case{"prob", 1, 0.5, 1},
                        Case{"freq", 1, 0.5, 1}, Case{"freq", 3, -1, -1},
                        Case{"likelihood", 0, -1, 2.5}, Case{"prob", 0, 0.7, -1},
                        Case{"likelihood", 0, -1, -std::numeric_limits<double>::infinity()}}) {
    SCOPED_TRACE(std::string(c.sort_key) + " " + std::to_string(c.min_freq) + " " +
                 std::to_string(c.min_prob) + " " + std::to_string(c.min_likelihood));
    const ReportOptions options = options_of(c.sort_key, c.min_freq, c.min_prob,
                                             c.min_likelihood);
    Ranker whole(options);
    const std::vector<uint32_t> want = ranked(&whole, words);
    ASSERT_FALSE(want.empty());
    for (size_t tree_limit : {size_t{0}, size_t{40}, SIZE_MAX}) {
      SCOPED_TRACE(tree_limit);
      RankerSettings settings;
      settings.low_words_as_places = true;
      settings.tree_limit = tree_limit;
      Ranker held(options, settings);
      EXPECT_EQ(ranked(&held, words), want);
      Ranker in_runs(options, settings);
      EXPECT_EQ(ranked(&in_runs, words, SIZE_MAX, true), want);
      // A sink that stops early gets the same first lines.
      Ranker stopped(options, settings);
      EXPECT_EQ(ranked(&stopped, words, 5),
                std::vector<uint32_t>(want.begin(), want.begin() + 5));
    }
  }
}

TEST(RankerTest, NanScoreLosesARankingThatDroppedLowScores) {
  const ReportOptions options = options_of("prob", 1, 0.5, 1);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    bool as_places;
    size_t tree_limit;
    bool lost;
  };
  for (const Case& c : {Case{false, 0, false}, Case{true, SIZE_MAX, true},
                        Case{true, 0, true}}) {
    RankerSettings settings;
    settings.low_words_as_places = c.as_places;
    settings.tree_limit = c.tree_limit;
    Ranker ranker(options, settings);
    for (const Word& word : tied_words(100, 3)) ranker.push(word.freq, word.likelihood, 0);
    EXPECT_FALSE(ranker.lost());
    ranker.push(2, nan, 0);
    EXPECT_EQ(ranker.lost(), c.lost) << c.as_places << " " << c.tree_limit;
  }
}

}  // namespace
}  // namespace lumeth
