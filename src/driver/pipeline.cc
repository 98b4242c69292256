#include "driver/pipeline.h"

#include <errno.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/encoding.h"
#include "common/encoding_guess.h"
#include "common/number.h"
#include "common/string_list.h"
#include "crf/crfpp.h"
#include "driver/line_reader.h"
#include "driver/settings.h"
#include "features/morpheme_rows.h"
#include "output/tagged_writer.h"
#include "tessra/analyser.h"
#include "wordlist/dictionary_trie.h"
#include "wordlist/word_list.h"

namespace lumeth {
namespace {

constexpr int kFailure = 255;
// Feature columns that append_morpheme_rows gives every row.
constexpr size_t kFeatureColumns = 4;
constexpr size_t kBatchLines = 64;
// The tagger holds about 1.5 KB per row of a sentence, so a huge line is
// cut into sentences of about this many bytes of rows (some 30000
// characters), at a morpheme boundary.
constexpr size_t kMaxSentenceBytes = size_t{2} << 20;

void message(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
}

// Writes `text` to standard output and flushes it. False on a write error;
// a closed pipe ends the process through SIGPIPE as for any filter.
bool write_out(std::string_view text) {
  if (!text.empty() && std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) {
    return false;
  }
  return std::fflush(stdout) == 0;
}

int write_failure() {
  message(std::string("lumeth: cannot write the output: ") + std::strerror(errno) + "\n");
  return kFailure;
}

// The stations that turn one input line into the tagger's result: one per
// thread, sharing the analyser's dictionary and the tagger's model.
// Time spent in each station, summed over threads; kept only when
// LUMETH_STATS is set, as a cheap profile of where a run goes.
struct StationTimes {
  std::atomic<int64_t> analyse_ns{0};
  std::atomic<int64_t> rows_ns{0};
  std::atomic<int64_t> tag_ns{0};
};

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The tagger's model, or the reason it could not be loaded.
struct LoadedModel {
  std::unique_ptr<CRFPP::Model> model;
  std::string error;
};
using ModelFuture = std::shared_future<std::shared_ptr<const LoadedModel>>;

// Loads the model on its own thread: that takes about as long as analysing
// a few thousand lines, which the workers do meanwhile.
ModelFuture load_model_async(const std::string& path, const char* verbosity) {
  return std::async(std::launch::async, [path, verbosity] {
           auto loaded = std::make_shared<LoadedModel>();
           std::string model_arg = path;
           char* args[] = {const_cast<char*>("CRFPP"), const_cast<char*>("-m"),
                           model_arg.data(), const_cast<char*>(verbosity)};
           loaded->model.reset(CRFPP::createModel(4, args));
           if (loaded->model == nullptr) {
             loaded->error = CRFPP::getTaggerError();
             if (loaded->error.empty() || loaded->error.back() != '\n') {
               loaded->error += '\n';
             }
           }
           return std::shared_ptr<const LoadedModel>(std::move(loaded));
         })
      .share();
}

class LineTagger {
 public:
  LineTagger(std::unique_ptr<AnalyserSession> analyser, ModelFuture model,
             Encoding encoding, StationTimes* times)
      : analyser_(std::move(analyser)),
        model_(std::move(model)),
        encoding_(encoding),
        times_(times) {}

  // Appends the feature rows of `line` to `rows`.
  void prepare(std::string_view line, std::string* rows) {
    const int64_t start_ns = times_ != nullptr ? now_ns() : 0;
    std::string_view text = analyser_->analyse(line);
    const int64_t analysed_ns = times_ != nullptr ? now_ns() : 0;
    // Empty pieces between line ends are morpheme lines too.
    size_t start = 0;
    size_t sentence_start = rows->size();
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string_view::npos) end = text.size();
      const size_t before = rows->size();
      append_morpheme_rows(text.substr(start, end - start), encoding_, rows);
      if (rows->size() - before == 1) {  // an end of sentence
        sentence_start = rows->size();
      } else if (rows->size() - sentence_start > kMaxSentenceBytes) {
        rows->push_back('\n');
        sentence_start = rows->size();
      }
      start = end + 1;
    }
    if (times_ != nullptr) {
      times_->analyse_ns += analysed_ns - start_ns;
      times_->rows_ns += now_ns() - analysed_ns;
    }
  }

