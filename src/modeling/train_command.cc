/*
 * Turns a segmented corpus into labelled training rows, then either writes them to a file or feeds
 * them to the trainer. The command line is parsed into TrainSettings, and a station without a
 * model makes the rows while AlignedCorpus pairs each text with its word starts. RowSource pulls
 * from the corpus on demand and hands out pieces, so the whole set of rows is not gathered here
 * first. Both consumers share its convention that false with an empty error means the end and
 * false with a message means failure. Corpus, station and source must therefore outlive the
 * training call.
 */
#include "modeling/train_command.h"

#include <getopt.h>

#include <string>
#include <vector>

#include "crf/model_reader.h"
#include "crf_train/model_writer.h"
#include "crf_train/trainer.h"
#include "modeling/aligned_corpus.h"
#include "modeling/command_options.h"
#include "modeling/gold_labels.h"
#include "modeling/line_input.h"

namespace lumeth {
namespace {

constexpr int kFailure = 255;
constexpr int kUsageError = 2;
// Options without a short letter get values above 255, so that they cannot equal a character
// returned for a short option.
constexpr int kPlainOption = 256;
constexpr int kPruneZeroOption = 257;
constexpr int kFeaturesFromOption = 258;
// Rows handed to the trainer at once.
constexpr size_t kPieceBytes = 1 << 20;

const char kUsage[] =
    "Usage: lumeth-train [options] TEMPLATE SEGMENTED MODEL\n"
    "       lumeth-train --data-only [options] SEGMENTED DATA\n"
    "\n"
    "Makes training rows from SEGMENTED (one sentence per line, words\n"
    "separated by single spaces): every line, without its spaces, goes\n"
    "through the analyser and becomes one feature row per character, as in\n"
    "lumeth; each row is labelled B where a word begins and I elsewhere.\n"
    "Then trains a model on them with TEMPLATE and writes it to MODEL.\n"
    "Lines whose characters cannot be aligned are reported and skipped.\n"
    "\n"
    "  -i, --encoding=ENC       sjis (default), euc or utf8\n"
    "      --plain=FILE         take line n of FILE, which keeps the text's\n"
    "                           own spaces, as the text of line n\n"
    "  -r, --rcfile=FILE        the analyser's resource file, as lumeth -r\n"
    "  -d, --data-only          write the labelled rows to DATA; no training\n"
    "  -f, --freq=INT           drop features seen fewer times (default 1)\n"
    "  -c, --cost=FLOAT         C: larger regularises less (default 1)\n"
    "  -e, --eta=FLOAT          stopping tolerance (default 0.0001)\n"
    "  -m, --maxiter=INT        most iterations (default 100000)\n"
    "  -a, --algorithm=NAME     CRF (CRF-L2), CRF-L1 or MIRA (default CRF)\n"
    "  -p, --thread=INT         threads, 0 for one per CPU (default 0)\n"
    "  -H, --shrinking-size=INT MIRA's shrinking size (default 20)\n"
    "      --prune-zero         leave out of MODEL the features whose weights\n"
    "                           are all zero (CRF-L1 zeroes most)\n"
    "      --features-from=MODEL train only the features MODEL holds (say a\n"
    "                           CRF-L1 model's); same template and labels\n"
    "  -t, --textmodel          also write the text model to MODEL.txt\n"
    "  -h, --help               print this help and exit\n"
    "  -v, --version            print the version and exit\n";

// What the command line asked for. An empty path means the option was not given, and `files` keeps
// the plain arguments in order; their meaning depends on `data_only`.
struct TrainSettings {
  Encoding encoding = Encoding::kSjis;
  std::string plain_path;
  std::string rc_path;
  bool data_only = false;
  bool text_model = false;
  std::string features_from;
  TrainOptions train;
  std::vector<std::string> files;
};

// 1: go on; 0: done (help, version); -1: failed, reported.
int parse_command_line(int argc, char** argv, TrainSettings* settings,
                       std::ostream& out, std::ostream& err) {
  // Long options reuse the letter of their short form, so one switch serves both. The all-zero
  // entry ends the table, and getopt_long would read past the array without it.
  static const option kLongOptions[] = {
      {"encoding", required_argument, nullptr, 'i'},
      {"plain", required_argument, nullptr, kPlainOption},
      {"rcfile", required_argument, nullptr, 'r'},
      {"data-only", no_argument, nullptr, 'd'},
      {"freq", required_argument, nullptr, 'f'},
      {"cost", required_argument, nullptr, 'c'},
      {"eta", required_argument, nullptr, 'e'},
      {"maxiter", required_argument, nullptr, 'm'},
      {"algorithm", required_argument, nullptr, 'a'},
      {"thread", required_argument, nullptr, 'p'},
      {"shrinking-size", required_argument, nullptr, 'H'},
      {"prune-zero", no_argument, nullptr, kPruneZeroOption},
      {"features-from", required_argument, nullptr, kFeaturesFromOption},
      {"textmodel", no_argument, nullptr, 't'},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'v'},
      {nullptr, 0, nullptr, 0}};
  std::string error;
  optind = 0;  // a fresh scan on every call
  // Silences getopt's own messages on stderr; errors are reported through `err` instead.
  opterr = 0;
  int c;
  // The leading ':' makes a missing value come back as ':' rather than '?', which lets the error
  // message tell the two apart. A repeated option overwrites the earlier value.
  while ((c = getopt_long(argc, argv, ":i:r:df:c:e:m:a:p:H:thv", kLongOptions,
                          nullptr)) != -1) {
    bool ok = true;
    TrainOptions& train = settings->train;
    switch (c) {
      case 'i':
        ok = parse_encoding_option(optarg, &settings->encoding, &error);
        break;
      case kPlainOption:
        settings->plain_path = optarg;
        break;
      case 'r':
        settings->rc_path = optarg;
        break;
      case 'd':
        settings->data_only = true;
        break;
      case 'f':
        ok = parse_int_option(optarg, "-f", &train.min_freq, &error);
        break;
      case 'c':
        ok = parse_double_option(optarg, "-c", &train.cost, &error);
        break;
      case 'e':
        ok = parse_double_option(optarg, "-e", &train.eta, &error);
        break;
      case 'm':
        ok = parse_int_option(optarg, "-m", &train.max_iterations, &error);
        break;
      case 'a':
        // parse_algorithm gives no message of its own, so one is composed here.
        ok = parse_algorithm(optarg, &train.algorithm);
        if (!ok) error = std::string("unknown algorithm '") + optarg + "'";
        break;
      case 'p':
        ok = parse_int_option(optarg, "-p", &train.threads, &error);
        break;
      case 'H':
        ok = parse_int_option(optarg, "-H", &train.shrinking_size, &error);
        break;
      case kPruneZeroOption:
        train.prune_zero = true;
        break;
      case kFeaturesFromOption:
        settings->features_from = optarg;
        break;
      case 't':
        settings->text_model = true;
        break;
      // Help and version end the scan at once, so later options and the number of file names go
      // unchecked.
      case 'h':
        out << kUsage;
        return 0;
      case 'v':
        out << "lumeth-train " << LUMETH_VERSION << "\n";
        return 0;
      default:  // unknown, or ':' for a missing value
        ok = false;
        error = rejected_option_error(c, argv);
        break;
    }
    if (!ok) {
      err << "lumeth-train: " << error << "\n" << kUsage;
      return -1;
    }
  }
  // getopt_long normally moves plain arguments behind the options, so names written between
  // options are found from optind on as well.
  for (int i = optind; i < argc; ++i) settings->files.push_back(argv[i]);
  // Data-only takes SEGMENTED and DATA; training takes TEMPLATE, SEGMENTED and MODEL.
  const size_t wanted = settings->data_only ? 2 : 3;
  if (settings->files.size() != wanted) {
    err << "lumeth-train: expected " << wanted << " file names, got "
        << settings->files.size() << "\n"
        << kUsage;
    return -1;
  }
  // Training options have no effect on written rows, so their combination is not checked for
  // data-only runs, although each value given was still parsed above.
  if (!settings->data_only && !check_train_options(settings->train, &error)) {
    err << "lumeth-train: " << error << "\n";
    return -1;
  }
  return 1;
}

// Hands out the labelled rows of the corpus a piece at a time, reporting
// the lines it skips.
class RowSource {
 public:
  RowSource(AlignedCorpus* corpus, Encoding encoding,
            const std::string& segmented_path, std::ostream& err)
      : corpus_(corpus), encoding_(encoding), segmented_path_(segmented_path),
        err_(err) {}

