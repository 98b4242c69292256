// The candidates of a table in ascending byte order of their keys, for the
// report's ranking and for partial tables.
#pragma once
#include <cstddef>
#include <thread>
#include <vector>

#include "wordlist/candidate_table.h"
#include "wordlist/ranking.h"

namespace lumeth {

// Runs fn(begin, end) over `count` items cut into up to `threads` ranges of
// at least 65536, one on the calling thread.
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

// Sets items[0, table.size()) to every entry of `table`, in ascending
// unsigned byte order of the keys (`entry`; `order` and `order_tail` are
// left holding the key's first twelve bytes), on up to `threads` threads.
// Keys are distinct, so the order is the same on any number of threads.
void sort_by_key(const CandidateTable& table, RankItem* items, size_t threads);

// A word of a table and how many of the table's words sort before its key.
struct KeyPlace {
  uint32_t entry;
  size_t before;
};

// The words of `table` that `ranker` scores above its bound, in ascending
// key order, each with its place among all the table's words in that
// order, found without sorting the others, on up to `threads` threads.
// False (with `places` unspecified) when a score is NaN or more than
// `limit` words score above the bound: the caller then sorts every word.
bool find_high_places(const CandidateTable& table, const Ranker& ranker, size_t threads,
                      size_t limit, std::vector<KeyPlace>* places);

}  // namespace lumeth
