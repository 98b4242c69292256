// K-way merge of partial word tables, and the candidate collector that
// spills sorted runs to disk when its table outgrows a memory bound.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/output_file.h"
#include "wordlist/dictionary_trie.h"
#include "wordlist/parallel_collector.h"
#include "wordlist/ranking.h"
#include "wordlist/word_list.h"
#include "wordtable/partial_table.h"

namespace lumeth {

// Empty when every table may be merged with the first, else why not.
std::string check_origins(const std::vector<PartialTableReader*>& tables);

// A merged record as TableMerger::next gives it: `word` stays valid until
// the merger's next call.
struct MergedRecord {
  std::string_view word;
  double freq = 0;
  double likelihood = 0;
};

// Reads the union of open tables in word order. A word held by several
// tables comes out once, its freq and likelihood summed in the order the
// tables are given (the first table's figures, plus the second's, ...).
class TableMerger {
 public:
  // The readers must be open, past their headers, and outlive the merger.
  explicit TableMerger(std::vector<PartialTableReader*> tables);
  ~TableMerger();
  TableMerger(const TableMerger&) = delete;
  TableMerger& operator=(const TableMerger&) = delete;

  // From now on each table that can seek is read and checked on a thread
  // of its own, a few blocks ahead of the merge (see
  // PartialTableReader::read_ahead), unless there are more than
  // kReadAheadTables.
  void read_ahead();
  static constexpr size_t kReadAheadTables = 8;

  // The next merged record; false at the end, or on a fault of any table
  // (error() names it).
  bool next(TableRecord* record);
  bool next(MergedRecord* record);
  const std::string& error() const { return error_; }
  // The input lines of all tables; known at the end.
  uint64_t lines() const;

  // Whether restart() can work: every table can be read again.
  bool can_restart() const;
  // Goes back to the first merged record; false when a table cannot be
  // read again (error() says why).
  bool restart();

 private:
  // Where a table is read: its current record is record `pos` of `block`.
  struct Cursor {
    std::unique_ptr<RecordBlock> block;
    size_t pos = 0;
    size_t size = 0;  // records in `block`
    std::string_view word;
    bool live = false;  // has a current record
  };

  bool advance(size_t table);
  bool next_block(size_t table);
  void take(size_t table, MergedRecord* record);
  void push(size_t table);
  size_t pop();

  std::vector<PartialTableReader*> tables_;
  std::vector<Cursor> cursors_;
  std::vector<size_t> heap_;   // tables with a current record, least first
  std::vector<size_t> taken_;  // tables of the record given last, to advance
  bool reading_ahead_ = false;
  bool started_ = false;
  std::string error_;
};

// The report of the words of `merger`: the lines WordList::report_rows gives
// for a list that collected the same words with the same figures, without
// holding the words a hash table and sort would need: the records come in
// key order and go to the ranker as they are read; only the words that
// pass every bound are kept, and where the tables can be read again, only
// the words above the bound of the measure ranked by take room in the
// ranking (RankerSettings::low_words_as_places; a NaN score has the merger
// restart and rank every word). Reads the tables ahead (read_ahead()).
// False on a fault of a table (merger->error() says which) or when `sink`
// returns false. Throws std::bad_alloc when memory runs out.
bool report_merged(TableMerger* merger, const ReportOptions& options,
                   const DictionaryTrie* dictionary, const ReportRowSink& sink);

// Copies every record of `merger` into a new table on `out`. Returns the
// number of records through `records`; false with `error` on a fault.
bool write_merged(TableMerger* merger, const TableOrigin& origin,
                  ByteOutput* out, uint64_t* records, std::string* error);

// Where tables go: a path, written as every program writes a file the user
// names (common/output_file.h: whole or not at all), or standard output for
// "-".
class TableFile : public ByteOutput {
 public:
  TableFile() = default;
  TableFile(const TableFile&) = delete;
  TableFile& operator=(const TableFile&) = delete;

  bool open(const std::string& path, std::string* error);
  bool write(std::string_view bytes) override;
  bool commit(std::string* error);
  // Removes the temporary file, leaving `path` as it was.
  void discard();

 private:
  bool to_stdout_ = false;
  OutputFile file_;
  std::string error_;  // the first write error
  int write_errno_ = 0;
};

// Collects the candidates of tagged rows as lumeth -f wordlist does, into
// one table in memory or, with a memory bound, into sorted runs written to
// a private directory whenever the table and its sort would pass the bound.
class CandidateCollector {
 public:
  // The runs go to a new directory under `temp_dir`, made on the first
  // spill and removed with everything in it by the destructor. A bound of
  // 0 keeps everything in memory, counted on `threads` threads (see
  // ParallelCollector); with a bound, whose checks follow every line,
  // counting stays on the caller's thread. `rows` is the form of the rows
  // add_rows takes (WordList::set_row_form).
  CandidateCollector(const TableOrigin& origin, size_t memory_bound,
                     std::string temp_dir, size_t threads = 1,
                     RowForm rows = RowForm::kFull);
  ~CandidateCollector();
  CandidateCollector(const CandidateCollector&) = delete;
  CandidateCollector& operator=(const CandidateCollector&) = delete;

  // The tagged rows of one input line, as WordList::add_rows takes them.
  // False once a run could not be written (see error()); rows after that
  // are not collected.
  bool add_rows(const std::vector<std::string_view>& rows);
  // Waits until every line handed over is counted; throws std::bad_alloc
  // when memory ran out meanwhile. write() calls it too.
  void finish();
  // Writes the table of everything collected, merging the runs, if any.
  bool write(uint64_t lines, ByteOutput* out, std::string* error);

  size_t runs() const { return runs_.size(); }
  const std::string& error() const { return error_; }

  // Bytes a table of `entries` candidates needs beyond memory_bytes() to be
  // sorted and to grow once more.
  static size_t overhead_bytes(size_t entries) { return entries * 32; }
  // Runs merged at once; more are merged in passes.
  static constexpr size_t kMergeFanIn = 64;

 private:
  bool spill();
  bool make_run_path(std::string* path);
  bool merge_runs(size_t first, size_t count, ByteOutput* out,
                  std::string* error);

  TableOrigin origin_;
  size_t memory_bound_;
  size_t threads_;
  RowForm row_form_;
  std::string temp_dir_;
  std::string run_dir_;
  std::unique_ptr<WordList> words_;
  std::unique_ptr<ParallelCollector> collector_;  // without a bound
  std::vector<std::string> runs_;   // in input order
  std::vector<std::string> files_;  // every file made, removed at the end
  std::string error_;
};

// Writes the words of `words` in word order to `writer`, sorting them on up
// to `threads` threads.
bool write_sorted(const WordList& words, PartialTableWriter* writer,
                  size_t threads = 1);

}  // namespace lumeth
