#include "station/line_station.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "common/number.h"
#include "common/string_list.h"
#include "common/tagged_row.h"
#include "crf/sentence_tagger.h"
#include "features/morpheme_rows.h"
#include "tessra/analyser.h"

namespace lumeth {
namespace {

// Past these sizes a session drops its buffers after the line (see
// append_rows); ordinary lines stay far below them.
constexpr size_t kReleaseLineBytes = size_t{64} << 10;
constexpr size_t kReleaseRowsBytes = size_t{4} << 20;
// Taggers that may keep a long sentence's tables between the parts of a
// long line: as many parts are tagged at once (see kAheadPartBytes).
constexpr int kKeptTables = 2;

// The calling thread's CPU time: with more threads than cores, wall time
// would count the waits for a core as work.
int64_t now_ns() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

ModelCheck load_and_check(const std::string& path,
                          std::shared_ptr<const TaggingModel>* model) {
  ModelCheck check;
  std::string error;
  *model = TaggingModel::load(path, &error);
  if (*model == nullptr) {
    check.state = ModelCheck::State::kUnreadable;
    check.message = error;
    return check;
  }
  check.xsize = (*model)->xsize();
  if (check.xsize > kFeatureColumns) {
    check.state = ModelCheck::State::kTooManyColumns;
    check.message = "the model " + path + " needs " + std::to_string(check.xsize) +
                    " feature columns, but the program gives each character " +
                    std::to_string(kFeatureColumns);
    model->reset();
    return check;
  }
  check.state = ModelCheck::State::kReady;
  return check;
}

// The rows split_views(text, '\n', rows) gives, from `ends`, the offsets
// just past every "\n" of `text` in order: its lines but the empty ones,
// then an empty row after the last line end.
void rows_from_line_ends(std::string_view text, const std::vector<size_t>& ends,
                         std::vector<std::string_view>* rows) {
  if (ends.empty() || ends.back() != text.size()) {
    split_views(text, '\n', rows);
    return;
  }
  rows->resize(ends.size() + 1);
  std::string_view* row = rows->data();
  size_t start = 0;
  for (size_t end : ends) {
    if (end - 1 > start) *row++ = text.substr(start, end - 1 - start);
    start = end;
  }
  *row++ = std::string_view();
  rows->resize(static_cast<size_t>(row - rows->data()));
}

}  // namespace

TaggedLine& TaggedLine::operator=(const TaggedLine& other) {
  if (this == &other) return *this;
  number = other.number;
  error = other.error;
  line_ends = other.line_ends;  // before set_text, which reads it
  set_text(other.text);
  return *this;
}

void TaggedLine::set_text(std::string_view tagged) {
  text.assign(tagged.data(), tagged.size());
  split_views(text, '\n', &rows);
  // The next part's rows go on where these stop.
  if (!line_ends && !rows.empty() && rows.back().empty()) rows.pop_back();
}

// The model, loaded on its own thread: that takes about as long as
// analysing a few thousand lines, which the sessions do meanwhile.
struct LineStation::ModelLoad {
  struct Loaded {
    std::shared_ptr<const TaggingModel> model;
    ModelCheck check;
  };
  std::shared_future<std::shared_ptr<const Loaded>> future;