  // Refills `piece` with the rows of whole lines, so no sentence is split between two pieces.
  // Returns true while there are rows to use; `error` must be empty beforehand, because the caller
  // tells the end from a failure by it.
  bool next(std::string* piece, std::string* error) {
    piece->clear();
    std::string message;
    while (piece->size() < kPieceBytes) {
      switch (corpus_->next(&line_, &message)) {
        case AlignedCorpus::Step::kLine:
          // A line without characters has no word starts; it adds no rows and is not counted as
          // used, nor is it reported as skipped.
          if (!line_.starts.empty()) {
            append_labelled_rows(line_.rows, line_.starts, piece);
            ++used_;
          }
          break;
        case AlignedCorpus::Step::kSkipped:
          err_ << "lumeth-train: " << segmented_path_ << ":" << line_.number
               << ": " << message << "; line skipped\n";
          break;
        case AlignedCorpus::Step::kEnd:
          // The corpus as a whole is judged once it has been read. If the check fails, the rows
          // gathered in this last piece are not delivered as a success.
          if (!check_corpus(*corpus_, encoding_, error)) return false;
          // The final, partly filled piece still counts as a success. The following call asks the
          // corpus again, gets kEnd with nothing gathered, and returns false with no error.
          return !piece->empty();
        case AlignedCorpus::Step::kError:
          *error = message;
          return false;
      }
    }
    return true;
  }

