/*
 * Derives a model for another encoding, or one with scaled weights, from an existing model file.
 * run_model picks the command and passes the remaining arguments to convert, which checks all
 * options before it touches a file. The model is then read, converted, scaled and saved in that
 * order, and each failing step ends the run before anything is saved. Notes about feature strings
 * left out go to `err` and do not change the exit status.
 */
#include "modeling/model_command.h"

#include <getopt.h>

#include <string>
#include <string_view>

#include "crf/model_reader.h"
#include "crf_train/model_writer.h"
#include "modeling/command_options.h"
#include "modeling/model_convert.h"

namespace lumeth {
namespace {

// 255 reports a failure in reading, converting or saving; 2 reports a command line that was
// rejected.
constexpr int kFailure = 255;
constexpr int kUsageError = 2;
// As the tagger's -c: beyond this the probabilities come out wrong.
constexpr double kMaxScale = 1e6;

const char kUsage[] =
    "Usage: lumeth-model convert -i FROM -o TO [-s FACTOR] [-t] IN.model OUT.model\n"
    "\n"
    "convert: derives a model for text in another encoding from IN.model\n"
    "(binary or text): every feature string is converted from FROM to TO,\n"
    "the feature index is rebuilt and the weights are kept, so that both\n"
    "models give the same probabilities on the same text. Feature strings\n"
    "that have no form in TO are left out (they could never match).\n"
    "FROM and TO may be the same, e.g. to scale a model's weights.\n"
    "\n"
    "  -i, --from=ENC     the encoding of IN.model: sjis, euc or utf8\n"
    "  -o, --to=ENC       the encoding of OUT.model: sjis, euc or utf8\n"
    "  -s, --scale=FACTOR multiply every weight by FACTOR (above 0, at most\n"
    "                     1000000; default 1): below 1 the probabilities are\n"
    "                     less sure, above 1 surer; the labels chosen stay the same\n"
    "  -t, --textmodel    also write the text model to OUT.model.txt\n"
    "  -h, --help         print this help and exit\n"
    "  -v, --version      print the version and exit\n";

// `argv[0]` is the command word here, since getopt starts reading at index 1.
int convert(int argc, char** argv, std::ostream& out, std::ostream& err) {
  static const option kLongOptions[] = {
      {"from", required_argument, nullptr, 'i'},
      {"to", required_argument, nullptr, 'o'},
      {"scale", required_argument, nullptr, 's'},
      {"textmodel", no_argument, nullptr, 't'},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'v'},
      {nullptr, 0, nullptr, 0}};
  // kNone marks an option not yet given, which the check after the loop relies on.
  Encoding from = Encoding::kNone;
  Encoding to = Encoding::kNone;
  bool text_model = false;
  double scale = 1.0;
  std::string error;
  // Restarts getopt's scan for this argument vector and silences its own messages, as errors are
  // printed below with the usage text.
  optind = 0;
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, ":i:o:s:thv", kLongOptions, nullptr)) != -1) {
    bool ok = true;
    switch (c) {
      case 'i':
        ok = parse_encoding_option(optarg, &from, &error);
        break;
      case 'o':
        ok = parse_encoding_option(optarg, &to, &error);
        break;
      case 's':
        ok = parse_double_option(optarg, "--scale", &scale, &error);
        // Written as a negated range so that NaN is refused too: each comparison with NaN is
        // false. 0 is refused and 1000000 accepted.
        if (ok && !(scale > 0 && scale <= kMaxScale)) {
          ok = false;
          error = "--scale must be above 0 and at most 1000000: " + std::string(optarg);
        }
        break;
      case 't':
        text_model = true;
        break;
      case 'h':
        out << kUsage;
        return 0;
      case 'v':
        out << "lumeth-model " << LUMETH_VERSION << "\n";
        return 0;
      default:  // unknown, or ':' for a missing value
        ok = false;
        error = rejected_option_error(c, argv);
        break;
    }
    if (!ok) {
      err << "lumeth-model: " << error << "\n" << kUsage;
      return kUsageError;
    }
  }
  // Both encodings are required even when they are the same. For "convert -i sjis -o utf8 a b"
  // argc is 7 and optind 5, which leaves the two paths.
  if (from == Encoding::kNone || to == Encoding::kNone || argc - optind != 2) {
    err << "lumeth-model: convert needs -i, -o, an input and an output model\n"
        << kUsage;
    return kUsageError;
  }
  const std::string in_path = argv[optind];
  const std::string out_path = argv[optind + 1];

  Model model;
  if (!read_model_file(in_path, &model, &error)) {
    err << "lumeth-model: " << error << "\n";
    return kFailure;
  }
  Model converted;
  ConvertReport report;
  // The result goes into a second model, and the scaling below works on that one, so `model` keeps
  // the weights as read.
  if (!convert_model(model, from, to, &converted, &report, &error)) {
    err << "lumeth-model: " << in_path << ": " << error << "\n";
    return kFailure;
  }
  // A positive factor keeps every path's order, so the best labels stay;
  // only how sure the probabilities are changes (a temperature).
  for (double& weight : converted.weights) weight *= scale;
  // Losing feature strings is no error: the count is reported and the model is still written.
  if (report.unconvertible > 0) {
    err << "lumeth-model: note: " << report.unconvertible << " feature string(s) have no "
        << encoding_name(to) << " form and were left out\n";
  }
  if (report.collisions > 0) {
    err << "lumeth-model: note: " << report.collisions
        << " feature string(s) converted to the same string as an earlier one; the "
           "first was kept\n";
  }
  // Without -t the path of the text model is empty; with it, "out.model" also gives
  // "out.model.txt".
  if (!save_model(converted, out_path, text_model ? out_path + ".txt" : "", &error)) {
    err << "lumeth-model: " << error << "\n";
    return kFailure;
  }
  return 0;
}

}  // namespace

int run_model(int argc, char** argv, std::ostream& out, std::ostream& err) {
  // With no argument the command is empty, which falls through to the "no command" message at the
  // end.
  const std::string_view command = argc > 1 ? argv[1] : "";
  // Dropping the program name moves the command word to index 0, where getopt expects a name and
  // skips it.
  if (command == "convert") return convert(argc - 1, argv + 1, out, err);
  if (command == "-h" || command == "--help") {
    out << kUsage;
    return 0;
  }
  if (command == "-v" || command == "--version") {
    out << "lumeth-model " << LUMETH_VERSION << "\n";
    return 0;
  }
  // The parentheses keep the choice of message apart from the << chain, which would otherwise bind
  // more tightly than ?:.
  err << "lumeth-model: " << (command.empty() ? "no command" : "unknown command '" +
                                                                   std::string(command) + "'")
      << "\n"
      << kUsage;
  return kUsageError;
}

}  // namespace lumeth