  bool ready() const {
    return !future.valid() ||
           future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }
};

LineStation::LineStation(const StationConfig& config) : config_(config) {}
LineStation::~LineStation() = default;

std::unique_ptr<LineStation> LineStation::create(const StationConfig& config,
                                                 std::string* error) {
  std::unique_ptr<LineStation> station(new LineStation(config));
  AnalyserOptions options;
  // An encoding the analyser does not know is analysed as Shift-JIS.
  const Encoding encoding = config.analyser.encoding;
  options.input_encoding = encoding == Encoding::kNone ? Encoding::kSjis : encoding;
  options.rc_path = config.analyser.rc_path;
  options.dictionary_dir = config.analyser.dictionary_dir;
  station->analyser_ = Analyser::create(options, error);
  if (station->analyser_ == nullptr) return nullptr;
  station->model_load_ = std::make_shared<ModelLoad>();
  if (!config.tagger.model_path.empty()) {
    const std::string path = config.tagger.model_path;
    station->model_load_->future =
        std::async(std::launch::async, [path] {
          auto loaded = std::make_shared<ModelLoad::Loaded>();
          loaded->check = load_and_check(path, &loaded->model);
          return std::shared_ptr<const ModelLoad::Loaded>(std::move(loaded));
        }).share();
  }
  return station;
}

const ModelCheck& LineStation::model_check() const {
  static const ModelCheck kNoModel;
  if (!model_load_->future.valid()) return kNoModel;
  return model_load_->future.get()->check;
}

std::shared_ptr<const TaggingModel> LineStation::model() const {
  if (!model_load_->future.valid()) return nullptr;
  return model_load_->future.get()->model;
}

LineStation::Session::Session(const LineStation* station, StationTimes* times)
    : station_(station), analyser_(station->analyser_->new_session()), times_(times) {}
LineStation::Session::~Session() {
  if (keeps_tables_) station_->kept_tables_.fetch_sub(1);
}

std::unique_ptr<LineStation::Session> LineStation::new_session(StationTimes* times) const {
  return std::unique_ptr<Session>(new Session(this, times));
}

// Appends the rows of the morpheme lines of `analysis`, and their layout
// to `layout` unless it is null; the sentence open in `rows` started at
// `sentence_start`. Returns where the sentence open at the end starts (the
// ends of `rows` and `layout` when none is).
LineStation::Session::SentenceStart LineStation::Session::append_analysis(
    const std::vector<MorphemeColumns>& analysis, SentenceStart sentence_start,
    std::string* rows, RowLayout* layout) const {
  const Encoding encoding = station_->config_.analyser.encoding;
  const size_t max_sentence_bytes = station_->config_.cut.max_sentence_bytes;
  const auto lines = [layout] { return layout != nullptr ? layout->lines.size() : 0; };
  const auto after_line = [&](size_t before) {
    if (rows->size() - before == 1) {  // an end of sentence
      sentence_start = {rows->size(), lines()};
    } else if (rows->size() - sentence_start.text > max_sentence_bytes) {
      rows->push_back('\n');
      if (layout != nullptr) layout->end_sentence();
      sentence_start = {rows->size(), lines()};
    }
  };
  for (const MorphemeColumns& columns : analysis) {
    if (columns.lines.empty()) {
      const size_t before = rows->size();
      append_surface_rows(columns.surface, columns.part_of_speech, encoding, rows,
                          layout);
      after_line(before);
      continue;
    }
    // Empty pieces between line ends are morpheme lines too.
    const std::string_view text = columns.lines;
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string_view::npos) end = text.size();
      const size_t before = rows->size();
      append_morpheme_rows(text.substr(start, end - start), encoding, rows, layout);
      after_line(before);
      start = end + 1;
    }
  }
  return sentence_start;
}

// The analyser keeps buffers as large as the longest line it saw; after a
// long one a fresh session gives them back, so that every thread does not
// keep a long piece's worth.
void LineStation::Session::release_analyser() {
  std::unique_ptr<AnalyserSession> fresh;
  {
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    fresh = station_->analyser_->new_session();
  }
  if (fresh != nullptr) analyser_ = std::move(fresh);
}

void LineStation::Session::append_rows(std::string_view line, std::string* rows) {
  append_rows_to(line, rows, nullptr);
}

void LineStation::Session::append_rows(std::string_view line, FeatureRows* rows) {
  append_rows_to(line, &rows->text, &rows->layout);
}

void LineStation::Session::append_part(std::string_view piece, bool line_ends,
                                       std::string* rows) {
  append_part_to(piece, line_ends, rows, nullptr);
}

void LineStation::Session::append_part(std::string_view piece, bool line_ends,
                                       FeatureRows* rows) {
  append_part_to(piece, line_ends, &rows->text, &rows->layout);
}

