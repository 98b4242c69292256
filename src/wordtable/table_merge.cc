/*
 * Merges sorted tables of words with their freq and likelihood, and makes such tables from tagged
 * rows. Rows gather in a WordList; when a memory bound is passed, the list is sorted, written out
 * as a run and started afresh, and the final write joins the runs with the remainder. The joining
 * is a merge with one cursor per table: the least current word is taken, equal words are summed in
 * table order, and the tables used move on at the following call. Reports and merged tables pull
 * records until next() returns false, then look at error() to tell a fault from the end.
 */
#include "wordtable/table_merge.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "wordlist/key_sort.h"

namespace lumeth {
namespace {

// File output that remembers why a write failed.
class StdioOutput : public ByteOutput {
 public:
  explicit StdioOutput(std::FILE* file) : file_(file) {}
  bool write(std::string_view bytes) override {
    if (std::fwrite(bytes.data(), 1, bytes.size(), file_) == bytes.size()) return true;
    // Saved at once, because the fclose that follows a failed write may change errno.
    errno_ = errno;
    return false;
  }
  int error_number() const { return errno_; }

 private:
  std::FILE* file_;
  int errno_ = 0;
};

std::string errno_text(int number) {
  return number != 0 ? std::strerror(number) : "write error";
}

}  // namespace

// Each table is compared with the first alone, so with three tables the pairs are 0-1 and 0-2. No
// table or a single one passes.
std::string check_origins(const std::vector<PartialTableReader*>& tables) {
  for (size_t i = 1; i < tables.size(); ++i) {
    std::string why = origin_mismatch(tables[0]->origin(), tables[0]->name(),
                                      tables[i]->origin(), tables[i]->name());
    if (!why.empty()) return why;
  }
  return std::string();
}

// `cursors_` takes its size from the member `tables_`, which is declared and so initialised before
// it; the parameter has been moved from by then.
TableMerger::TableMerger(std::vector<PartialTableReader*> tables)
    : tables_(std::move(tables)), cursors_(tables_.size()) {}

TableMerger::~TableMerger() = default;

void TableMerger::read_ahead() {
  // A thread a table: beyond a few tables they would only take turns.
  if (tables_.size() > kReadAheadTables) return;
  // Remembered so that restart() can set the tables reading ahead again after rewinding them.
  reading_ahead_ = true;
  for (PartialTableReader* table : tables_) table->read_ahead();
}

bool TableMerger::can_restart() const {
  for (const PartialTableReader* table : tables_) {
    if (!table->can_rewind()) return false;
  }
  return true;
}

// Puts the merger back in its state before the first next(). The cursors are built anew because
// their word views point into blocks of the earlier pass, and with `started_` false the next call
// loads every table again.
bool TableMerger::restart() {
  cursors_.clear();
  cursors_.resize(tables_.size());
  heap_.clear();
  taken_.clear();
  started_ = false;
  error_.clear();
  for (PartialTableReader* table : tables_) {
    if (!table->rewind()) {
      error_ = table->error();
      return false;
    }
  }
  if (reading_ahead_) read_ahead();
  return true;
}

// Least word first; equal words by table order, so that sums go in it.
void TableMerger::push(size_t table) {
  heap_.push_back(table);
  // Larger parents slide down into the hole and `table` is stored once at the end. Its cursor must
  // be live, as its word is the key. If table 2 is on top with "b" and table 0 arrives with "b",
  // the tie moves 2 down and 0 comes first.
  size_t hole = heap_.size() - 1;
  const std::string_view word = cursors_[table].word;
  while (hole > 0) {
    const size_t parent = (hole - 1) / 2;
    const size_t p = heap_[parent];
    const int c = compare_words(cursors_[p].word, word);
    if (c < 0 || (c == 0 && p < table)) break;
    heap_[hole] = p;
    hole = parent;
  }
  heap_[hole] = table;
}

// Takes the least table off a heap that must not be empty, and sifts the last element down from
// the root. With tables 1, 0, 2 in the heap holding "a", "b", "c", it returns 1; table 2 is to be
// placed again, 0 moves up as the lesser, and the heap becomes 0, 2.
size_t TableMerger::pop() {
  const size_t top = heap_[0];
  const size_t last = heap_.back();
  heap_.pop_back();
  const size_t n = heap_.size();
  if (n == 0) return top;
  auto less = [this](size_t a, size_t b) {
    const int c = compare_words(cursors_[a].word, cursors_[b].word);
    return c < 0 || (c == 0 && a < b);
  };
  size_t hole = 0;
  while (true) {
    size_t child = 2 * hole + 1;
    if (child >= n) break;
    if (child + 1 < n && less(heap_[child + 1], heap_[child])) ++child;
    if (!less(heap_[child], last)) break;
    heap_[hole] = heap_[child];
    hole = child;
  }
  heap_[hole] = last;
  return top;
}

// Moves `table` to its next record, if any (Cursor::live); false on its
// fault.
inline bool TableMerger::advance(size_t table) {
  Cursor& cursor = cursors_[table];
  // A fresh cursor has pos 0 and size 0, so the increment gives 1 < 0, which fails, and the first
  // block is fetched without a case of its own.
  if (++cursor.pos < cursor.size) {
    cursor.word = cursor.block->word(cursor.pos);
    return true;
  }
  return next_block(table);
}

// Refills the cursor's one block, which ends the life of word views into the previous records.
// That is why next() puts off advancing until the caller is done with its record.
bool TableMerger::next_block(size_t table) {
  Cursor& cursor = cursors_[table];
  cursor.pos = 0;
  cursor.size = 0;
  if (cursor.block == nullptr) cursor.block = std::make_unique<RecordBlock>();
  // A block handed over must hold at least one record, as word 0 is read straight away.
  if (tables_[table]->next_block(cursor.block.get())) {
    cursor.size = cursor.block->size();
    cursor.word = cursor.block->word(0);
    cursor.live = true;
    return true;
  }
  cursor.live = false;
  // The reader returns false both at its end and on a fault; its error text tells them apart. A
  // plain end returns true with `live` false, so the other tables go on.
  if (!tables_[table]->error().empty()) {
    error_ = tables_[table]->error();
    return false;
  }
  return true;
}

// Adds the current record of `table` to `record`: the first taken gives
// the word and the figures, the others add theirs in turn.
inline void TableMerger::take(size_t table, MergedRecord* record) {
  const Cursor& cursor = cursors_[table];
  const RecordBlock::Figures& figures = cursor.block->figures(cursor.pos);
  if (taken_.empty()) {
    record->word = cursor.word;
    record->freq = figures.freq;
    record->likelihood = figures.likelihood;
  } else {
    record->freq += figures.freq;
    record->likelihood += figures.likelihood;
  }
  taken_.push_back(table);
}

bool TableMerger::next(MergedRecord* record) {
  if (!error_.empty()) return false;
  // The tables of the record given last move on only now, so that its word
  // stays where it is until this call.
  if (!started_) {
    started_ = true;
    // On the first call every table counts as taken, so the loop below loads the first record of
    // each.
    for (size_t i = 0; i < tables_.size(); ++i) taken_.push_back(i);
  }
  const bool in_heap = tables_.size() > 2;
  for (size_t table : taken_) {
    if (!advance(table)) return false;
    // A table that has run out is not pushed again, so the heap holds live cursors only.
    if (in_heap && cursors_[table].live) push(table);
  }
  taken_.clear();
  if (!in_heap) {
    // One or two tables, the usual case, need no heap.
    const bool first = !cursors_.empty() && cursors_[0].live;
    const bool second = cursors_.size() > 1 && cursors_[1].live;
    if (first && second) {
      const int c = compare_words(cursors_[0].word, cursors_[1].word);
      // Equal words satisfy both tests, so both tables are taken, table 0 first: freq 2 and freq 3
      // give one record with 5, and both advance at the next call.
      if (c <= 0) take(0, record);
      if (c >= 0) take(1, record);
    } else if (first || second) {
      take(first ? 0 : 1, record);
    }
    return !taken_.empty();
  }
  if (heap_.empty()) return false;
  // Ties leave the heap in table order, which fixes the order of the floating-point sums. The
  // record's word keeps pointing into the first table's block, which stays put while the others
  // are added.
  take(pop(), record);
  while (!heap_.empty() && cursors_[heap_[0]].word == record->word) take(pop(), record);
  return true;
}

bool TableMerger::next(TableRecord* record) {
  MergedRecord merged;
  if (!next(&merged)) return false;
  // Copies the word, so this form of the record outlives the next call, unlike the view in
  // MergedRecord.
  record->word.assign(merged.word);
  record->freq = merged.freq;
  record->likelihood = merged.likelihood;
  return true;
}

uint64_t TableMerger::lines() const {
  uint64_t lines = 0;
  for (const PartialTableReader* table : tables_) lines += table->lines();
  return lines;
}

bool report_merged(TableMerger* merger, const ReportOptions& options,
                   const DictionaryTrie* dictionary, const ReportRowSink& sink) {
  merger->read_ahead();
  // Words at or below the bound need no place of their own in the ranking
  // unless a score is NaN; if one is, the tables are read again and every
  // word ranked whole. Tables that cannot be read again are so from the
  // start.
  RankerSettings settings;
  settings.low_words_as_places = merger->can_restart();
  // A word failing a bound is never printed, yet its place in the heap
  // orders equal scores: it is ranked under kFails, its bytes not kept.
  constexpr uint32_t kFails = UINT32_MAX;
  struct Kept {
    size_t end;  // of its bytes in `words`
    double freq;
    double likelihood;
  };
  std::vector<Kept> kept;
  std::string words;
  while (true) {
    // Each pass needs a new ranker, since one that has lost its ranking cannot be carried on with
    // other settings.
    Ranker ranker(options, settings);
    MergedRecord record;
    while (merger->next(&record)) {
      if (!ranker.ranks()) continue;  // the tables are still read through
      uint32_t entry = kFails;
      if (ranker.passes(record.freq, record.likelihood)) {
        // Entry numbers stay below kFails, so a kept word can never be taken for a failing one.
        if (kept.size() >= kFails) throw std::bad_alloc();
        entry = static_cast<uint32_t>(kept.size());
        words.append(record.word);
        kept.push_back(Kept{words.size(), record.freq, record.likelihood});
      }
      ranker.push(record.freq, record.likelihood, entry);
      if (ranker.lost()) break;
    }
    // Starting over also empties the kept words, because entries are numbered from 0 again. The
    // second pass ranks every word in full.
    if (ranker.lost()) {
      if (!merger->restart()) return false;
      settings.low_words_as_places = false;
      kept.clear();
      words.clear();
      continue;
    }
    // Checked before draining, so that a table that broke off midway yields no partial report.
    if (!merger->error().empty()) return false;
    return ranker.drain(
        [&](uint32_t entry, ReportRow* row) {
          if (entry == kFails) {
            row->word = std::string_view();
            row->freq = row->likelihood = std::numeric_limits<double>::quiet_NaN();
            return;
          }
          // Words lie end to end in one string, each starting where the one before ends. After
          // "ab" and "cde" the ends are 2 and 5, so entry 1 starts at 2 and is 3 bytes long. The
          // views hold because nothing is appended while draining.
          const size_t begin = entry == 0 ? 0 : kept[entry - 1].end;
          row->word = std::string_view(words).substr(begin, kept[entry].end - begin);
          row->freq = kept[entry].freq;
          row->likelihood = kept[entry].likelihood;
        },
        dictionary, sink);
  }
}

bool write_merged(TableMerger* merger, const TableOrigin& origin,
                  ByteOutput* out, uint64_t* records, std::string* error) {
  PartialTableWriter writer(origin, out);
  MergedRecord record;
  while (merger->next(&record)) {
    if (!writer.add(record.word, record.freq, record.likelihood)) {
      *error = writer.error();
      return false;
    }
  }
  if (!merger->error().empty()) {
    *error = merger->error();
    return false;
  }
  // The merger's line count is known only once all tables are read to their end, so it is asked
  // for after the loop.
  if (!writer.finish(merger->lines())) {
    *error = writer.error();
    return false;
  }
  *records = writer.records();
  return true;
}

bool TableFile::open(const std::string& path, std::string* error) {
  discard();
  error_.clear();
  write_errno_ = 0;
  to_stdout_ = path == "-";
  return to_stdout_ || file_.open(path, error);
}

bool TableFile::write(std::string_view bytes) {
  // After the first failure nothing more is written, and commit() reports that first reason.
  if (!error_.empty() || write_errno_ != 0) return false;
  if (!to_stdout_) return file_.write(bytes, &error_);
  if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size()) return true;
  write_errno_ = errno != 0 ? errno : EIO;
  return false;
}

