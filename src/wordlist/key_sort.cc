#include "wordlist/key_sort.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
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

}  // namespace

void sort_by_key(const CandidateTable& table, RankItem* items, size_t threads) {
  const size_t count = table.size();
  threads = std::max<size_t>(1, std::min<size_t>(threads, count >> 16));
  // Each range's count of every bucket; then each range puts its items
  // straight into its own share of every bucket, so that both passes run
  // on all threads and nothing is moved twice. The order within a bucket
  // does not matter: keys are distinct, and the buckets are sorted next.
  std::vector<std::vector<size_t>> counts(threads);
  const auto range_of = [count, threads](size_t r) {
    return std::make_pair(count * r / threads, count * (r + 1) / threads);
  };
  const auto on_ranges = [threads](const auto& fn) {
    std::vector<std::thread> workers;
    for (size_t r = 1; r < threads; ++r) workers.emplace_back([&fn, r] { fn(r); });
    fn(size_t{0});
    for (std::thread& worker : workers) worker.join();
  };
  on_ranges([&](size_t r) {
    std::vector<size_t>& mine = counts[r];
    mine.assign(kBuckets, 0);
    const auto [begin, end] = range_of(r);
    RankItem item;
    for (size_t i = begin; i < end; ++i) {
      set_order(table, table.entry(static_cast<uint32_t>(i)), &item);
      ++mine[bucket_of(item)];
    }
  });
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
  on_ranges([&](size_t r) {
    std::vector<size_t>& next = counts[r];
    const auto [begin, end] = range_of(r);
    RankItem item;
    for (size_t i = begin; i < end; ++i) {
      item.entry = static_cast<uint32_t>(i);
      set_order(table, table.entry(item.entry), &item);
      items[next[bucket_of(item)]++] = item;
    }
  });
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