  // Fills `tagged` with the tagged text of `rows`, waiting for the model if
  // it is still loading; false, with the reason in `error`, when the tagger
  // gives no result.
  bool tag_rows(std::string_view rows, std::string* tagged, std::string* error) {
    if (tagger_ == nullptr) {
      const LoadedModel& loaded = *model_.get();
      if (loaded.model == nullptr) {
        *error = loaded.error;
        return false;
      }
      tagger_.reset(loaded.model->createTagger());
    }
    const int64_t start_ns = times_ != nullptr ? now_ns() : 0;
    const char* result = tagger_->parse(rows.data(), rows.size());
    if (times_ != nullptr) times_->tag_ns += now_ns() - start_ns;
    if (result == nullptr) {
      *error = tagger_->what();
      return false;
    }
    // By length: a NUL byte of the line is a character like any other.
    tagged->assign(result, tagger_->result_length());
    return true;
  }

  bool tag(std::string_view line, std::string* tagged, std::string* error) {
    rows_.clear();
    prepare(line, &rows_);
    return tag_rows(rows_, tagged, error);
  }

 private:
  std::unique_ptr<AnalyserSession> analyser_;
  ModelFuture model_;
  std::unique_ptr<CRFPP::Tagger> tagger_;  // made on the first line
  Encoding encoding_;
  StationTimes* times_;
  std::string rows_;
};

bool is_ready(const ModelFuture& model) {
  return model.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// Lines read ahead and tagged together by one worker.
struct Batch {
  size_t first_line = 0;  // 1-based number of lines_[0]
  std::vector<std::string> lines;
  // Each line's feature rows, kept only for lines analysed before the model
  // was loaded.
  std::vector<std::string> rows;
  std::vector<std::string> tagged;
  std::vector<std::string> errors;  // empty when the line was tagged
  bool done = false;

  void prepare_all(LineTagger* tagger) {
    rows.resize(lines.size());
    for (size_t i = 0; i < lines.size(); ++i) tagger->prepare(lines[i], &rows[i]);
  }

  size_t prepared_bytes() const {
    size_t bytes = 0;
    for (const std::string& r : rows) bytes += r.size();
    return bytes;
  }

  void tag_all(LineTagger* tagger) {
    tagged.resize(lines.size());
    errors.assign(lines.size(), std::string());
    const bool prepared = !rows.empty();
    for (size_t i = 0; i < lines.size(); ++i) {
      const bool ok = prepared ? tagger->tag_rows(rows[i], &tagged[i], &errors[i])
                               : tagger->tag(lines[i], &tagged[i], &errors[i]);
      if (!ok && errors[i].empty()) errors[i] = "the tagger gave no result";
    }
    rows = std::vector<std::string>();
  }
};

// Tags batches on worker threads; results are taken in submission order.
// Batches are analysed and tagged in two steps, the rows kept between them
// (up to kMaxPreparedBytes): while the model loads every worker analyses
// ahead; after that, half of the workers analyse and the others tag.
class TaggingPool {
 public:
  TaggingPool(std::vector<std::unique_ptr<LineTagger>> taggers, ModelFuture model)
      : taggers_(std::move(taggers)), model_(std::move(model)) {
    for (size_t i = 0; i < taggers_.size(); ++i) {
      // Every other worker analyses ahead and the next tags what it
      // analysed, so that each core keeps one station's tables in its cache.
      const bool analyses_first = taggers_.size() > 1 && i % 2 == 0;
      workers_.emplace_back(
          [this, t = taggers_[i].get(), analyses_first] { work(t, analyses_first); });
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
      pending_.push_back(batch);
    }
    queued_.notify_one();
  }

  void wait(Batch* batch) {
    std::unique_lock<std::mutex> lock(mutex_);
    finished_.wait(lock, [batch] { return batch->done; });
  }

 private:
  static constexpr size_t kMaxPreparedBytes = size_t{64} << 20;

  void work(LineTagger* tagger, bool analyses_first) {
    while (true) {
      Batch* batch;
      bool prepare_only = false;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        queued_.wait(lock, [this] {
          return stopping_ || !pending_.empty() || !prepared_.empty();
        });
        if (pending_.empty() && prepared_.empty()) return;
        const bool loading = !is_ready(model_);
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
        batch->prepare_all(tagger);
        {
          std::lock_guard<std::mutex> lock(mutex_);
          prepared_.push_back(batch);
          prepared_bytes_ += batch->prepared_bytes();
        }
        queued_.notify_one();
        continue;
      }
      const size_t bytes = batch->prepared_bytes();
      batch->tag_all(tagger);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        prepared_bytes_ -= bytes;
        batch->done = true;
      }
      finished_.notify_all();
    }
  }

  std::vector<std::unique_ptr<LineTagger>> taggers_;
  ModelFuture model_;
  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable queued_;
  std::condition_variable finished_;
  std::deque<Batch*> pending_;
  std::deque<Batch*> prepared_;  // analysed, waiting to be tagged
  size_t prepared_bytes_ = 0;
  bool stopping_ = false;
};

