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
      unknown_only_(unknown_only) {}

void WordList::add_rows(const StringList& rows) { collect(rows); }

void WordList::add_rows(const std::vector<std::string_view>& rows) {
  collect(rows);
}

template <typename Rows>
void WordList::collect(const Rows& rows) {
  for (const auto& row : rows) {
    split_views(row, '\t', &columns_);
    if (columns_.empty()) {
      accumulate_sentence();
      sentence_.clear();
      continue;
    }
    if (columns_.size() == 1) continue;  // the tagger's summary line
    // The label is the field's first byte, the probability the number from
    // its third byte on; a short field reads as no label or probability 0.
    std::string_view field = label_field(columns_);
    double x = field.size() > 2 ? parse_double(field.substr(2)) : 0.0;
    Row r{columns_[0], 1.0, 1.0};
    if (!field.empty() && field[0] == 'B') {
      r.begin = x;
      r.inside = 1.0 - x;
    } else if (!field.empty() && field[0] == 'I') {
      r.begin = 1.0 - x;
      r.inside = x;
    }
    sentence_.push_back(r);
  }
  // Rows that did not end with the empty row still form their own sentence.
  accumulate_sentence();
  sentence_.clear();
}

void WordList::accumulate_sentence() {
  const size_t n = sentence_.size();
  if (max_length_ <= 0) return;
  const size_t max_length = static_cast<size_t>(max_length_);
  // Candidates are gathered a few thousand at a time and then added in the
  // same order, so that the table's cache misses overlap (see add_pending).
  constexpr size_t kPendingLimit = 4096;
  for (size_t i = 0; i < n; ++i) {
    if (pending_.size() >= kPendingLimit || words_.size() >= (size_t{1} << 20)) {
      add_pending();
    }
    const size_t start = words_.size();
    uint64_t hash = CandidateTable::kHashSeed;
    double product = 1.0;
    for (size_t j = 0; j < max_length && i + j < n; ++j) {
      const size_t k = i + j;
      words_.append(sentence_[k].text);
      hash = CandidateTable::extend_hash(hash, sentence_[k].text);
      product *= j == 0 ? sentence_[k].begin : sentence_[k].inside;
      // Closing factor: the word ends after row k.
      double w = k + 1 == n ? 1.0 : sentence_[k + 1].begin;
      pending_.push_back(Pending{start, words_.size() - start,
                                 CandidateTable::finish_hash(hash), w * product});
    }
  }
  add_pending();
}

// Adds the pending candidates in order. Each add waits on up to three
// cache misses in a table of millions of words (slot, entry, key); asking
// for each a few candidates ahead lets them overlap.
void WordList::add_pending() {
  constexpr size_t kAhead = 12;
  const size_t count = pending_.size();
  const Pending* p = pending_.data();
  for (size_t k = 0; k < count + 3 * kAhead; ++k) {
    if (k < count) table_.prefetch_slot(p[k].hash);
    if (k >= kAhead && k - kAhead < count) table_.prefetch_entry(p[k - kAhead].hash);
    if (k >= 2 * kAhead && k - 2 * kAhead < count) {
      table_.prefetch_key(p[k - 2 * kAhead].hash);
    }
    if (k >= 3 * kAhead && k - 3 * kAhead < count) {
      const Pending& c = p[k - 3 * kAhead];
      table_.add(std::string_view(words_).substr(c.begin, c.length), c.hash, c.q);
    }
  }
  pending_.clear();
  words_.clear();
}

void WordList::add_counts(std::string_view word, double freq,
                          double likelihood) {
  table_.add_counts(word, CandidateTable::hash_key(word), freq, likelihood);
}

std::optional<WordList::WordStats> WordList::find(std::string_view word) const {
  const CandidateTable::Entry* e = table_.find(word);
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
  if (measure == Measure::kNone || table_.size() == 0) return true;

  // Push the words in ascending byte order of their keys.
  std::vector<RankItem> heap(table_.size());
  for (size_t i = 0; i < heap.size(); ++i) {
    heap[i].entry = static_cast<uint32_t>(i);
    set_order(table_.key(table_.entry(heap[i].entry)), &heap[i]);
  }
  std::sort(heap.begin(), heap.end(),
            [this](const RankItem& a, const RankItem& b) {
              if (a.order != b.order) return a.order < b.order;
              if (a.order_tail != b.order_tail)
                return a.order_tail < b.order_tail;
              return table_.key(table_.entry(a.entry)) <
                     table_.key(table_.entry(b.entry));
            });
  // Once the top score fails the bound of the measure ranked by, every word
  // left fails it too and nothing more can be printed; NaN scores, which
  // order nothing, keep the walk going to the end.
  const double bound = measure == Measure::kProb ? options.min_prob
                       : measure == Measure::kLikelihood ? options.min_likelihood
                                                         : options.min_freq;
  bool stop_early = true;
  for (size_t i = 0; i < heap.size(); ++i) {
    const CandidateTable::Entry& e = table_.entry(heap[i].entry);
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
    const CandidateTable::Entry& e = table_.entry(heap[0].entry);
    ReportRow row;
    row.prob = e.likelihood / e.freq;
    row.freq = e.freq;
    row.likelihood = e.likelihood;
    // Strictly greater: a value equal to its bound fails, and so does NaN.
    if (row.prob > options.min_prob && row.freq > options.min_freq &&
        row.likelihood > options.min_likelihood) {
      row.word = table_.key(e);
      if (!options.unknown_only || !dictionary->exact_match(row.word)) {
        if (!sink(row)) return false;
      }
    }
    pop_top(&heap);
  }
  return true;
}

}  // namespace lumeth
