#include "wordlist/key_sort.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string_view>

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

}  // namespace

void sort_by_key(const CandidateTable& table, RankItem* items, size_t threads) {
  const size_t count = table.size();
  threads = std::max<size_t>(1, std::min<size_t>(threads, count >> 16));
  // The prefixes, and each range's count of every bucket.
  std::vector<std::vector<size_t>> counts(threads);
  std::atomic<size_t> slots{0};
  for_ranges(count, threads, [&](size_t begin, size_t end) {
    std::vector<size_t>& mine = counts[slots.fetch_add(1)];
    mine.assign(kBuckets, 0);
    for (size_t i = begin; i < end; ++i) {
      items[i].entry = static_cast<uint32_t>(i);
      set_order(table.key(table.entry(items[i].entry)), &items[i]);
      ++mine[bucket_of(items[i])];
    }
  });
  std::vector<size_t> start(kBuckets + 1, 0);
  for (size_t b = 0; b < kBuckets; ++b) {
    size_t total = 0;
    for (const std::vector<size_t>& c : counts) total += c.empty() ? 0 : c[b];
    start[b + 1] = start[b] + total;
  }
  // Each item moved straight to its bucket, in place: the one taken from
  // a place goes on to its own bucket until one for this bucket turns up.
  std::vector<size_t> next(start.begin(), start.end() - 1);
  for (size_t b = 0; b < kBuckets; ++b) {
    while (next[b] < start[b + 1]) {
      RankItem x = items[next[b]];
      size_t d = bucket_of(x);
      while (d != b) {
        std::swap(x, items[next[d]++]);
        d = bucket_of(x);
      }
      items[next[b]++] = x;
    }
  }
  const auto less = [&table](const RankItem& a, const RankItem& b) {
    if (a.order != b.order) return a.order < b.order;
    if (a.order_tail != b.order_tail) return a.order_tail < b.order_tail;
    return table.key(table.entry(a.entry)) < table.key(table.entry(b.entry));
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

}  // namespace lumeth