// LUMETH_THREADS, else the number of cores.
size_t thread_count() {
  const char* text = std::getenv("LUMETH_THREADS");
  if (text != nullptr && *text != '\0') {
    int32_t n = parse_int32(text);
    return n < 1 ? 1 : static_cast<size_t>(n > 64 ? 64 : n);
  }
  unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : cores;
}

// Everything after tagging, in input order on one thread: the writer or the
// word list.
class LineSink {
 public:
  LineSink(const Settings& settings, WordList* words, const TaggedRowsSink* rows)
      : words_(words),
        rows_sink_(rows),
        format_(output_format_from_name(settings.format)),
        threshold_(settings.error_threshold) {}

  // False on a write error.
  bool consume(const std::string& tagged) {
    split_views(tagged, '\n', &rows_);
    if (rows_sink_ != nullptr) return (*rows_sink_)(rows_);
    if (words_ != nullptr) {
      words_->add_rows(rows_);
      return true;
    }
    out_.clear();
    write_tagged_rows(rows_, format_, threshold_, &out_);
    return out_.empty() || write_out(out_);
  }

 private:
  WordList* words_;
  const TaggedRowsSink* rows_sink_;
  OutputFormat format_;
  double threshold_;
  std::vector<std::string_view> rows_;
  std::string out_;
};

// Reads up to kBatchLines lines into `batch`; false when none was left.
bool read_batch(LineReader* reader, size_t* line_number, Batch* batch) {
  batch->lines.resize(kBatchLines);
  batch->done = false;
  batch->first_line = *line_number + 1;
  size_t count = 0;
  while (count < kBatchLines && reader->next(&batch->lines[count])) ++count;
  batch->lines.resize(count);
  *line_number += count;
  return count > 0;
}

// Tells on standard error when the first lines do not read in the -i
// encoding but in another.
void hint_input_encoding(const Batch& batch, const std::string& encoding) {
  TextStart start;
  for (const std::string& line : batch.lines) {
    if (!start.add_line(line)) break;
  }
  message(input_encoding_hint("lumeth", start, encoding));
}

struct RunState {
  size_t failed_lines = 0;
  bool write_error = false;
};