void LineStation::Session::append_rows_to(std::string_view line, std::string* rows,
                                          RowLayout* layout) {
  const size_t piece_bytes = std::max<size_t>(station_->config_.cut.piece_bytes, 1);
  if (line.size() > piece_bytes) {
    for (size_t pos = 0; pos < line.size(); pos += piece_bytes) {
      const size_t size = std::min(piece_bytes, line.size() - pos);
      append_part_to(line.substr(pos, size), pos + size == line.size(), rows, layout);
    }
    return;
  }
  const int64_t start_ns = times_ != nullptr ? now_ns() : 0;
  const std::vector<MorphemeColumns>& analysis = analyser_->analyse_columns(line);
  const int64_t analysed_ns = times_ != nullptr ? now_ns() : 0;
  append_analysis(analysis, {rows->size(), layout != nullptr ? layout->lines.size() : 0},
                  rows, layout);
  if (times_ != nullptr) {
    times_->analyse_ns += analysed_ns - start_ns;
    times_->rows_ns += now_ns() - analysed_ns;
  }
  if (line.size() > kReleaseLineBytes) release_analyser();
}

void LineStation::Session::append_part_to(std::string_view piece, bool line_ends,
                                          std::string* rows, RowLayout* layout) {
  const int64_t start_ns = times_ != nullptr ? now_ns() : 0;
  pending_text_.append(piece.data(), piece.size());
  size_t used = 0;
  const std::vector<MorphemeColumns>& analysis =
      analyser_->analyse_part_columns(pending_text_, line_ends, &used);
  const int64_t analysed_ns = times_ != nullptr ? now_ns() : 0;
  // The open sentence goes on in `rows`; what is still open after this
  // piece is taken back.
  const SentenceStart open_start = {rows->size(),
                                    layout != nullptr ? layout->lines.size() : 0};
  rows->append(open_rows_);
  if (layout != nullptr) {
    layout->append(open_layout_);
    if (!open_layout_.lines.empty()) layout->last_class = open_layout_.last_class;
  }
  const SentenceStart sentence_start = append_analysis(analysis, open_start, rows, layout);
  open_rows_.assign(*rows, sentence_start.text, std::string::npos);
  rows->resize(sentence_start.text);
  if (layout != nullptr) {
    // A fault anywhere in the line so far leaves the rest of it to the text.
    open_layout_.valid = layout->valid;
    open_layout_.last_class = layout->last_class;
    if (layout->valid) {
      open_layout_.lines.assign(layout->lines.begin() + sentence_start.line,
                                layout->lines.end());
      layout->lines.resize(sentence_start.line);
    } else {
      open_layout_.lines.clear();
    }
  }
  pending_text_.erase(0, used);
  if (times_ != nullptr) {
    times_->analyse_ns += analysed_ns - start_ns;
    times_->rows_ns += now_ns() - analysed_ns;
  }
  if (line_ends) {
    // "EOS" ended the last sentence and the analyser took every byte.
    pending_text_ = std::string();
    open_rows_ = std::string();
    open_layout_ = RowLayout();
    release_analyser();
  }
}

bool LineStation::Session::tag_rows(std::string_view rows, TaggedLine* out,
                                    bool line_goes_on) {
  return tag_laid_out(rows, nullptr, out, line_goes_on);
}

bool LineStation::Session::tag_rows(const FeatureRows& rows, TaggedLine* out,
                                    bool line_goes_on) {
  return tag_laid_out(rows.text, &rows.layout, out, line_goes_on);
}

bool LineStation::Session::tag_laid_out(std::string_view rows, const RowLayout* layout,
                                        TaggedLine* out, bool line_goes_on) {
  out->error.clear();
  if (tagger_ == nullptr) {
    std::shared_ptr<const TaggingModel> model = station_->model();
    if (model == nullptr) {
      const ModelCheck& check = station_->model_check();
      out->error = check.message.empty() ? "no model" : check.message;
      out->text.clear();
      out->rows.clear();
      return false;
    }
    TaggerSettings settings;
    settings.verbose = station_->config_.tagger.verbosity;
    if (station_->config_.tagger.first_and_label_only) {
      settings.columns = TaggedColumns::kFirstAndLabel;
    }
    tagger_ = std::make_unique<SentenceTagger>(std::move(model), settings);
  }
  const int64_t start_ns = times_ != nullptr ? now_ns() : 0;
  const bool ok = layout != nullptr
                      ? tagger_->tag_text(rows, *layout, &out->text, &out->error)
                      : tagger_->tag_text(rows, &out->text, &out->error);
  if (times_ != nullptr) times_->tag_ns += now_ns() - start_ns;
  if (!ok && out->error.empty()) out->error = "the tagger gave no result";
  // By length: a NUL byte of the line is a character like any other.
  if (ok) {
    rows_from_line_ends(out->text, tagger_->line_ends(), &out->rows);
  } else {
    split_views(out->text, '\n', &out->rows);
  }
  // Likewise the tagger keeps the largest sentence's tables; but while a
  // long line goes on, making them again for each part costs a fifth of
  // the time, so the sessions that tag its parts (as many as are tagged at
  // once) keep them until the line ends.
  if (rows.size() > kReleaseRowsBytes || keeps_tables_) {
    if (line_goes_on && !keeps_tables_) {
      keeps_tables_ = station_->kept_tables_.fetch_add(1) < kKeptTables;
      if (!keeps_tables_) station_->kept_tables_.fetch_sub(1);
    }
    if (!line_goes_on || !keeps_tables_) {
      tagger_.reset();
      if (keeps_tables_) station_->kept_tables_.fetch_sub(1);
      keeps_tables_ = false;
    }
  }
  return ok;
}

