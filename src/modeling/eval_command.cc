/*
 * Scores a word boundary model against a segmented corpus and prints a text report, with an SVG
 * calibration plot on request. run_eval parses the command line, builds one LineStation from the
 * settings and checks the model's labels before it opens the corpus. Every aligned line brings
 * feature rows and gold flags: the rows go through the tagger for the model's labels and are read
 * directly for the analyser's morphemes. Both are counted against the same gold flags, and P(B)
 * feeds the calibration bins. The report is written after the corpus has ended without error, so a
 * failing line leaves no partial figures in `out`.
 */
#include "modeling/eval_command.h"

#include <getopt.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/number.h"
#include "common/string_list.h"
#include "common/tagged_row.h"
#include "common/user_settings.h"
#include "crf/sentence_tagger.h"
#include "crf_train/model_writer.h"
#include "modeling/aligned_corpus.h"
#include "modeling/boundary_eval.h"
#include "modeling/command_options.h"

namespace lumeth {
namespace {

// Exit statuses: 255 for a run that failed, 2 for a command line that was rejected.
constexpr int kFailure = 255;
constexpr int kUsageError = 2;
// Long options without a short form need values that no option character can take, so these lie
// just above the range of a byte.
constexpr int kPlainOption = 256;
constexpr int kPlotOption = 257;

const char kUsage[] =
    "Usage: lumeth-eval [options] SEGMENTED\n"
    "\n"
    "Tags every line of SEGMENTED (one sentence per line, words separated by\n"
    "single spaces), without its spaces, as lumeth does, and scores the\n"
    "model's word boundaries and the analyser's morpheme boundaries against\n"
    "the segmentation: precision, recall and F1 of the word starts at every\n"
    "character but the first of a line, and the expected calibration error\n"
    "of the model's P(B) over ten equal bins.\n"
    "\n"
    "  -m, --model=FILE   the model (default: the per-user setting \"model\",\n"
    "                     or \"model.euc\" or \"model.utf8\" for that -i)\n"
    "  -i, --encoding=ENC sjis (default), euc or utf8\n"
    "      --plain=FILE   take line n of FILE, which keeps the text's own\n"
    "                     spaces, as the text of line n\n"
    "      --plot=FILE    write a calibration plot as SVG to FILE\n"
    "  -r, --rcfile=FILE  the analyser's resource file, as lumeth -r\n"
    "  -h, --help         print this help and exit\n"
    "  -v, --version      print the version and exit\n";

// What the command line gave. A path stays empty when its option was not given; an empty plot_path
// means that no plot is written.
struct EvalSettings {
  std::string model_path;
  Encoding encoding = Encoding::kSjis;
  std::string plain_path;
  std::string plot_path;
  std::string rc_path;
  std::string segmented_path;
};

// 1: go on; 0: done (help, version); -1: a wrong command line, reported;
// -2: no model known, reported.
int parse_command_line(int argc, char** argv, EvalSettings* settings,
                       std::ostream& out, std::ostream& err) {
  // The last member of an entry is what getopt_long returns, so --model and -m reach the same case
  // below. The entry of zeros ends the table.
  static const option kLongOptions[] = {
      {"model", required_argument, nullptr, 'm'},
      {"encoding", required_argument, nullptr, 'i'},
      {"plain", required_argument, nullptr, kPlainOption},
      {"plot", required_argument, nullptr, kPlotOption},
      {"rcfile", required_argument, nullptr, 'r'},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'v'},
      {nullptr, 0, nullptr, 0}};
  std::string error;
  // An optind of 0 makes glibc's getopt start afresh, so a second call in one process does not go
  // on where the first stopped. With opterr at 0 getopt prints nothing itself, and messages go to
  // `err` alone.
  optind = 0;
  opterr = 0;
  int c;
  // The leading ':' of the short options makes getopt return ':' for a missing value and '?' for
  // an unknown option; both land in the default case.
  while ((c = getopt_long(argc, argv, ":m:i:r:hv", kLongOptions, nullptr)) != -1) {
    bool ok = true;
    switch (c) {
      case 'm':
        settings->model_path = optarg;
        break;
      case 'i':
        ok = parse_encoding_option(optarg, &settings->encoding, &error);
        break;
      case kPlainOption:
        settings->plain_path = optarg;
        break;
      case kPlotOption:
        settings->plot_path = optarg;
        break;
      case 'r':
        settings->rc_path = optarg;
        break;
      // Help and version end the parsing at once: later options are not looked at and no corpus
      // file is needed.
      case 'h':
        out << kUsage;
        return 0;
      case 'v':
        out << "lumeth-eval " << LUMETH_VERSION << "\n";
        return 0;
      default:  // unknown, or ':' for a missing value
        ok = false;
        error = rejected_option_error(c, argv);
        break;
    }
    if (!ok) {
      err << "lumeth-eval: " << error << "\n" << kUsage;
      return -1;
    }
  }
  // optind is now the index of the first argument that is not an option. For "lumeth-eval -i euc
  // gold.txt" argc is 4 and optind 3, which leaves the one file expected.
  if (argc - optind != 1) {
    err << "lumeth-eval: expected one segmented file\n" << kUsage;
    return -1;
  }
  settings->segmented_path = argv[optind];
  // The default depends on the encoding, so it is looked up after the loop, when an -i anywhere on
  // the command line has taken effect. An empty value for -m counts as none given.
  if (settings->model_path.empty()) {
    std::optional<std::string> setting =
        read_default_model(encoding_name(settings->encoding));
    if (setting) settings->model_path = *setting;
  }
  if (settings->model_path.empty()) {
    err << "lumeth-eval: no model file (give -m or set \"model\")\n";
    return -2;
  }
  return 1;
}

// Reads the chosen label (true for B) and P(B) of every tagged row of
// `tagged`; false when a row has no label field of B or I.
bool read_labels(const TaggedLine& tagged, std::vector<bool>* labels,
                 std::vector<double>* probabilities) {
  labels->clear();
  probabilities->clear();
  std::vector<std::string_view> columns;
  std::vector<std::string_view> parts;
  for (std::string_view line : tagged.rows) {
    if (line.find('\t') == std::string_view::npos) continue;  // summary, end
    split_views(line, '\t', &columns);
    const std::string_view field = label_field(columns);
    // A field without '/' is turned down before it is split. On false the vectors may hold the
    // rows read so far, so the caller must not use them.
    if (field.find('/') == std::string_view::npos) return false;
    const LabelField label = split_label_field(field, &parts);
    const double p = parse_double(label.probability);
    if (label.name != "B" && label.name != "I") return false;
    labels->push_back(label.name == "B");
    probabilities->push_back(label.name == "B" ? p : 1 - p);
  }
  return true;
}

// Per non-empty row: whether the analyser began a morpheme there (its
// surface column ends in "-B" or "-S").
void morpheme_starts(std::string_view rows, std::vector<bool>* starts) {
  starts->clear();
  std::vector<std::string_view> lines;
  std::vector<std::string_view> columns;
  split_views(rows, '\n', &lines);
  for (std::string_view line : lines) {
    // Empty lines stand for no character; skipping them keeps flag i on the i-th character of the
    // line.
    if (line.empty()) continue;
    split_views(line, '\t', &columns);
    const std::string_view surface =
        columns.size() > kSurfaceColumn ? columns[kSurfaceColumn] : "";
    // A row with no surface text falls back to 'B' and so counts as a start. Otherwise the last
    // byte decides: "man-B" gives true, "man-I" false.
    const char tag = surface.empty() ? 'B' : surface.back();
    starts->push_back(tag == 'B' || tag == 'S');
  }
}

std::string fixed(double value, int decimals = 6) {
  // snprintf cuts the text at 63 characters, which is ample for the ratios and bin edges printed
  // here.
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  return buffer;
}

// `name` brings its own padding, so that the figures line up under the heading run_eval prints.
void print_counts(const char* name, const BoundaryCounts& counts, std::ostream& out) {
  out << name << fixed(counts.precision()) << "  " << fixed(counts.recall()) << "  "
      << fixed(counts.f1()) << "  " << counts.correct << "/" << counts.predicted << "/"
      << counts.gold << "\n";
}

}  // namespace