bool TableFile::commit(std::string* error) {
  if (!to_stdout_) {
    // A path with a failed write is discarded, never put in place, even if the caller ignored the
    // result of write().
    if (!error_.empty()) {
      *error = error_;
      discard();
      return false;
    }
    return file_.commit(error);
  }
  // Output still buffered by stdio may fail only at the flush, so success is not known before it.
  // EIO stands in when errno is 0, since 0 means no error here.
  if (write_errno_ == 0 && std::fflush(stdout) != 0) write_errno_ = errno != 0 ? errno : EIO;
  if (write_errno_ != 0) {
    *error = "cannot write the standard output: " + errno_text(write_errno_);
    return false;
  }
  return true;
}

void TableFile::discard() {
  if (!to_stdout_) file_.discard();
}

bool write_sorted(const WordList& words, PartialTableWriter* writer, size_t threads) {
  const CandidateTable& table = words.table();
  const size_t count = table.size();
  std::vector<RankItem> items(count);
  sort_by_key(table, items.data(), threads);
  constexpr size_t kAhead = 16;
  for (size_t i = 0; i < count; ++i) {
    // Key order jumps about in the table's entries, so the one needed 16 steps later is fetched
    // into the cache early; the test keeps the index inside `items`.
    if (i + kAhead < count) __builtin_prefetch(&table.entry(items[i + kAhead].entry));
    const CandidateTable::Entry& e = table.entry(items[i].entry);
    if (!writer->add(table.key(e), e.freq, e.likelihood)) return false;
  }
  return true;
}

