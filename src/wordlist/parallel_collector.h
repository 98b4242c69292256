// The word list's collecting spread over threads.
#pragma once
#include <cstddef>
#include <exception>
#include <memory>
#include <string_view>
#include <vector>

#include "common/string_list.h"
#include "wordlist/candidate_maker.h"
#include "wordlist/word_list.h"

namespace lumeth {

// Collects tagged rows into a WordList as WordList::add_rows does, on more
// threads: the caller's thread makes each line's candidates, and each of
// `threads` threads counts those of one part of the word list's table (the
// words of one range of key hashes). A word's occurrences all go to one
// part and are counted there in input order, so every sum, and so the
// report, is bit for bit what one thread gives.
class ParallelCollector {
 public:
  // `words` must be empty and outlive the collector; its table is split
  // into `threads` parts. With fewer than two threads everything happens
  // on the caller's thread, in add_rows.
  ParallelCollector(WordList* words, size_t threads);
  // Counts what is still pending, then stops the threads.
  ~ParallelCollector();
  ParallelCollector(const ParallelCollector&) = delete;
  ParallelCollector& operator=(const ParallelCollector&) = delete;

  // The rows of one input line, in input order.
  void add_rows(const std::vector<std::string_view>& rows);
  void add_rows(const StringList& rows);
  // Waits until every line handed over is counted; the word list may be
  // read after that. Rethrows what a counting thread threw (std::bad_alloc
  // when memory runs out); after that nothing more is counted.
  void finish();

 private:
  struct Batch;
  struct Worker;

  template <typename Rows>
  void collect(const Rows& rows);
  void send(size_t part);
  void rethrow_failure();

  WordList* words_;
  std::unique_ptr<CandidateMaker> maker_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<std::unique_ptr<Batch>> open_;  // per part, being filled
};

}  // namespace lumeth