int run_eval(int argc, char** argv, std::ostream& out, std::ostream& err) {
  EvalSettings settings;
  const int parsed = parse_command_line(argc, argv, &settings, out, err);
  // Maps the parser's result to an exit status: 0 stays 0, -1 becomes 2 and -2 becomes 255. The
  // message has been printed already.
  if (parsed <= 0) return parsed == 0 ? 0 : parsed == -1 ? kUsageError : kFailure;

  std::string error;
  StationConfig config;
  config.analyser.encoding = settings.encoding;
  config.analyser.rc_path = settings.rc_path;
  config.tagger.model_path = settings.model_path;
  config.tagger.verbosity = 3;
  // Declared before the corpus and the session, which work with it, so that it is destroyed after
  // them.
  std::unique_ptr<LineStation> station = LineStation::create(config, &error);
  if (station == nullptr) {
    err << "lumeth-eval: " << error << "\n";
    return kFailure;
  }
  const ModelCheck& check = station->model_check();
  if (check.state == ModelCheck::State::kUnreadable) {
    err << "lumeth-eval: " << check.message << "\n";
    return kFailure;
  }
  const std::shared_ptr<const TaggingModel> model = station->model();
  // read_labels knows just B and I, so any other label set is refused here rather than at the
  // first line. The null test must come first, as the other tests use the model.
  if (model == nullptr || model->label_count() != 2 || model->label(0) != "B" ||
      model->label(1) != "I") {
    err << "lumeth-eval: " << settings.model_path
        << " is not a word boundary model (labels B and I, at most "
        << kFeatureColumns << " feature columns)\n";
    return kFailure;
  }
  // This is advice on `err`; the run goes on whatever it says.
  err << model_encoding_hint("lumeth-eval", settings.model_path, model->text_sample(),
                             encoding_name(settings.encoding));
  AlignedCorpus corpus;
  if (!corpus.open(settings.segmented_path, settings.plain_path, station.get(), &error)) {
    err << "lumeth-eval: " << error << "\n";
    return kFailure;
  }

  BoundaryCounts model_counts;
  BoundaryCounts analyser_counts;
  // The report below prints bin edges in tenths, so a change to this number needs a change there
  // too.
  Calibration calibration(10);
  uint64_t characters = 0;
  // These buffers are filled anew for each line and live outside the loop to reuse their memory.
  AlignedLine line;
  std::vector<double> probabilities;
  std::vector<bool> predicted;
  std::vector<bool> analysed;
  TaggedLine tagged;
  const std::unique_ptr<LineStation::Session> tagger = station->new_session();
  std::string message;
  // A break inside the switch leaves the switch and not the loop, hence the flag.
  bool done = false;
  while (!done) {
    switch (corpus.next(&line, &message)) {
      // The braces give `ok` a scope of its own; without them the later case labels would jump
      // past its initialisation, which C++ forbids.
      case AlignedCorpus::Step::kLine: {
        const bool ok = tagger->tag_rows(line.rows, &tagged);
        // The tagger must give one label per gold flag, as the two are paired by index below. A
        // mismatch ends the run, since it would shift every later pair of the line.
        if (!ok || !read_labels(tagged, &predicted, &probabilities) ||
            probabilities.size() != line.starts.size()) {
          err << "lumeth-eval: " << settings.segmented_path << ":" << line.number
              << ": the tagger gave no usable result"
              << (ok ? "" : ": " + tagged.error) << "\n";
          return kFailure;
        }
        // Every character of the line enters the calibration, the first one included.
        for (size_t i = 0; i < probabilities.size(); ++i) {
          calibration.add(probabilities[i], line.starts[i]);
        }
        morpheme_starts(line.rows, &analysed);
        // Model and analyser are measured against the same gold flags, which makes their two
        // report rows comparable.
        count_boundaries(line.starts, predicted, &model_counts);
        count_boundaries(line.starts, analysed, &analyser_counts);
        characters += line.starts.size();
        break;
      }
      // A line that could not be aligned adds nothing to the counts, and the run goes on with the
      // next one.
      case AlignedCorpus::Step::kSkipped:
        err << "lumeth-eval: " << settings.segmented_path << ":" << line.number << ": "
            << message << "; line skipped\n";
        break;
      case AlignedCorpus::Step::kEnd:
        done = true;
        // The corpus as a whole is judged once it has been read to the end; a failure here comes
        // before the report, so `out` stays empty.
        if (!check_corpus(corpus, settings.encoding, &error)) {
          err << "lumeth-eval: " << error << "\n";
          return kFailure;
        }
        break;
      case AlignedCorpus::Step::kError:
        err << "lumeth-eval: " << message << "\n";
        return kFailure;
    }
  }

  out << "model:       " << settings.model_path << "\n";
  out << "lines:       " << corpus.lines() << " (skipped, not aligned: " << corpus.skipped()
      << ")\n";
  out << "characters:  " << characters << "\n";
  out << "boundaries:  " << model_counts.gold << " in the segmentation\n\n";
  out << "            precision  recall    F1        correct/put/gold\n";
  print_counts("model       ", model_counts, out);
  print_counts("analyser    ", analyser_counts, out);
  out << "\ncalibration of P(B), " << calibration.total()
      << " characters: ECE " << fixed(calibration.expected_error()) << "\n";
  out << "bin         characters  mean P(B)  word starts\n";
  const std::vector<Calibration::Bin>& bins = calibration.bins();
  for (size_t i = 0; i < bins.size(); ++i) {
    const Calibration::Bin& bin = bins[i];
    // Empty bins print "-" because their mean would divide by zero. A bin of 4 characters with a
    // probability sum of 3.4 and 3 word starts prints 0.8500 and 0.7500.
    const double n = static_cast<double>(bin.count);
    // Bins are shown as half-open, except the last, which is closed so that a probability of
    // exactly 1 has a place: [0.9, 1.0].
    out << "[" << fixed(i / 10.0, 1) << ", " << fixed((i + 1) / 10.0, 1)
        << (i + 1 == bins.size() ? "]" : ")") << "  " << bin.count << "  "
        << (bin.count ? fixed(bin.probability_sum / n, 4) : "-") << "  "
        << (bin.count ? fixed(bin.starts / n, 4) : "-") << "\n";
  }
  // Repeats the number of skipped lines at the end, where it is not lost among the messages; the
  // exit status does not change.
  if (corpus.skipped() > 0) {
    err << "lumeth-eval: " << corpus.skipped()
        << " line(s) could not be aligned and were skipped\n";
  }

  if (!settings.plot_path.empty()) {
    AtomicFile plot;
    // The title shows the file name without its directories: "models/word.model" gives
    // "word.model", and a path without a slash is taken whole.
    const size_t slash = settings.model_path.rfind('/');
    const std::string title =
        "Calibration of " + settings.model_path.substr(slash == std::string::npos ? 0 : slash + 1);
    // The steps run in this order and stop at the first failure, so commit is not reached after a
    // failed write. The report is already printed by then, yet the status is 255.
    if (!plot.open(settings.plot_path, &error) ||
        !plot.write(calibration_svg(calibration, title), &error) || !plot.commit(&error)) {
      err << "lumeth-eval: " << error << "\n";
      return kFailure;
    }
  }
  return 0;
}

}  // namespace lumeth
