// add_rows of the word list on any tagged rows, then the report. Input: a
// settings byte (bits 0-1 the -s keyword, 2-4 the -M value plus one, 5 -u,
// 6 bounds of -inf instead of the defaults), a byte n (the report's sink
// fails on line n; 0 never), then the tagger's results of several input
// lines separated by NUL bytes, each cut at "\n" as the pipeline cuts it.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/number.h"
#include "common/string_list.h"
#include "fuzz/fuzz_support.h"
#include "wordlist/dictionary_builder.h"
#include "wordlist/dictionary_trie.h"
#include "wordlist/word_list.h"

namespace lumeth::fuzz {
namespace {

// A small dictionary of short words, for -u.
const DictionaryTrie* dictionary() {
  static const DictionaryTrie* trie = [] {
    std::vector<std::string> keys = {"a", "ab", "b", "\x82\xcc", "\x82\xcd",
                                     "\x82\xc5\x82\xb7", "\x83\x86\x81\x5b"};
    sort_unique(&keys);
    std::string units, error;
    expect(build_dictionary(keys, &units, &error), "the dictionary builds");
    static ScratchFile file("word_list_fuzzer.da");
    expect(file.write(units), "the dictionary is written");
    auto* loaded = new DictionaryTrie;
    expect(loaded->open(file.path()), "the dictionary loads");
    return loaded;
  }();
  return trie;
}

// True when no label probability is large enough to make a sum or product
// infinite, so that no score is NaN and the heap orders every word.
bool tame_probabilities(const StringList& rows) {
  StringList columns;
  for (const std::string& row : rows) {
    split_string(row, "\t", &columns);
    if (columns.size() > 4 && columns[4].size() > 2 &&
        !(std::fabs(parse_double(std::string_view(columns[4]).substr(2))) <=
          1e6)) {
      return false;
    }
  }
  return true;
}

// Runs the report, failing the sink on line `fail_at` (0: never).
std::vector<std::string> report(const WordList& words, const DictionaryTrie* trie,
                         size_t fail_at, bool* returned) {
  std::vector<std::string> lines;
  bool stopped = false;
  *returned = words.write_report(trie, [&](std::string_view text) {
    expect(!stopped, "the report stops when its sink fails");
    lines.emplace_back(text);
    if (lines.size() == fail_at) stopped = true;
    return !stopped;
  });
  expect(*returned == !stopped, "the report returns the sink's failure");
  return lines;
}

}  // namespace
}  // namespace lumeth::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lumeth;
  using namespace lumeth::fuzz;
  std::string_view text = as_text(data, size);
  const unsigned char settings = take_byte(&text);
  const size_t fail_at = take_byte(&text);
  const char* sort_keys[] = {"likelihood", "prob", "freq", "Prob"};
  const char* sort_key = sort_keys[settings & 3];
  const int max_length = ((settings >> 2) & 7) - 1;
  const bool unknown_only = (settings >> 5) & 1;
  const bool open_bounds = (settings >> 6) & 1;
  const double low = -std::numeric_limits<double>::infinity();
  const double min_freq = open_bounds ? low : 1.0;
  const double min_prob = open_bounds ? low : 0.5;
  const double min_likelihood = open_bounds ? low : 1.0;

  WordList words(sort_key, min_freq, min_prob, min_likelihood, max_length,
                 unknown_only);
  WordList from_views(sort_key, min_freq, min_prob, min_likelihood, max_length,
                      unknown_only);
  StringList rows;
  std::vector<std::string_view> views;
  bool tame = true;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\0', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view result = text.substr(start, end - start);
    split_string(result, "\n", &rows);
    split_views(result, '\n', &views);
    tame = tame && tame_probabilities(rows);
    words.add_rows(rows);
    from_views.add_rows(views);
    start = end + 1;
  }
  expect(words.size() == from_views.size(),
         "rows as views collect the same words");
  if (max_length <= 0) expect(words.size() == 0, "-M 0 collects nothing");

  const DictionaryTrie* trie = unknown_only ? dictionary() : nullptr;
  bool returned = false;
  std::vector<std::string> lines = report(words, trie, fail_at, &returned);
  bool views_returned = false;
  const std::vector<std::string> again = report(from_views, trie, fail_at, &views_returned);
  expect(again.size() == lines.size(), "the same rows give the same report");
  for (size_t i = 0; i < lines.size(); ++i) {
    expect(again[i] == lines[i], "the same rows give the same report");
  }
  if (unknown_only) {
    bool without_returned = false;
    expect(report(words, nullptr, 0, &without_returned).empty() &&
               without_returned,
           "-u without a dictionary reports nothing");
  }

  // Every line is a collected word with its own counts, passing its bounds,
  // and the ranked measure never grows down the report.
  double previous = std::numeric_limits<double>::infinity();
  for (const std::string& line : lines) {
    StringList columns;
    split_string(line, "\t", &columns);
    expect(line.back() == '\n' && columns.size() == 4,
           "a report line has four columns and a line end");
    const std::string& word = columns[0];
    const std::optional<WordList::WordStats> stats = words.find(word);
    expect(stats.has_value(), "a reported word was collected");
    const double f = stats->freq, l = stats->likelihood, p = l / f;
    expect(p > min_prob && f > min_freq && l > min_likelihood,
           "a reported word passes every bound");
    expect(!unknown_only || !trie->exact_match(word),
           "-u reports no word of the dictionary");
    expect(columns[1] == format_double(p) && columns[2] == format_double(f) &&
               columns[3] == format_double(l) + "\n",
           "a report line prints the word's counts");
    const double score = sort_key[0] == 'p' ? p : sort_key[0] == 'f' ? f : l;
    expect(!tame || !(score > previous), "the report is ranked largest first");
    previous = score;
  }
  if (sort_key[0] == 'P') expect(lines.empty(), "an unknown -s ranks nothing");
  return 0;
}