CandidateCollector::CandidateCollector(const TableOrigin& origin,
                                       size_t memory_bound, std::string temp_dir,
                                       size_t threads, RowForm rows)
    : origin_(origin),
      memory_bound_(memory_bound),
      // With a bound the sort's own buffers would pass it: one thread.
      threads_(memory_bound == 0 ? std::max<size_t>(1, threads) : 1),
      row_form_(rows),
      temp_dir_(std::move(temp_dir)),
      // Only the collecting is used: the report settings do not matter.
      words_(std::make_unique<WordList>("likelihood", 1.0, 0.5, 1.0,
                                        origin.max_length, false)) {
  words_->set_row_form(row_form_);
  // The parallel collector keeps a pointer to `words_`, whereas spill() replaces that list. So it
  // is made only without a bound, where no runs are written while collecting.
  if (memory_bound_ == 0) {
    collector_ = std::make_unique<ParallelCollector>(words_.get(), threads);
  }
}

CandidateCollector::~CandidateCollector() {
  // The collector goes first, as it works on `words_`. The files must go before the directory,
  // since rmdir removes only an empty one; unlinking a run already merged away just fails and is
  // ignored.
  collector_.reset();
  for (const std::string& file : files_) ::unlink(file.c_str());
  if (!run_dir_.empty()) ::rmdir(run_dir_.c_str());
}

