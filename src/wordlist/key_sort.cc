#include "wordlist/key_sort.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <thread>
#include <utility>

namespace lumeth {
namespace {

// The first byte pair of a key picks its bucket: most keys of -M 5 are a
// few characters, so a bucket is a few hundred to a few thousand words,
// sorted where they fit the cache, and one pass over the items does what
// a dozen levels of a comparison sort would.
constexpr int kBucketBits = 16;
constexpr size_t kBuckets = size_t{1} << kBucketBits;

size_t bucket_of(const RankItem& item) { return item.order >> (64 - kBucketBits); }

void set_order(std::string_view key, RankItem* item) {
  uint64_t order = 0;
  uint32_t tail = 0;
  for (size_t i = 0; i < 8; ++i) {
    order = order << 8 | (i < key.size() ? static_cast<unsigned char>(key[i]) : 0u);
  }
  for (size_t i = 8; i < 12; ++i) {
    tail = tail << 8 | (i < key.size() ? static_cast<unsigned char>(key[i]) : 0u);
  }
  item->order = order;
  item->order_tail = tail;
}

// set_order of an entry's key. A short key's bytes sit in the entry
// itself with zeros after them, which is what set_order puts past a key's
// end: two loads instead of a loop.
void set_order(const CandidateTable& table, const CandidateTable::Entry& entry,
               RankItem* item) {
  if (entry.key.is_long()) {
    set_order(table.key(entry), item);
    return;
  }
  uint64_t order;
  uint32_t tail;
  std::memcpy(&order, entry.key.bytes + 1, 8);
  std::memcpy(&tail, entry.key.bytes + 9, 4);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  order = __builtin_bswap64(order);
  tail = __builtin_bswap32(tail);
#endif
  item->order = order;
  item->order_tail = tail;
}

// Whether a's key sorts before b's: the orders first, the keys themselves
// only where those tie.
bool key_less(const CandidateTable& table, const RankItem& a, const RankItem& b) {
  if (a.order != b.order) return a.order < b.order;
  if (a.order_tail != b.order_tail) return a.order_tail < b.order_tail;
  return table.key(table.entry(a.entry)) < table.key(table.entry(b.entry));
}

// Items 0 to count - 1 cut into `threads` ranges: range r.
std::pair<size_t, size_t> range_of(size_t count, size_t threads, size_t r) {
  return std::make_pair(count * r / threads, count * (r + 1) / threads);
}

// fn(r) for every range r, each on a thread of its own (0 on the caller's).
template <typename Fn>
void on_ranges(size_t threads, const Fn& fn) {
  std::vector<std::thread> workers;
  for (size_t r = 1; r < threads; ++r) workers.emplace_back([&fn, r] { fn(r); });
  fn(size_t{0});
  for (std::thread& worker : workers) worker.join();
}

// Threads for `count` items: at least 65536 items each.
size_t threads_for(size_t count, size_t threads) {
  return std::max<size_t>(1, std::min<size_t>(threads, count >> 16));
}

// Each range's count of every bucket, over the table's entries on
// `threads` threads. visit(r, i, entry, item) sees every entry i of range r
// with its item's order set; a false return ends the range early.
template <typename Visit>
std::vector<std::vector<size_t>> count_buckets(const CandidateTable& table, size_t threads,
                                               const Visit& visit) {
  const size_t count = table.size();
  std::vector<std::vector<size_t>> counts(threads);
  on_ranges(threads, [&](size_t r) {
    std::vector<size_t>& mine = counts[r];
    mine.assign(kBuckets, 0);
    const auto [begin, end] = range_of(count, threads, r);
    RankItem item;
    for (size_t i = begin; i < end; ++i) {
      const CandidateTable::Entry& e = table.entry(static_cast<uint32_t>(i));
      set_order(table, e, &item);
      ++mine[bucket_of(item)];
      if (!visit(r, i, e, item)) return;
    }
  });
  return counts;
}

}  // namespace

void sort_by_key(const CandidateTable& table, RankItem* items, size_t threads) {
  const size_t count = table.size();
  threads = threads_for(count, threads);
  // Each range's count of every bucket; then each range puts its items
  // straight into its own share of every bucket, so that both passes run
  // on all threads and nothing is moved twice. The order within a bucket
  // does not matter: keys are distinct, and the buckets are sorted next.
  std::vector<std::vector<size_t>> counts = count_buckets(
      table, threads,
      [](size_t, size_t, const CandidateTable::Entry&, const RankItem&) { return true; });
  std::vector<size_t> start(kBuckets + 1, 0);
  for (size_t b = 0; b < kBuckets; ++b) {
    size_t at = start[b];
    for (std::vector<size_t>& c : counts) {
      const size_t n = c[b];
      c[b] = at;  // from here on: where the range's next item of b goes
      at += n;
    }
    start[b + 1] = at;
  }
  on_ranges(threads, [&](size_t r) {
    std::vector<size_t>& next = counts[r];
    const auto [begin, end] = range_of(count, threads, r);
    RankItem item;
    for (size_t i = begin; i < end; ++i) {
      item.entry = static_cast<uint32_t>(i);
      set_order(table, table.entry(item.entry), &item);
      items[next[bucket_of(item)]++] = item;
    }
  });
  const auto less = [&table](const RankItem& a, const RankItem& b) {
    return key_less(table, a, b);
  };
  // The buckets, a batch at a time to whichever thread is free.
  constexpr size_t kBatch = 256;
  std::atomic<size_t> taken{0};
  const auto sort_buckets = [&] {
    for (size_t first; (first = taken.fetch_add(kBatch)) < kBuckets;) {
      for (size_t b = first; b < first + kBatch; ++b) {
        if (start[b + 1] - start[b] > 1) std::sort(items + start[b], items + start[b + 1], less);
      }
    }
  };
  std::vector<std::thread> workers;
  for (size_t t = 1; t < threads; ++t) workers.emplace_back(sort_buckets);
  sort_buckets();
  for (std::thread& worker : workers) worker.join();
}

bool find_high_places(const CandidateTable& table, const Ranker& ranker, size_t threads,
                      size_t limit, std::vector<KeyPlace>* places) {
  places->clear();
  const size_t count = table.size();
  threads = threads_for(count, threads);
  const double bound = ranker.bound();
  // Each range's count of every bucket, and its words above the bound.
  std::vector<std::vector<RankItem>> highs(threads);
  std::atomic<bool> give_up{false};
  const std::vector<std::vector<size_t>> counts = count_buckets(
      table, threads,
      [&](size_t r, size_t i, const CandidateTable::Entry& e, const RankItem& order) {
        const double score = ranker.score(e.freq, e.likelihood);
        if (score > bound) {
          if (highs[r].size() >= limit) {
            give_up = true;
            return false;
          }
          RankItem item = order;
          item.entry = static_cast<uint32_t>(i);
          highs[r].push_back(item);
        } else if (score != score) {
          give_up = true;
          return false;
        }
        return true;
      });
  if (give_up) return false;
  std::vector<RankItem> high;
  for (std::vector<RankItem>& h : highs) {
    high.insert(high.end(), h.begin(), h.end());
    std::vector<RankItem>().swap(h);
  }
  if (high.size() > limit) return false;
  const auto less = [&table](const RankItem& a, const RankItem& b) {
    return key_less(table, a, b);
  };
  std::sort(high.begin(), high.end(), less);
  // first[b]: how many words above the bound sort before bucket b; they
  // are contiguous in key order, those of b from first[b] to first[b + 1].
  std::vector<uint32_t> first(kBuckets + 1, 0);
  for (const RankItem& h : high) ++first[bucket_of(h) + 1];
  for (size_t b = 0; b < kBuckets; ++b) first[b + 1] += first[b];
  // below[k]: the words at or below the bound that sort after exactly k
  // words above it. A bucket without such words adds all its words at
  // once; in the others each low word is placed among them.
  std::vector<std::vector<size_t>> below(threads);
  on_ranges(threads, [&](size_t r) {
    std::vector<size_t>& mine = below[r];
    mine.assign(high.size() + 1, 0);
    const auto [begin, end] = range_of(count, threads, r);
    RankItem item;
    for (size_t i = begin; i < end; ++i) {
      const CandidateTable::Entry& e = table.entry(static_cast<uint32_t>(i));
      set_order(table, e, &item);
      const size_t b = bucket_of(item);
      if (first[b] == first[b + 1]) continue;
      if (ranker.score(e.freq, e.likelihood) > bound) continue;
      item.entry = static_cast<uint32_t>(i);
      const auto at = std::lower_bound(high.begin() + first[b], high.begin() + first[b + 1],
                                       item, less);
      ++mine[static_cast<size_t>(at - high.begin())];
    }
  });
  std::vector<size_t> total(high.size() + 1, 0);
  for (const std::vector<size_t>& mine : below) {
    for (size_t k = 0; k <= high.size(); ++k) total[k] += mine[k];
  }
  for (size_t b = 0; b < kBuckets; ++b) {
    if (first[b] != first[b + 1]) continue;
    for (const std::vector<size_t>& c : counts) total[first[b]] += c[b];
  }
  places->reserve(high.size());
  size_t before = 0;
  for (size_t k = 0; k < high.size(); ++k) {
    before += total[k];
    places->push_back(KeyPlace{high[k].entry, before});
    ++before;
  }
  return true;
}

}  // namespace lumeth
