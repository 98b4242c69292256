// The word list's ranking: words handed over in ascending key order, then
// taken out largest score first. Both the in-memory word list and the
// report over sorted partial tables rank through it, so that their lines
// come out in the same order.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "wordlist/dictionary_trie.h"
#include "wordlist/zeroed_block.h"

namespace lumeth {

// The report's order and bounds, as the -s, -F, -P, -L values and -u.
struct ReportOptions {
  std::string sort_key = "likelihood";
  double min_freq = 1.0;
  double min_prob = 0.5;
  double min_likelihood = 1.0;
  bool unknown_only = false;
};

// One word of the report: the numbers the report prints.
struct ReportRow {
  std::string_view word;  // valid during the sink's call
  double prob;
  double freq;
  double likelihood;
};
using ReportRowSink = std::function<bool(const ReportRow& row)>;

// Sets `line` to the report's line of `row`: "word\tprob\tfreq\tlikelihood\n".
void format_report_line(const ReportRow& row, std::string* line);

// One place of the ranking heap, 16 bytes. Before a word is ranked the
// place may serve its caller for sorting (`order` and `order_tail`, e.g. the
// key's first twelve bytes); once ranked, `score` takes the place of
// `order`. `entry` is the caller's handle for the word.
struct RankItem {
  union {
    uint64_t order;
    double score;
  };
  uint32_t entry;
  uint32_t order_tail;
};

class Ranker {
 public:
  explicit Ranker(const ReportOptions& options);
  Ranker(const Ranker&) = delete;
  Ranker& operator=(const Ranker&) = delete;

  // False for an -s value other than prob, likelihood and freq: such a
  // report ranks and prints nothing.
  bool ranks() const { return measure_ != Measure::kNone; }
  // Whether prob, freq and likelihood all exceed their bounds: strictly, so
  // a value equal to its bound fails, and so does NaN.
  bool passes(double freq, double likelihood) const {
    return likelihood / freq > options_.min_prob && freq > options_.min_freq &&
           likelihood > options_.min_likelihood;
  }
  double score(double freq, double likelihood) const {
    switch (measure_) {
      case Measure::kProb:
        return likelihood / freq;
      case Measure::kLikelihood:
        return likelihood;
      default:
        return freq;
    }
  }

  // Adds the next word in key order. The order of equal scores depends on
  // every word added and on their order, also of words below the bounds.
  // Throws std::bad_alloc when the heap cannot grow.
  void push(double freq, double likelihood, uint32_t entry) {
    if (size_ == capacity_) grow(size_ + 1);
    RankItem item;
    item.score = score(freq, likelihood);
    item.entry = entry;
    item.order_tail = 0;
    add(item);
  }

  // Room for `count` more words, to be written by the caller in key order
  // (in any way, e.g. sorted in place), each with its score set by the time
  // it calls add_written(count).
  RankItem* room(size_t count);
  void add_written(size_t count);

  size_t size() const { return size_; }

  // Fills `row` with the word `entry` handed over and its freq and
  // likelihood.
  using Fetch = std::function<void(uint32_t entry, ReportRow* row)>;

  // Takes the words out, largest score first, and hands `sink` those whose
  // prob, freq and likelihood all exceed their bounds and, with -u, that
  // `dictionary` does not hold (with -u and no dictionary, none). Stops as soon as no word left can pass.
  // Returns false as soon as `sink` does. Empties the ranker.
  bool drain(const Fetch& fetch, const DictionaryTrie* dictionary,
             const ReportRowSink& sink);

 private:
  enum class Measure { kProb, kLikelihood, kFreq, kNone };

  void add(const RankItem& item);
  void grow(size_t least);

  Measure measure_;
  ReportOptions options_;
  ZeroedBlock block_;
  RankItem* heap_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  bool nan_ = false;  // a NaN score orders nothing: no early stop
};

}  // namespace lumeth
