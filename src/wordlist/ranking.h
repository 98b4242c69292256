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
#include <vector>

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

// How a Ranker holds the words handed to it.
struct RankerSettings {
  // A word scoring at or below the bound of the measure ranked by (-F, -P
  // or -L) is never printed, and while no score is NaN the order of the
  // others depends only on where such words sit in the heap, not on their
  // scores. So they are held as bare places, the words above the bound in
  // a tree of their own: a few kilobytes where the heap takes sixteen bytes
  // a word. A NaN score makes the ranking lost(): it must start again
  // without this setting.
  bool low_words_as_places = false;
  // Once the tree holds more words than this and more than a sixteenth of
  // all words, the whole heap is laid out after all (the low words' places
  // filled with -inf) and ranking goes on in it.
  size_t tree_limit = size_t{1} << 14;
};

class Ranker {
 public:
  explicit Ranker(const ReportOptions& options,
                  const RankerSettings& settings = RankerSettings());
  Ranker(const Ranker&) = delete;
  Ranker& operator=(const Ranker&) = delete;

  // False for an -s value other than prob, likelihood and freq: such a
  // report ranks and prints nothing.
  bool ranks() const { return measure_ != Measure::kNone; }
  // Whether prob, freq and likelihood all exceed their bounds: strictly, so
  // a value equal to its bound fails, and so does NaN.
  bool passes(double freq, double likelihood) const {
    // The division last: most words fail before it.
    return freq > options_.min_freq && likelihood > options_.min_likelihood &&
           likelihood / freq > options_.min_prob;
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
    const double value = score(freq, likelihood);
    if (tree_held_) {
      const size_t place = size_++;
      if (value > bound_) {
        tree_push(place, value, entry);
      } else if (value != value) {
        lost_ = true;
      }
      return;
    }
    if (size_ == capacity_) grow(size_ + 1);
    RankItem item;
    item.score = value;
    item.entry = entry;
    item.order_tail = 0;
    add(item);
  }

  // True once a NaN score came to a ranker that dropped the scores of low
  // words (RankerSettings::low_words_as_places): it cannot drain in the
  // right order any more.
  bool lost() const { return lost_; }

  // Room for `count` more words, to be written by the caller in key order
  // (in any way, e.g. sorted in place), each with its score set by the time
  // it calls add_written(count).
  RankItem* room(size_t count);
  void add_written(size_t count);

  // The bound of the measure ranked by: a word scoring at or below it is
  // never printed.
  double bound() const { return bound_; }
  // Adds `count` words, next in key order, known to score at or below the
  // bound and not NaN, without their scores. Only for a ranker holding low
  // words as places (RankerSettings::low_words_as_places).
  void add_places(size_t count);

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

  // The words above the bound, held apart: the nodes of a binary tree
  // shaped as the part of the heap they fill (ancestors of such a word
  // score above the bound too).
  struct TreeNode {
    double score;
    uint32_t entry;
    uint32_t child[2];
  };
  static constexpr uint32_t kNoNode = UINT32_MAX;

  void add(const RankItem& item);
  void grow(size_t least);
  void tree_push(size_t place, double score, uint32_t entry);
  void tree_pop();
  uint32_t new_node(double score, uint32_t entry);
  void lay_out_heap();

  Measure measure_;
  ReportOptions options_;
  RankerSettings settings_;
  double bound_;  // of the measure ranked by
  bool tree_held_ = false;
  std::vector<TreeNode> tree_;
  std::vector<uint32_t> free_nodes_;
  uint32_t root_ = kNoNode;
  size_t tree_size_ = 0;
  bool inexact_ = false;  // low words' scores were dropped
  bool lost_ = false;
  ZeroedBlock block_;
  RankItem* heap_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  bool nan_ = false;  // a NaN score orders nothing: no early stop
};

}  // namespace lumeth