void CandidateCollector::finish() {
  if (collector_ != nullptr) collector_->finish();
}

bool CandidateCollector::add_rows(const std::vector<std::string_view>& rows) {
  if (!error_.empty()) return false;
  if (collector_ != nullptr) {
    collector_->add_rows(rows);
    return true;
  }
  words_->add_rows(rows);
  // Checked after the whole line is added, so one line can take the table past the bound. The
  // allowance is 32 bytes an entry: 1,000 words count as 32,000 bytes on top of the table's own.
  if (memory_bound_ > 0 && words_->memory_bytes() +
                                   overhead_bytes(words_->size()) > memory_bound_) {
    return spill();
  }
  return true;
}

bool CandidateCollector::make_run_path(std::string* path) {
  if (run_dir_.empty()) {
    std::string pattern = (temp_dir_.empty() ? std::string("/tmp") : temp_dir_) +
                          "/lumeth-wordlist.XXXXXX";
    if (::mkdtemp(&pattern[0]) == nullptr) {
      error_ = "cannot make a directory for sorted runs under " +
               (temp_dir_.empty() ? std::string("/tmp") : temp_dir_) + ": " +
               std::strerror(errno);
      return false;
    }
    run_dir_ = pattern;
  }
  *path = run_dir_ + "/run" + std::to_string(files_.size());
  // Listed before it is opened, so that a file left half written is removed too. The list never
  // shrinks, which also keeps the run numbers unique across merge passes.
  files_.push_back(*path);
  return true;
}

bool CandidateCollector::spill() {
  if (words_->size() == 0) return true;
  std::string path;
  if (!make_run_path(&path)) return false;
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    error_ = "cannot write the sorted run " + path + ": " + std::strerror(errno);
    return false;
  }
  // Runs are appended in the order they are spilled, hence in input order, which later sums depend
  // on.
  runs_.push_back(path);
  StdioOutput out(file);
  PartialTableWriter writer(origin_, &out);
  // A run is written with a line count of 0; the caller of write() supplies the real count for the
  // final table.
  bool ok = write_sorted(*words_, &writer, threads_) && writer.finish(0);
  const int write_errno = out.error_number();
  // fclose writes out what is still buffered, so its failure spoils the run as much as a failed
  // write.
  if (std::fclose(file) != 0) ok = false;
  if (!ok) {
    error_ = "cannot write the sorted run " + path + ": " +
             (write_errno != 0 ? std::strerror(write_errno) : writer.error());
    return false;
  }
  // A new list gives back the memory of the old one. It must be made with the same settings and
  // row form as in the constructor, or later rows would be collected differently.
  words_ = std::make_unique<WordList>("likelihood", 1.0, 0.5, 1.0,
                                      origin_.max_length, false);
  words_->set_row_form(row_form_);
  return true;
}

