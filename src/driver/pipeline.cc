#include "driver/pipeline.h"

#include <errno.h>
#include <malloc.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/encoding.h"
#include "common/encoding_guess.h"
#include "common/number.h"
#include "driver/settings.h"
#include "crf/sentence_tagger.h"
#include "output/tagged_writer.h"
#include "station/line_reader.h"
#include "station/line_station.h"
#include "wordlist/dictionary_trie.h"
#include "wordlist/parallel_collector.h"
#include "wordlist/word_list.h"

namespace lumeth {
namespace {

constexpr int kFailure = 255;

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

StationConfig station_config(const Settings& settings) {
  StationConfig config;
  config.analyser.encoding = encoding_from_name(settings.encoding);
  config.analyser.rc_path = settings.rc_path;
  config.tagger.model_path = settings.model_path;
  // Only the verbose format shows every label's probability; the others
  // read the chosen label's.
  config.tagger.verbosity = settings.format == "verbose" ? 3 : 1;
  config.tagger.first_and_label_only = settings.format == "wordlist";
  return config;
}

// Waits for the model; false, with a message, when it cannot be used. Its
// faults are reported before those found after it was asked for. A usable
// model made for another encoding than -i names gets a note.
bool model_usable(const LineStation& station, const Settings& settings) {
  const ModelCheck& check = station.model_check();
  switch (check.state) {
    case ModelCheck::State::kReady:
      message(model_encoding_hint("lumeth", settings.model_path,
                                  station.model()->text_sample(), settings.encoding));
      return true;
    case ModelCheck::State::kTooManyColumns:
      message("lumeth: " + check.message + "\n");
      return false;
    default: {
      std::string text = check.message;
      if (text.empty() || text.back() != '\n') text += '\n';
      message(text);
      return false;
    }
  }
}

// Everything after tagging, in input order on one thread: the writer or the
// word list. False on a write error.
class LineSink {
 public:
  LineSink(const Settings& settings, ParallelCollector* words)
      : words_(words),
        format_(output_format_from_name(settings.format)),
        threshold_(settings.error_threshold) {}

  bool consume(const TaggedLine& line) {
    const bool written = write(line);
    if (line.line_ends) word_state_ = WordReadState();
    return written;
  }

 private:
  bool write(const TaggedLine& line) {
    if (!line.ok()) {
      message("lumeth: line " + std::to_string(line.number) + ": " + line.error + "\n");
      return true;
    }
    if (words_ != nullptr) {
      words_->add_rows(line.rows);
      return true;
    }
    out_.clear();
    // The parts of a long line print as the line would in one.
    write_tagged_rows(line.rows, format_, threshold_, &out_, &word_state_);
    return out_.empty() || write_out(out_);
  }

  ParallelCollector* words_;
  WordReadState word_state_;
  OutputFormat format_;
  double threshold_;
  std::string out_;
};

void print_stats(size_t lines, const StationTimes& times, const WordList* words) {
  auto seconds = [](const std::atomic<int64_t>& ns) {
    return format_double(static_cast<double>(ns.load()) / 1e9);
  };
  message("lumeth: " + std::to_string(lines) + " lines; analyser " +
          seconds(times.analyse_ns) + " s, feature rows " + seconds(times.rows_ns) +
          " s, tagger " + seconds(times.tag_ns) + " s (CPU, summed over threads)\n");
  if (words != nullptr && words->size() > 0) {
    const double per_candidate =
        static_cast<double>(words->memory_bytes() - words->key_bytes()) /
        static_cast<double>(words->size());
    message("lumeth: " + std::to_string(words->size()) + " distinct candidates, " +
            format_double(per_candidate) + " bytes each beyond their key bytes\n");
  }
}

}  // namespace

int run(int argc, char** argv) {
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  signal(SIGPIPE, SIG_DFL);
  // A long line's analysis, rows and tagged text are buffers of megabytes
  // made on every worker thread in turn; mapped each time, they go back to
  // the system when freed instead of staying in that thread's heap, which
  // would make the peak grow with the number of threads.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);

  std::string scan_messages;
  Settings settings = read_settings(argc, argv, &scan_messages);
  message(scan_messages);
  if (settings.input_path.empty()) {
    message("no input file\n");
    return kFailure;
  }

  const bool wordlist = settings.format == "wordlist";
  WordList words(settings.sort_key, settings.min_freq, settings.min_prob,
                 settings.min_likelihood, settings.max_length,
                 settings.unknown_only);
  // The station's tagger writes the word list's rows in their short form.
  if (wordlist) words.set_row_form(RowForm::kFirstAndLabel);

  std::string error;
  std::unique_ptr<LineStation> station =
      LineStation::create(station_config(settings), &error);
  if (station == nullptr) {
    message("lumeth: " + error + "\n");
    return kFailure;
  }
  if (settings.model_path.empty()) {
    message("no model file\n");
    return kFailure;
  }

  // Found out before the corpus is read, not after.
  std::unique_ptr<DictionaryTrie> dictionary;
  if (wordlist && settings.unknown_only) {
    dictionary = std::make_unique<DictionaryTrie>();
    const std::string path = dictionary_path();
    if (!dictionary->open(path, &error)) {
      if (!model_usable(*station, settings)) return kFailure;
      message("lumeth: cannot load the dictionary " + path + ": " + error + "\n");
      return kFailure;
    }
  }

  std::FILE* input = std::fopen(settings.input_path.c_str(), "rb");
  if (input == nullptr) {
    if (!model_usable(*station, settings)) return kFailure;
    message("lumeth: cannot open the input file " + settings.input_path +
            ": " + std::strerror(errno) + "\n");
    return kFailure;
  }
  LineReader reader(input);
  const bool stats = std::getenv("LUMETH_STATS") != nullptr;
  StationTimes times;
  LineStation::RunOptions options;
  options.threads = threads_from_environment();
  // The word list's counting runs on as many threads again as the tagging.
  std::unique_ptr<ParallelCollector> collector;
  if (wordlist) collector = std::make_unique<ParallelCollector>(&words, options.threads);
  LineSink sink(settings, collector.get());
  options.times = stats ? &times : nullptr;
  // The notes on the model's and the input's encoding come before any
  // output.
  options.on_start = [&](const std::vector<std::string>& first_lines) {
    model_usable(*station, settings);
    if (first_lines.empty()) return;
    TextStart start;
    for (const std::string& line : first_lines) {
      if (!start.add_line(line)) break;
    }
    message(input_encoding_hint("lumeth", start, settings.encoding));
  };
  const Encoding encoding = station->config().analyser.encoding;
  const LineStation::RunResult result = station->run(
      [&reader, encoding](std::string* piece, bool* line_ends) {
        return reader.next_piece(piece, kMaxPieceBytes, encoding, line_ends);
      },
      options,
      [&sink](const TaggedLine& line) { return sink.consume(line); });
  const bool read_error = reader.error();
  std::fclose(input);
  if (result.model_failed) {
    model_usable(*station, settings);
    return kFailure;
  }
  if (result.stopped) return write_failure();
  if (read_error) {
    message("lumeth: cannot read the input file " + settings.input_path + "\n");
    return kFailure;
  }

  if (wordlist) {
    collector->finish();
    bool written = words.write_report(dictionary.get(), [](std::string_view line) {
      return write_out(line);
    });
    if (!written) return write_failure();
  }
  if (stats) print_stats(result.lines, times, wordlist ? &words : nullptr);
  if (result.failed_lines > 0) {
    message("lumeth: " + std::to_string(result.failed_lines) +
            " line(s) could not be tagged\n");
    return kFailure;
  }
  return 0;
}

}  // namespace lumeth
