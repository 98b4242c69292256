#include "wordlist/word_list.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "common/number.h"
#include "common/tagged_row.h"
#include "wordlist/key_sort.h"
#include "wordlist/ranking.h"

namespace lumeth {

WordList::WordList(std::string_view sort_key, double min_freq, double min_prob,
                   double min_likelihood, int max_length, bool unknown_only)
    : report_{std::string(sort_key), min_freq, min_prob, min_likelihood, unknown_only},
      max_length_(max_length),
      maker_(max_length),
      table_(std::make_unique<CandidateTable>()) {}

void WordList::add_rows(const StringList& rows) { collect(rows); }

void WordList::set_row_form(RowForm form) {
  row_form_ = form;
  maker_ = CandidateMaker(max_length_, form);
}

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
  std::string line;
  return report_rows(report_, dictionary, [&](const ReportRow& row) {
    format_report_line(row, &line);
    return sink(line);
  });
}

bool WordList::report_rows(const ReportOptions& options,
                           const DictionaryTrie* dictionary,
                           const ReportRowSink& sink) const {
  if (options.unknown_only && dictionary == nullptr) return true;
  const CandidateTable& table = *table_;
  const size_t count = table.size();
  const auto fetch = [&table](uint32_t entry, ReportRow* row) {
    const CandidateTable::Entry& e = table.entry(entry);
    row->word = table.key(e);
    row->freq = e.freq;
    row->likelihood = e.likelihood;
  };
  {
    // Usually few words score above the bound: only they are sorted and
    // ranked, the others counted as places between them.
    RankerSettings settings;
    settings.low_words_as_places = true;
    Ranker ranker(options, settings);
    if (!ranker.ranks() || count == 0) return true;
    std::vector<KeyPlace> places;
    if (find_high_places(table, ranker, threads_, count / 16, &places)) {
      size_t placed = 0;
      for (const KeyPlace& place : places) {
        ranker.add_places(place.before - placed);
        const CandidateTable::Entry& e = table.entry(place.entry);
        ranker.push(e.freq, e.likelihood, place.entry);
        placed = place.before + 1;
      }
      ranker.add_places(count - placed);
      return ranker.drain(fetch, dictionary, sink);
    }
  }

  // The words go to the ranker in ascending byte order of their keys,
  // sorted in the ranker's own room.
  Ranker ranker(options);
  RankItem* items = ranker.room(count);
  sort_by_key(table, items, threads_);
  // The scores, each entry asked for a few words ahead (the words are in
  // key order, their entries anywhere).
  for_ranges(count, threads_, [&](size_t begin, size_t end) {
    constexpr size_t kAhead = 16;
    for (size_t i = begin; i < end; ++i) {
      if (i + kAhead < end) __builtin_prefetch(&table.entry(items[i + kAhead].entry));
      const CandidateTable::Entry& e = table.entry(items[i].entry);
      items[i].score = ranker.score(e.freq, e.likelihood);
    }
  });
  ranker.add_written(count);
  return ranker.drain(fetch, dictionary, sink);
}

}  // namespace lumeth