  size_t used() const { return used_; }

 private:
  AlignedCorpus* corpus_;
  Encoding encoding_;
  std::string segmented_path_;
  std::ostream& err_;
  AlignedLine line_;
  size_t used_ = 0;
};

// Writes the rows of the whole corpus to `path`. The file is committed after the source has ended
// without an error, so a read failure midway does not commit a partial set.
bool write_data(RowSource* source, const std::string& path, std::string* error) {
  AtomicFile file;
  if (!file.open(path, error)) return false;
  std::string piece;
  // Kept apart from `error` so that it is certain to be empty at the start, as the end test after
  // the loop requires.
  std::string read_error;
  while (source->next(&piece, &read_error)) {
    if (!file.write(piece, error)) return false;
  }
  if (!read_error.empty()) {
    *error = read_error;
    return false;
  }
  return file.commit(error);
}

}  // namespace

int run_train(int argc, char** argv, std::ostream& out, std::ostream& err) {
  TrainSettings settings;
  const int parsed = parse_command_line(argc, argv, &settings, out, err);
  if (parsed <= 0) return parsed == 0 ? 0 : kUsageError;

  // SEGMENTED comes first in data-only mode and second, after TEMPLATE, in training.
  const std::string& segmented_path = settings.files[settings.data_only ? 0 : 1];
  std::string error;
  std::string template_text;
  if (!settings.data_only && !read_file(settings.files[0], &template_text, &error)) {
    err << "lumeth-train: " << error << "\n";
    return kFailure;
  }
  // Declared at this level because the training options hold a pointer to it until train()
  // returns.
  Model feature_model;
  if (!settings.data_only && !settings.features_from.empty()) {
    if (!read_model_file(settings.features_from, &feature_model, &error)) {
      err << "lumeth-train: " << error << "\n";
      return kFailure;
    }
    settings.train.features_of = &feature_model;
    settings.train.features_of_name = settings.features_from;
  }
  // The same encoding and resource file must be used here as when tagging, or the analyser's
  // columns would differ from those the model was trained on.
  StationConfig config;  // rows only: no model
  config.analyser.encoding = settings.encoding;
  config.analyser.rc_path = settings.rc_path;
  std::unique_ptr<LineStation> station = LineStation::create(config, &error);
  if (station == nullptr) {
    err << "lumeth-train: " << error << "\n";
    return kFailure;
  }
  AlignedCorpus corpus;
  if (!corpus.open(segmented_path, settings.plain_path, station.get(), &error)) {
    err << "lumeth-train: " << error << "\n";
    return kFailure;
  }
  RowSource source(&corpus, settings.encoding, segmented_path, err);

  bool ok;
  if (settings.data_only) {
    ok = write_data(&source, settings.files[1], &error);
  } else {
    TrainOptions& options = settings.train;
    // The trainer's progress goes to the same stream as the summary below.
    options.log = &out;
    options.template_name = settings.files[0];
    options.rows_name = "rows of " + segmented_path;
    // lumeth tags any byte, NUL included; its rows train like any other.
    options.keep_rows_with_nul = true;
    const std::string& model_path = settings.files[2];
    // Without -t the path is empty, which asks for no text model.
    const std::string text_path = settings.text_model ? model_path + ".txt" : "";
    // The trainer pulls its rows through this callback, so corpus lines are read, and skipped
    // lines reported, while train() runs.
    ok = train(options, template_text,
               [&source](std::string* piece, std::string* read_error) {
                 return source.next(piece, read_error);
               },
               model_path, text_path, &error);
  }
  if (!ok) {
    err << "lumeth-train: " << error << "\n";
    return kFailure;
  }
  out << "lines: " << corpus.lines() << ", used: " << source.used()
      << ", skipped (not aligned): " << corpus.skipped() << "\n";
  // Skipped lines do not make the run fail: the count is repeated on `err`, where it stands out
  // from the progress output, and the status stays 0.
  if (corpus.skipped() > 0) {
    err << "lumeth-train: " << corpus.skipped()
        << " line(s) could not be aligned and were skipped\n";
  }
  return 0;
}

}  // namespace lumeth