bool CandidateCollector::merge_runs(size_t first, size_t count, ByteOutput* out,
                                    std::string* error) {
  // The readers own the open files and the merger only borrows pointers, so they are declared
  // first and destroyed last.
  std::vector<std::unique_ptr<PartialTableReader>> readers;
  std::vector<PartialTableReader*> tables;
  for (size_t i = first; i < first + count; ++i) {
    readers.push_back(std::make_unique<PartialTableReader>());
    if (!readers.back()->open(runs_[i], error)) return false;
    tables.push_back(readers.back().get());
  }
  TableMerger merger(tables);
  uint64_t records = 0;
  return write_merged(&merger, origin_, out, &records, error);
}

bool CandidateCollector::write(uint64_t lines, ByteOutput* out, std::string* error) {
  if (!error_.empty()) {
    *error = error_;
    return false;
  }
  // Lines may still be in the hands of counting threads; the table must not be sorted before they
  // are counted.
  finish();
  if (runs_.empty()) {
    PartialTableWriter writer(origin_, out);
    if (!write_sorted(*words_, &writer, threads_) || !writer.finish(lines)) {
      *error = writer.error();
      return false;
    }
    return true;
  }
  // What is left in memory becomes the last run, after all earlier input. An empty list adds none.
  if (!spill()) {
    *error = error_;
    return false;
  }
  // Frees the list before the merge needs memory. Nothing can be collected after this.
  words_.reset();
  // Consecutive runs are merged into one until few enough are left, so
  // that every sum still goes in input order.
  while (runs_.size() > kMergeFanIn) {
    std::vector<std::string> merged;
    // With 130 runs the groups are 0-63, 64-127 and 128-129, which leaves 3 runs and ends the
    // loop.
    for (size_t first = 0; first < runs_.size(); first += kMergeFanIn) {
      const size_t count = std::min(kMergeFanIn, runs_.size() - first);
      // A lone run at the end, such as the last of 129, is carried over without being copied.
      if (count == 1) {
        merged.push_back(runs_[first]);
        continue;
      }
      std::string path;
      if (!make_run_path(&path)) {
        *error = error_;
        return false;
      }
      std::FILE* file = std::fopen(path.c_str(), "wb");
      if (file == nullptr) {
        *error = "cannot write the sorted run " + path + ": " + std::strerror(errno);
        return false;
      }
      StdioOutput run_out(file);
      bool ok = merge_runs(first, count, &run_out, error);
      if (std::fclose(file) != 0 && ok) {
        ok = false;
        *error = "cannot write the sorted run " + path + ": " + std::strerror(errno);
      }
      if (!ok) return false;
      // Removed as soon as the merged run is closed, so that a pass does not hold all its input
      // and output on disk at once.
      for (size_t i = first; i < first + count; ++i) ::unlink(runs_[i].c_str());
      merged.push_back(path);
    }
    runs_.swap(merged);
  }
  // The runs count no lines: the input's count goes into the last table.
  std::vector<std::unique_ptr<PartialTableReader>> readers;
  std::vector<PartialTableReader*> tables;
  for (const std::string& run : runs_) {
    readers.push_back(std::make_unique<PartialTableReader>());
    if (!readers.back()->open(run, error)) return false;
    tables.push_back(readers.back().get());
  }
  // This last merge is not left to write_merged(), which would store the runs' summed line count,
  // 0, in place of `lines`.
  TableMerger merger(tables);
  PartialTableWriter writer(origin_, out);
  MergedRecord record;
  while (merger.next(&record)) {
    if (!writer.add(record.word, record.freq, record.likelihood)) {
      *error = writer.error();
      return false;
    }
  }
  if (!merger.error().empty()) {
    *error = merger.error();
    return false;
  }
  if (!writer.finish(lines)) {
    *error = writer.error();
    return false;
  }
  return true;
}

}  // namespace lumeth