bool LineStation::Session::tag(std::string_view line, TaggedLine* out) {
  rows_.clear();
  append_rows(line, &rows_);
  const bool ok = tag_rows(rows_, out);
  if (rows_.text.capacity() > kReleaseRowsBytes) rows_ = FeatureRows();
  return ok;
}

void LineStation::append_rows(std::string_view line, std::string* rows) {
  if (own_session_ == nullptr) own_session_ = new_session();
  own_session_->append_rows(line, rows);
}

bool LineStation::tag_line(std::string_view line, TaggedLine* out) {
  if (own_session_ == nullptr) own_session_ = new_session();
  out->number = 0;
  return own_session_->tag(line, out);
}

namespace {

constexpr size_t kBatchLines = 64;
// A batch also ends once its pieces pass this many bytes, and reading ahead
// stops once the batches in flight hold as many: long lines, each analysed
// into some 100 times its bytes, are then tagged one piece at a time.
constexpr size_t kBatchBytes = size_t{256} << 10;
constexpr size_t kAheadBytes = kMaxPieceBytes;
// The pieces of a long line are analysed on the reading thread, in order;
// two may wait for the workers meanwhile, so that the analysis of one
// overlaps the tagging of the others.
constexpr size_t kAheadPartBytes = 2 * kMaxPieceBytes;

// Lines (or pieces of lines) read ahead and tagged together by one worker.
struct Batch {
  std::vector<std::string> lines;
  std::vector<bool> ends;  // whether each piece ends its line
  size_t bytes = 0;        // the pieces' bytes
  // Each line's feature rows, kept only for lines analysed ahead.
  std::vector<FeatureRows> rows;
  std::vector<TaggedLine> tagged;
  // One piece of a long line, its rows made as it was read.
  bool assembled = false;
  bool done = false;

  void prepare_all(LineStation::Session* session) {
    rows.resize(lines.size());
    for (size_t i = 0; i < lines.size(); ++i) session->append_rows(lines[i], &rows[i]);
  }

  size_t prepared_bytes() const {
    size_t bytes = 0;
    for (const FeatureRows& r : rows) bytes += r.bytes();
    return bytes;
  }

  void tag_all(LineStation::Session* session) {
    tagged.resize(lines.size());
    const bool prepared = !rows.empty();
    for (size_t i = 0; i < lines.size(); ++i) {
      if (prepared) {
        session->tag_rows(rows[i], &tagged[i], assembled && !ends[i]);
      } else {
        session->tag(lines[i], &tagged[i]);
      }
    }
    rows = std::vector<FeatureRows>();
  }
};

// Tags batches on worker threads; results are taken in submission order.
// Batches are analysed and tagged in two steps, the rows kept between them
// (up to kMaxPreparedBytes): while the model loads every worker analyses
// ahead; after that, half of the workers analyse and the others tag.
class TaggingPool {
 public:
  TaggingPool(const LineStation& station, size_t threads, StationTimes* times,
              std::function<bool()> model_ready)
      : model_ready_(std::move(model_ready)) {
    for (size_t i = 0; i < threads; ++i) sessions_.push_back(station.new_session(times));
    for (size_t i = 0; i < threads; ++i) {
      // Every other worker analyses ahead and the next tags what it
      // analysed, so that each core keeps one station's tables in its cache.
      const bool analyses_first = threads > 1 && i % 2 == 0;
      workers_.emplace_back(
          [this, s = sessions_[i].get(), analyses_first] { work(s, analyses_first); });
    }
  }
  ~TaggingPool() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    queued_.notify_all();
    for (std::thread& worker : workers_) worker.join();
  }

