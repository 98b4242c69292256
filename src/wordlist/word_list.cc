#include "wordlist/word_list.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <string>
#include <thread>

#include "common/number.h"
#include "common/tagged_row.h"
#include "wordlist/zeroed_block.h"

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
void sift_up(RankItem* h, size_t hole, RankItem item) {
  while (hole > 0) {
    size_t parent = (hole - 1) / 2;
    if (!(h[parent].score < item.score)) break;
    h[hole] = h[parent];
    hole = parent;
  }
  h[hole] = item;
}

// Removes element 0 of the `*size` elements: the last pair x leaves its
// place, element 0 takes it, the hole at 0 sinks along the larger child
// (the right one on equal scores) and x rises from where the hole ends.
void pop_top(RankItem* h, size_t* size) {
  if (*size > 1) {
    size_t n = *size - 1;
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
    sift_up(h, hole, x);
  }
  --*size;
}

// Runs fn(begin, end) over `count` items cut into `threads` ranges, one on
// the calling thread.
template <typename Fn>
void for_ranges(size_t count, size_t threads, const Fn& fn) {
  constexpr size_t kLeastPerThread = size_t{1} << 16;
  if (threads > count / kLeastPerThread) threads = count / kLeastPerThread;
  if (threads <= 1) {
    fn(size_t{0}, count);
    return;
  }
  std::vector<std::thread> workers;
  for (size_t t = 1; t < threads; ++t) {
    workers.emplace_back([&fn, count, threads, t] {
      fn(count * t / threads, count * (t + 1) / threads);
    });
  }
  fn(size_t{0}, count / threads);
  for (std::thread& worker : workers) worker.join();
}

// std::sort on `threads` threads: the items are split at the median of a
// sample, each side sorted on its own. Keys are distinct, so the order is
// the one std::sort gives.
template <typename Less>
void sort_on_threads(RankItem* begin, RankItem* end, size_t threads, const Less& less) {
  const size_t n = static_cast<size_t>(end - begin);
  if (threads <= 1 || n < (size_t{1} << 16)) {
    std::sort(begin, end, less);
    return;
  }
  constexpr size_t kSample = 255;
  std::vector<RankItem> sample;
  for (size_t k = 0; k < kSample; ++k) sample.push_back(begin[k * n / kSample]);
  std::nth_element(sample.begin(), sample.begin() + kSample / 2, sample.end(), less);
  const RankItem pivot = sample[kSample / 2];
  RankItem* middle =
      std::partition(begin, end, [&](const RankItem& x) { return less(x, pivot); });
  const size_t left_threads = threads / 2;
  std::thread right([&] { sort_on_threads(middle, end, threads - left_threads, less); });
  sort_on_threads(begin, middle, left_threads, less);
  right.join();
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

  // Push the words in ascending byte order of their keys. The heap of
  // millions of words is read at random, hence 2 MB pages.
  const size_t count = table_->size();
  ZeroedBlock heap_block(count * sizeof(RankItem));
  RankItem* heap = static_cast<RankItem*>(heap_block.data());
  const CandidateTable& table = *table_;
  for_ranges(count, threads_, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      heap[i].entry = static_cast<uint32_t>(i);
      set_order(table.key(table.entry(heap[i].entry)), &heap[i]);
    }
  });
  sort_on_threads(heap, heap + count, threads_,
                  [&table](const RankItem& a, const RankItem& b) {
                    if (a.order != b.order) return a.order < b.order;
                    if (a.order_tail != b.order_tail) return a.order_tail < b.order_tail;
                    return table.key(table.entry(a.entry)) < table.key(table.entry(b.entry));
                  });
  // Once the top score fails the bound of the measure ranked by, every word
  // left fails it too and nothing more can be printed; NaN scores, which
  // order nothing, keep the walk going to the end.
  const double bound = measure == Measure::kProb ? options.min_prob
                       : measure == Measure::kLikelihood ? options.min_likelihood
                                                         : options.min_freq;
  // The scores first, each entry asked for a few words ahead (the words
  // are in key order, their entries anywhere), then the heap.
  std::atomic<bool> stop_early{true};
  for_ranges(count, threads_, [&](size_t begin, size_t end) {
    constexpr size_t kAhead = 16;
    bool nan = false;
    for (size_t i = begin; i < end; ++i) {
      if (i + kAhead < end) __builtin_prefetch(&table.entry(heap[i + kAhead].entry));
      const CandidateTable::Entry& e = table.entry(heap[i].entry);
      double score;
      switch (measure) {
        case Measure::kProb:
          score = e.likelihood / e.freq;
          break;
        case Measure::kLikelihood:
          score = e.likelihood;
          break;
        default:
          score = e.freq;
          break;
      }
      heap[i].score = score;
      if (std::isnan(score)) nan = true;
    }
    if (nan) stop_early = false;
  });
  for (size_t i = 0; i < count; ++i) sift_up(heap, i, heap[i]);

  size_t size = count;
  while (size > 0) {
    if (stop_early.load() && !(heap[0].score > bound)) break;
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
    pop_top(heap, &size);
  }
  return true;
}

}  // namespace lumeth
