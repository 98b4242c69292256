#include "wordlist/ranking.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <utility>

#include "common/number.h"

namespace lumeth {
namespace {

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

}  // namespace

void format_report_line(const ReportRow& row, std::string* line) {
  line->assign(row.word);
  line->push_back('\t');
  append_double(row.prob, line);
  line->push_back('\t');
  append_double(row.freq, line);
  line->push_back('\t');
  append_double(row.likelihood, line);
  line->push_back('\n');
}

Ranker::Ranker(const ReportOptions& options)
    : measure_(options.sort_key == "prob"         ? Measure::kProb
               : options.sort_key == "likelihood" ? Measure::kLikelihood
               : options.sort_key == "freq"       ? Measure::kFreq
                                                  : Measure::kNone),
      options_(options) {}

void Ranker::grow(size_t least) {
  // Millions of words are read at random: the block's 2 MB pages matter.
  size_t capacity = std::max<size_t>({least, capacity_ * 2, 4096});
  if (capacity > SIZE_MAX / sizeof(RankItem)) throw std::bad_alloc();
  ZeroedBlock block(capacity * sizeof(RankItem));
  if (size_ > 0) std::memcpy(block.data(), heap_, size_ * sizeof(RankItem));
  block_ = std::move(block);
  heap_ = static_cast<RankItem*>(block_.data());
  capacity_ = capacity;
}

void Ranker::add(const RankItem& item) {
  if (std::isnan(item.score)) nan_ = true;
  sift_up(heap_, size_, item);
  ++size_;
}

RankItem* Ranker::room(size_t count) {
  if (capacity_ - size_ < count) grow(size_ + count);
  return heap_ + size_;
}

void Ranker::add_written(size_t count) {
  for (size_t i = 0; i < count; ++i) add(heap_[size_]);
}

bool Ranker::drain(const Fetch& fetch, const DictionaryTrie* dictionary,
                   const ReportRowSink& sink) {
  // Once the top score fails the bound of the measure ranked by, every word
  // left fails it too and nothing more can be printed; NaN scores, which
  // order nothing, keep the walk going to the end.
  const double bound = measure_ == Measure::kProb ? options_.min_prob
                       : measure_ == Measure::kLikelihood ? options_.min_likelihood
                                                          : options_.min_freq;
  const bool stop_early = !nan_;
  bool written = true;
  // With -u but no dictionary (it could not be loaded) nothing is printed.
  while (size_ > 0 && !(options_.unknown_only && dictionary == nullptr)) {
    if (stop_early && !(heap_[0].score > bound)) break;
    ReportRow row;
    fetch(heap_[0].entry, &row);
    row.prob = row.likelihood / row.freq;
    if (passes(row.freq, row.likelihood) &&
        (!options_.unknown_only || !dictionary->exact_match(row.word)) && !sink(row)) {
      written = false;
      break;
    }
    pop_top(heap_, &size_);
  }
  size_ = 0;
  nan_ = false;
  return written;
}

}  // namespace lumeth