  void submit(Batch* batch) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (batch->assembled) {
        prepared_.push_back(batch);
        prepared_bytes_ += batch->prepared_bytes();
      } else {
        pending_.push_back(batch);
      }
    }
    queued_.notify_one();
  }

  void wait(Batch* batch) {
    std::unique_lock<std::mutex> lock(mutex_);
    finished_.wait(lock, [batch] { return batch->done; });
  }

 private:
  static constexpr size_t kMaxPreparedBytes = size_t{64} << 20;

  void work(LineStation::Session* session, bool analyses_first) {
    while (true) {
      Batch* batch;
      bool prepare_only = false;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        queued_.wait(lock, [this] {
          return stopping_ || !pending_.empty() || !prepared_.empty();
        });
        if (pending_.empty() && prepared_.empty()) return;
        const bool loading = !model_ready_();
        const bool room = prepared_bytes_ < kMaxPreparedBytes;
        const bool prefer_analysis = loading || analyses_first;
        if (!prepared_.empty() && (!prefer_analysis || pending_.empty() || !room)) {
          batch = prepared_.front();
          prepared_.pop_front();
        } else {
          // A tagging worker with nothing analysed does the whole batch.
          batch = pending_.front();
          pending_.pop_front();
          prepare_only = prefer_analysis && room;
        }
      }
      if (prepare_only) {
        batch->prepare_all(session);
        {
          std::lock_guard<std::mutex> lock(mutex_);
          prepared_.push_back(batch);
          prepared_bytes_ += batch->prepared_bytes();
        }
        queued_.notify_one();
        continue;
      }
      const size_t bytes = batch->prepared_bytes();
      batch->tag_all(session);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        prepared_bytes_ -= bytes;
        batch->done = true;
      }
      finished_.notify_all();
    }
  }

  std::function<bool()> model_ready_;
  std::vector<std::unique_ptr<LineStation::Session>> sessions_;
  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable queued_;
  std::condition_variable finished_;
  std::deque<Batch*> pending_;
  std::deque<Batch*> prepared_;  // analysed, waiting to be tagged
  size_t prepared_bytes_ = 0;
  bool stopping_ = false;
};

// Reads the input into batches of up to kBatchLines whole lines or
// kBatchBytes bytes. Each piece of a long line is a batch of its own, whose
// rows are made here, in input order, as append_part needs them.
class BatchReader {
 public:
  BatchReader(const LineStation& station, const LineStation::NextPiece& next_piece,
              StationTimes* times)
      : station_(station), next_piece_(next_piece), times_(times) {}

  // False when no piece was left.
  bool read(Batch* batch) {
    while (batch->lines.size() < kBatchLines && batch->bytes < kBatchBytes) {
      std::string piece;
      bool ends = true;
      if (held_) {
        piece.swap(held_piece_);
        ends = held_ends_;
        held_ = false;
      } else if (!next_piece_(&piece, &ends)) {
        break;
      }
      const bool part = in_line_ || !ends;
      if (part && !batch->lines.empty()) {
        held_piece_.swap(piece);
        held_ends_ = ends;
        held_ = true;
        break;
      }
      batch->bytes += piece.size();
      batch->lines.push_back(std::move(piece));
      batch->ends.push_back(ends);
      if (part) {
        if (parts_ == nullptr) parts_ = station_.new_session(times_);
        batch->rows.resize(1);
        parts_->append_part(batch->lines[0], ends, &batch->rows[0]);
        batch->assembled = true;
        in_line_ = !ends;
        break;
      }
    }
    return !batch->lines.empty();
  }

 private:
  const LineStation& station_;
  const LineStation::NextPiece& next_piece_;
  StationTimes* times_;
  std::unique_ptr<LineStation::Session> parts_;  // the long lines' session
  bool in_line_ = false;  // a long line's pieces are being read
  // A piece read for a batch it could not join.
  std::string held_piece_;
  bool held_ends_ = true;
  bool held_ = false;
};

}  // namespace

