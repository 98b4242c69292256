// The word list: candidate words collected over a whole run, and their
// ranked report.
#pragma once
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/string_list.h"
#include "wordlist/candidate_maker.h"
#include "wordlist/candidate_table.h"
#include "wordlist/dictionary_trie.h"
#include "wordlist/ranking.h"

namespace lumeth {

// Receives one report line, "\n" included. Returns false when the line could
// not be written; the report then stops.
using ReportSink = std::function<bool(std::string_view line)>;

class WordList {
 public:
  // The -s, -F, -P, -L, -M and -u values. Stores them; cannot fail.
  WordList(std::string_view sort_key, double min_freq, double min_prob,
           double min_likelihood, int max_length, bool unknown_only);
  WordList(const WordList&) = delete;
  WordList& operator=(const WordList&) = delete;

  // Collects the tagged rows of one input line (the tagger's summary line,
  // one row per character, the empty row) and counts every candidate word
  // of up to max_length characters with the probability that it is exactly
  // one word there. Rows ending without the empty row still form their own
  // sentence: nothing reaches across calls. Each word's counts are summed
  // in input order; sums therefore come out the same on every run (and
  // through ParallelCollector on any number of threads).
  void add_rows(const StringList& rows);
  void add_rows(const std::vector<std::string_view>& rows);
  // The form of the rows add_rows takes (in full unless set): to be set
  // before any row is added. A ParallelCollector made after it takes the
  // same form.
  void set_row_form(RowForm form);

  // Ranks the words by the -s measure, largest first (equal scores in the
  // fixed heap order), and hands `sink` one line "word\tprob\tfreq\t
  // likelihood\n" per word whose prob, freq and likelihood all exceed
  // their bounds and, with -u, that `dictionary` does not hold. An -s value
  // other than "prob", "likelihood" and "freq" ranks nothing.
  //
  // With -u the caller opens the dictionary before reading any input and
  // passes it here; given none (null), the report prints nothing, as a run
  // whose dictionary cannot be loaded does. Without -u `dictionary` is not
  // used. Returns false as soon as `sink` does, true otherwise. While it
  // runs the report holds 16 bytes more per candidate. Calling it again
  // gives the same lines.
  bool write_report(const DictionaryTrie* dictionary,
                    const ReportSink& sink) const;

  // Adds counts summed elsewhere (a partial table's) for `word`, as if
  // its occurrences had been collected here.
  void add_counts(std::string_view word, double freq, double likelihood);

  // The report's order and bounds, and one word of it (ranking.h).
  using ReportOptions = lumeth::ReportOptions;
  using ReportRow = lumeth::ReportRow;
  using ReportRowSink = lumeth::ReportRowSink;
  // The rows write_report prints, in its order, ranked and bounded by
  // `options` instead of the values given to the constructor.
  bool report_rows(const ReportOptions& options, const DictionaryTrie* dictionary,
                   const ReportRowSink& sink) const;

  struct WordStats {
    double freq;
    double likelihood;
  };
  // The counts of one candidate word so far, if it was seen.
  std::optional<WordStats> find(std::string_view word) const;

  // Number of distinct candidate words.
  size_t size() const { return table_->size(); }
  // Bytes held for the candidates, and the part of it that is key bytes:
  // about 40 bytes per candidate besides its key.
  size_t memory_bytes() const { return table_->memory_bytes(); }
  size_t key_bytes() const { return table_->key_bytes(); }

  bool unknown_only() const { return report_.unknown_only; }
  const CandidateTable& table() const { return *table_; }

 private:
  friend class ParallelCollector;

  template <typename Rows>
  void collect(const Rows& rows);
  void add_pending();

  ReportOptions report_;
  int max_length_;
  RowForm row_form_ = RowForm::kFull;

  CandidateMaker maker_;
  // Candidates waiting to be added, and the bytes of their long keys.
  std::vector<Candidate> pending_;
  std::string long_keys_;
  std::unique_ptr<CandidateTable> table_;
  // Threads the report sorts and scores on (ParallelCollector's).
  size_t threads_ = 1;
};

}  // namespace lumeth
