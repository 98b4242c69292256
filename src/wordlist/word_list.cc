#include "wordlist/word_list.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "common/number.h"
#include "common/tagged_row.h"

namespace lumeth {
namespace {

enum class Measure { kProb, kLikelihood, kFreq, kNone };

Measure measure_from_name(std::string_view name) {
  if (name == "prob") return Measure::kProb;
  if (name == "likelihood") return Measure::kLikelihood;
  if (name == "freq") return Measure::kFreq;
  return Measure::kNone;
}

// One place of the ranking heap, 16 bytes. While the keys are sorted, `order`
// and `order_tail` hold the key's first twelve bytes (big-endian, padded
// with zeros), so that most comparisons need not read the key; then `score`
// takes the place of `order`.
struct RankItem {
  union {
    uint64_t order;
    double score;
  };
  uint32_t entry;
  uint32_t order_tail;
};

void set_order(std::string_view key, RankItem* item) {
  uint64_t order = 0;
  uint32_t tail = 0;
  for (size_t i = 0; i < 8; ++i) {
    order =
        order << 8 | (i < key.size() ? static_cast<unsigned char>(key[i]) : 0u);
  }
  for (size_t i = 8; i < 12; ++i) {
    tail =
        tail << 8 | (i < key.size() ? static_cast<unsigned char>(key[i]) : 0u);
  }
  item->order = order;
  item->order_tail = tail;
}

// The heap is kept by hand, not by std::priority_queue: the order of equal
// scores is part of the output and must not depend on the library.
void sift_up(std::vector<RankItem>* heap, size_t hole, RankItem item) {
  RankItem* h = heap->data();
  while (hole > 0) {
    size_t parent = (hole - 1) / 2;
    if (!(h[parent].score < item.score)) break;
    h[hole] = h[parent];
    hole = parent;
  }
  h[hole] = item;
}

// Removes element 0: the last pair x leaves its place, element 0 takes it,
// the hole at 0 sinks along the larger child (the right one on equal
// scores) and x rises from where the hole ends.
void pop_top(std::vector<RankItem>* heap) {
  size_t size = heap->size();
  if (size > 1) {
    RankItem* h = heap->data();
    size_t n = size - 1;
    RankItem x = h[n];
    h[n] = h[0];
    size_t hole = 0;
    size_t child = 2;
    while (child < n) {
      if (h[child].score < h[child - 1].score) --child;
      h[hole] = h[child];
      hole = child;
      child = 2 * hole + 2;
    }
    if (child == n) {
      h[hole] = h[n - 1];
      hole = n - 1;
    }
    sift_up(heap, hole, x);
  }
  heap->pop_back();
}

}  // namespace

WordList::WordList(std::string_view sort_key, double min_freq, double min_prob,
                   double min_likelihood, int max_length, bool unknown_only)
    : sort_key_(sort_key),
      min_freq_(min_freq),
      min_prob_(min_prob),
      min_likelihood_(min_likelihood),
      max_length_(max_length),
      unknown_only_(unknown_only),
      maker_(max_length),
      table_(std::make_unique<CandidateTable>()) {}

void WordList::add_rows(const StringList& rows) { collect(rows); }

void WordList::add_rows(const std::vector<std::string_view>& rows) {
  collect(rows);
}

template <typename Rows>
void WordList::collect(const Rows& rows) {
  // Candidates are gathered a few thousand at a time and then added in the
  // same order, so that the table's cache misses overlap.
  constexpr size_t kPendingLimit = 4096;
  maker_.make(rows, [this](const Candidate& c, std::string_view long_bytes) {
    if (long_bytes.empty()) {
      pending_.push_back(c);
    } else {
      pending_.push_back(Candidate{CandidateTable::make_key(long_bytes, long_keys_.size()),
                                   c.hash, c.q});
      long_keys_.append(long_bytes);
    }
    if (pending_.size() >= kPendingLimit || long_keys_.size() >= (size_t{1} << 20)) {
      add_pending();
    }
  });
  add_pending();
}

void WordList::add_pending() {
  if (table_->parts() == 1) {
    table_->add_candidates(0, pending_.data(), pending_.size(), long_keys_);
  } else {
    for (const Candidate& c : pending_) {
      table_->add_candidates(table_->part_of(c.hash), &c, 1, long_keys_);
    }
  }
  pending_.clear();
  long_keys_.clear();
}

void WordList::add_counts(std::string_view word, double freq,
                          double likelihood) {
  table_->add_counts(word, CandidateTable::hash_key(word), freq, likelihood);
}

std::optional<WordList::WordStats> WordList::find(std::string_view word) const {
  const CandidateTable::Entry* e = table_->find(word);
  if (e == nullptr) return std::nullopt;
  return WordStats{e->freq, e->likelihood};
}

bool WordList::write_report(const DictionaryTrie* dictionary,
                            const ReportSink& sink) const {
  ReportOptions options;
  options.sort_key = sort_key_;
  options.min_freq = min_freq_;
  options.min_prob = min_prob_;
  options.min_likelihood = min_likelihood_;
  options.unknown_only = unknown_only_;
  std::string line;
  return report_rows(options, dictionary, [&](const ReportRow& row) {
    line.assign(row.word);
    line.push_back('\t');
    append_double(row.prob, &line);
    line.push_back('\t');
    append_double(row.freq, &line);
    line.push_back('\t');
    append_double(row.likelihood, &line);
    line.push_back('\n');
    return sink(line);
  });
}

bool WordList::report_rows(const ReportOptions& options,
                           const DictionaryTrie* dictionary,
                           const ReportRowSink& sink) const {
  if (options.unknown_only && dictionary == nullptr) return true;
  Measure measure = measure_from_name(options.sort_key);
  if (measure == Measure::kNone || table_->size() == 0) return true;

  // Push the words in ascending byte order of their keys.
  std::vector<RankItem> heap(table_->size());
  for (size_t i = 0; i < heap.size(); ++i) {
    heap[i].entry = static_cast<uint32_t>(i);
    set_order(table_->key(table_->entry(heap[i].entry)), &heap[i]);
  }
  std::sort(heap.begin(), heap.end(),
            [this](const RankItem& a, const RankItem& b) {
              if (a.order != b.order) return a.order < b.order;
              if (a.order_tail != b.order_tail)
                return a.order_tail < b.order_tail;
              return table_->key(table_->entry(a.entry)) <
                     table_->key(table_->entry(b.entry));
            });
  // Once the top score fails the bound of the measure ranked by, every word
  // left fails it too and nothing more can be printed; NaN scores, which
  // order nothing, keep the walk going to the end.
  const double bound = measure == Measure::kProb ? options.min_prob
                       : measure == Measure::kLikelihood ? options.min_likelihood
                                                         : options.min_freq;
  bool stop_early = true;
  for (size_t i = 0; i < heap.size(); ++i) {
    const CandidateTable::Entry& e = table_->entry(heap[i].entry);
    RankItem item = heap[i];
    switch (measure) {
      case Measure::kProb:
        item.score = e.likelihood / e.freq;
        break;
      case Measure::kLikelihood:
        item.score = e.likelihood;
        break;
      default:
        item.score = e.freq;
        break;
    }
    if (std::isnan(item.score)) stop_early = false;
    sift_up(&heap, i, item);
  }

  while (!heap.empty()) {
    if (stop_early && !(heap[0].score > bound)) break;
    const CandidateTable::Entry& e = table_->entry(heap[0].entry);
    ReportRow row;
    row.prob = e.likelihood / e.freq;
    row.freq = e.freq;
    row.likelihood = e.likelihood;
    // Strictly greater: a value equal to its bound fails, and so does NaN.
    if (row.prob > options.min_prob && row.freq > options.min_freq &&
        row.likelihood > options.min_likelihood) {
      row.word = table_->key(e);
      if (!options.unknown_only || !dictionary->exact_match(row.word)) {
        if (!sink(row)) return false;
      }
    }
    pop_top(&heap);
  }
  return true;
}

}  // namespace lumeth