LineStation::RunResult LineStation::run(const NextLine& next_line,
                                        const RunOptions& options,
                                        const Consumer& consume) {
  return run(
      [&next_line](std::string* piece, bool* line_ends) {
        *line_ends = true;
        return next_line(piece);
      },
      options, consume);
}

LineStation::RunResult LineStation::run(const NextPiece& next_piece,
                                        const RunOptions& options,
                                        const Consumer& consume) {
  RunResult result;
  // What the tagger gives for rows of no character; a line in several
  // parts gives it once, and only when no part had a character.
  const std::string no_rows =
      config_.tagger.verbosity >= 1 ? "# 1.000000\n\n" : "\n";
  bool in_line = false;    // parts of the current line were handed over
  bool line_text = false;  // one of them had tagged rows
  bool line_failed = false;
  size_t ahead_bytes = 0;
  const size_t threads = options.threads < 1 ? 1 : options.threads;
  const std::shared_ptr<ModelLoad> load = model_load_;
  TaggingPool pool(*this, threads, options.times, [load] { return load->ready(); });
  std::deque<std::unique_ptr<Batch>> in_flight;
  // Lines are read further ahead while the model loads, to keep the
  // workers analysing meanwhile.
  const size_t ahead = threads * 4;
  const size_t ahead_while_loading = 128;
  BatchReader reader(*this, next_piece, options.times);
  bool more = true;
  bool checked = false;
  size_t consumed = 0;
  while (true) {
    while (more &&
           in_flight.size() < (checked || load->ready() ? ahead : ahead_while_loading) &&
           ahead_bytes < (in_flight.empty() || !in_flight.back()->assembled
                              ? kAheadBytes
                              : kAheadPartBytes)) {
      auto batch = std::make_unique<Batch>();
      more = reader.read(batch.get());
      if (!more) break;
      for (bool ends : batch->ends) result.lines += ends ? 1 : 0;
      ahead_bytes += batch->bytes;
      pool.submit(batch.get());
      in_flight.push_back(std::move(batch));
    }
    if (in_flight.empty() || result.stopped) break;
    if (!checked) {
      checked = true;
      if (!model_check().ready()) {
        result.model_failed = true;
        break;
      }
      if (options.on_start) options.on_start(in_flight.front()->lines);
    }
    Batch& batch = *in_flight.front();
    pool.wait(&batch);
    for (size_t i = 0; i < batch.tagged.size(); ++i) {
      TaggedLine& line = batch.tagged[i];
      line.line_ends = batch.ends[i];
      line.number = consumed + 1;
      const bool whole = line.line_ends && !in_line;
      bool skip = false;
      if (!line.ok()) {
        if (!line_failed) ++result.failed_lines;
        line_failed = true;
      } else if (!whole) {
        if (line.text == no_rows) {
          if (!line.line_ends) {
            skip = true;
          } else if (line_text) {
            line.text.clear();
            line.rows.clear();
          }
        } else {
          line_text = true;
          // The next part's rows go on where these stop.
          if (!line.line_ends && !line.rows.empty() && line.rows.back().empty()) {
            line.rows.pop_back();
          }
        }
      }
      if (line.line_ends) {
        ++consumed;
        in_line = line_text = line_failed = false;
      } else {
        in_line = true;
      }
      if (!skip && !consume(line)) {
        result.stopped = true;
        break;
      }
    }
    ahead_bytes -= batch.bytes;
    in_flight.pop_front();
  }
  // Batches still queued are finished before the pool goes.
  for (auto& batch : in_flight) pool.wait(batch.get());
  if (!checked) {
    if (!model_check().ready()) {
      result.model_failed = true;
    } else if (options.on_start) {
      options.on_start({});
    }
  }
  return result;
}

size_t threads_from_environment() {
  const char* text = std::getenv("LUMETH_THREADS");
  if (text != nullptr && *text != '\0') {
    const int32_t n = parse_int32(text);
    return n < 1 ? 1 : static_cast<size_t>(n > 64 ? 64 : n);
  }
  const unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : cores;
}

}  // namespace lumeth