// Hands the tagged lines of a finished batch to the sink, reporting lines
// that could not be tagged.
void consume_batch(const Batch& batch, LineSink* sink, RunState* state) {
  for (size_t i = 0; i < batch.lines.size() && !state->write_error; ++i) {
    if (!batch.errors[i].empty()) {
      ++state->failed_lines;
      message("lumeth: line " + std::to_string(batch.first_line + i) +
              ": " + batch.errors[i] + "\n");
      continue;
    }
    if (!sink->consume(batch.tagged[i])) state->write_error = true;
  }
}

}  // namespace

int run(int argc, char** argv) {
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  signal(SIGPIPE, SIG_DFL);

  std::string scan_messages;
  Settings settings = read_settings(argc, argv, &scan_messages);
  message(scan_messages);
  return run_settings(settings, nullptr);
}

int run_settings(const Settings& settings, const TaggedRowsSink* rows) {
  if (settings.input_path.empty()) {
    message("no input file\n");
    return kFailure;
  }

  const bool wordlist = settings.format == "wordlist" && rows == nullptr;
  WordList words(settings.sort_key, settings.min_freq, settings.min_prob,
                 settings.min_likelihood, settings.max_length,
                 settings.unknown_only);

  // The analyser's option vector; "-i" follows the input's encoding so that
  // an EUC-JP or UTF-8 text is not analysed as Shift-JIS.
  const Encoding encoding = encoding_from_name(settings.encoding);
  const char* input_option = encoding == Encoding::kEuc    ? "-i e"
                             : encoding == Encoding::kUtf8 ? "-i u"
                                                           : "-i s";
  const std::string format_element(kDefaultMorphemeFormat);
  const std::string with_format = std::string(input_option) + " -F";
  const std::string with_rc = std::string(input_option) + " -r";
  std::vector<const char*> analyser_args = {"tessra"};
  if (settings.rc_path.empty()) {
    analyser_args.insert(analyser_args.end(), {with_format.c_str(), format_element.c_str()});
  } else {
    analyser_args.insert(analyser_args.end(), {with_rc.c_str(), settings.rc_path.c_str(),
                                               "-F", format_element.c_str()});
  }
  analyser_args.push_back(nullptr);
  AnalyserOptions analyser_options;
  std::string error;
  std::unique_ptr<Analyser> analyser;
  if (parse_analyser_options(analyser_args.data(), &analyser_options, &error)) {
    analyser = Analyser::create(analyser_options, &error);
  }
  if (analyser == nullptr) {
    message("lumeth: " + error + "\n");
    return kFailure;
  }

  if (settings.model_path.empty()) {
    message("no model file\n");
    return kFailure;
  }
  // Only the verbose format shows every label's probability; the others
  // read the chosen label's.
  const ModelFuture model = load_model_async(
      settings.model_path, settings.format == "verbose" ? "-v3" : "-v1");
  // Waits for the model; false, with a message, when it cannot be used.
  // Its faults are reported before those found after it was asked for.
  auto model_usable = [&model, &settings] {
    const LoadedModel& loaded = *model.get();
    if (loaded.model == nullptr) {
      message(loaded.error);
      return false;
    }
    if (loaded.model->xsize() > kFeatureColumns) {
      message("lumeth: the model " + settings.model_path + " needs " +
              std::to_string(loaded.model->xsize()) +
              " feature columns, but the program gives each character " +
              std::to_string(kFeatureColumns) + "\n");
      return false;
    }
    message(model_encoding_hint("lumeth", settings.model_path,
                                loaded.model->textSample(), settings.encoding));
    return true;
  };

  // Found out before the corpus is read, not after.
  std::unique_ptr<DictionaryTrie> dictionary;
  if (wordlist && settings.unknown_only) {
    dictionary = std::make_unique<DictionaryTrie>();
    const std::string path = dictionary_path();
    if (!dictionary->open(path, &error)) {
      if (!model_usable()) return kFailure;
      message("lumeth: cannot load the dictionary " + path + ": " + error + "\n");
      return kFailure;
    }
  }

  std::FILE* input = std::fopen(settings.input_path.c_str(), "rb");
  if (input == nullptr) {
    if (!model_usable()) return kFailure;
    message("lumeth: cannot open the input file " + settings.input_path +
            ": " + std::strerror(errno) + "\n");
    return kFailure;
  }
  LineReader reader(input);
  LineSink sink(settings, wordlist ? &words : nullptr, rows);
  RunState state;
  size_t line_number = 0;

  const bool stats = std::getenv("LUMETH_STATS") != nullptr;
  StationTimes times;
  StationTimes* timing = stats ? &times : nullptr;
  const size_t threads = thread_count();
  bool model_failed = false;
  if (threads <= 1) {
    model_failed = !model_usable();
    LineTagger line_tagger(analyser->new_session(), model, encoding, timing);
    Batch batch;
    while (!model_failed && !state.write_error &&
           read_batch(&reader, &line_number, &batch)) {
      if (batch.first_line == 1) hint_input_encoding(batch, settings.encoding);
      batch.tag_all(&line_tagger);
      consume_batch(batch, &sink, &state);
    }
  } else {
    std::vector<std::unique_ptr<LineTagger>> taggers;
    for (size_t i = 0; i < threads; ++i) {
      taggers.push_back(std::make_unique<LineTagger>(analyser->new_session(),
                                                     model, encoding, timing));
    }
    TaggingPool pool(std::move(taggers), model);
    std::deque<std::unique_ptr<Batch>> in_flight;
    // Lines are read further ahead while the model loads, to keep the
    // workers analysing meanwhile.
    const size_t ahead = threads * 4;
    const size_t ahead_while_loading = 128;
    bool more = true;
    bool checked = false;
    while (true) {
      while (more && in_flight.size() < (checked || is_ready(model)
                                             ? ahead
                                             : ahead_while_loading)) {
        auto batch = std::make_unique<Batch>();
        more = read_batch(&reader, &line_number, batch.get());
        if (!more) break;
        pool.submit(batch.get());
        in_flight.push_back(std::move(batch));
      }
      if (in_flight.empty() || state.write_error) break;
      if (!checked) {
        checked = true;
        if (!model_usable()) {
          model_failed = true;
          break;
        }
        hint_input_encoding(*in_flight.front(), settings.encoding);
      }
      pool.wait(in_flight.front().get());
      consume_batch(*in_flight.front(), &sink, &state);
      in_flight.pop_front();
    }
    // Batches still queued are finished before the pool goes.
    for (auto& batch : in_flight) pool.wait(batch.get());
    if (!checked && !model_usable()) model_failed = true;
  }
  const bool read_error = reader.error();
  std::fclose(input);
  if (model_failed) return kFailure;
  if (state.write_error) return write_failure();
  if (read_error) {
    message("lumeth: cannot read the input file " + settings.input_path + "\n");
    return kFailure;
  }

  if (wordlist) {
    bool written = words.write_report(dictionary.get(), [](std::string_view line) {
      return write_out(line);
    });
    if (!written) return write_failure();
  }
  if (stats) {
    auto seconds = [](const std::atomic<int64_t>& ns) {
      return format_double(static_cast<double>(ns.load()) / 1e9);
    };
    message("lumeth: " + std::to_string(line_number) + " lines; analyser " +
            seconds(times.analyse_ns) + " s, feature rows " + seconds(times.rows_ns) +
            " s, tagger " + seconds(times.tag_ns) + " s (summed over threads)\n");
    if (wordlist && words.size() > 0) {
      const double per_candidate =
          static_cast<double>(words.memory_bytes() - words.key_bytes()) /
          static_cast<double>(words.size());
      message("lumeth: " + std::to_string(words.size()) +
              " distinct candidates, " + format_double(per_candidate) +
              " bytes each beyond their key bytes\n");
    }
  }
  if (state.failed_lines > 0) {
    message("lumeth: " + std::to_string(state.failed_lines) +
            " line(s) could not be tagged\n");
    return kFailure;
  }
  return 0;
}

}  // namespace lumeth
