// Word list throughput on real tagger output, and dictionary lookups.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/string_list.h"
#include "wordlist/dictionary_builder.h"
#include "wordlist/dictionary_trie.h"
#include "wordlist/word_list.h"

namespace lumeth {
namespace {

// The -v2 output of the end-to-end set, cut into the rows of each input
// line as the driver hands them over: summary line, rows, empty row.
struct Corpus {
  std::vector<StringList> lines;
  // Counts the text as read, with the line ends that splitting takes out of the rows, so the byte
  // rate refers to the file's own size.
  size_t bytes = 0;
};

const Corpus& corpus() {
  // Filled on the first call and shared by the benchmarks after it; the object is never deleted,
  // so the returned reference stays valid until the process ends.
  static const Corpus* loaded = [] {
    auto* c = new Corpus;
    std::ifstream file(std::string(LUMETH_SHARED_DIR) + "/e2e/dev.sjis.v2.out",
                       std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    const std::string all = text.str();
    size_t start = 0;
    while (start < all.size()) {
      size_t end = all.find("\n\n", start);
      // The blank line stays with the piece it closes, and a last piece without one runs to the
      // end: "a\n\nb" gives bytes 0 to 3, then 3 to 4.
      end = end == std::string::npos ? all.size() : end + 2;
      StringList rows;
      split_string(std::string_view(all).substr(start, end - start), "\n",
                   &rows);
      c->lines.push_back(rows);
      c->bytes += end - start;
      start = end;
    }
    return c;
  }();
  return *loaded;
}

// Times filling a word list from nothing: each iteration builds a new one, so no candidates carry
// over from the pass before. The argument goes to the list's fifth parameter.
void BM_AddRows(benchmark::State& state) {
  const Corpus& c = corpus();
  // A file that cannot be opened reads as empty text, which leaves no lines.
  if (c.lines.empty()) {
    state.SkipWithError("dev.sjis.v2.out not found");
    return;
  }
  size_t candidates = 0;
  double per_candidate = 0;
  for (auto _ : state) {
    WordList list("likelihood", 1.0, 0.5, 1.0, static_cast<int>(state.range(0)),
                  false);
    for (const StringList& rows : c.lines) list.add_rows(rows);
    candidates = list.size();
    per_candidate =
        static_cast<double>(list.memory_bytes() - list.key_bytes()) /
        static_cast<double>(list.size());
    benchmark::DoNotOptimize(candidates);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes));
  state.counters["candidates"] = static_cast<double>(candidates);
  state.counters["bytes_per_candidate"] = per_candidate;
}
BENCHMARK(BM_AddRows)->Arg(1)->Arg(5)->Arg(10)->Unit(benchmark::kMillisecond);

// The list is filled once, before timing starts, so only the report is measured.
void BM_WriteReport(benchmark::State& state) {
  const Corpus& c = corpus();
  WordList list("likelihood", 0.0, 0.0, 0.0, 5, false);
  for (const StringList& rows : c.lines) list.add_rows(rows);
  size_t lines = 0;
  for (auto _ : state) {
    // Reset on each pass, so the counter gives the lines of one report and not their sum over the
    // iterations.
    lines = 0;
    list.write_report(nullptr, [&](std::string_view) {
      ++lines;
      return true;
    });
  }
  state.SetItemsProcessed(
      static_cast<int64_t>(state.iterations() * list.size()));
  state.counters["lines"] = static_cast<double>(lines);
}
BENCHMARK(BM_WriteReport)->Unit(benchmark::kMillisecond);

// Every candidate of up to three characters is a key; lookups ask for all
// candidates of up to five, so about half are misses.
void BM_ExactMatch(benchmark::State& state) {
  const Corpus& c = corpus();
  std::vector<std::string> keys;
  std::vector<std::string> probes;
  for (const StringList& rows : c.lines) {
    // Begun afresh for each input line, so no candidate spans two lines.
    std::vector<std::string> chars;
    for (const std::string& row : rows) {
      size_t tab = row.find('\t');
      if (tab != std::string::npos) chars.push_back(row.substr(0, tab));
    }
    for (size_t i = 0; i < chars.size(); ++i) {
      std::string word;
      // With the characters a, b, c, d and i = 0, the keys gain a, ab and abc, while the probes
      // gain those and abcd.
      for (size_t j = i; j < chars.size() && j < i + 5; ++j) {
        word += chars[j];
        if (j < i + 3) keys.push_back(word);
        probes.push_back(word);
      }
    }
  }
  // Only the keys are sorted and freed of repeats; the probes keep text order and duplicates, so a
  // frequent word is looked up as often as it occurs.
  sort_unique(&keys);
  std::string units, error;
  if (!build_dictionary(keys, &units, &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  std::string path = "/tmp/wordlist_benchmark_tesdic.da";
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    state.SkipWithError("cannot write the dictionary");
    return;
  }
  std::fwrite(units.data(), 1, units.size(), file);
  std::fclose(file);
  DictionaryTrie trie;
  bool opened = trie.open(path);
  // Removed before the result is checked, so a failed open leaves no file behind either.
  std::remove(path.c_str());
  if (!opened) {
    state.SkipWithError("cannot load the dictionary");
    return;
  }
  size_t held = 0;
  for (auto _ : state) {
    held = 0;
    for (const std::string& probe : probes) held += trie.exact_match(probe);
    benchmark::DoNotOptimize(held);
  }
  state.SetItemsProcessed(
      static_cast<int64_t>(state.iterations() * probes.size()));
  state.counters["held"] = static_cast<double>(held);
}
BENCHMARK(BM_ExactMatch)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace lumeth

BENCHMARK_MAIN();
