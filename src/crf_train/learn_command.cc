/*
 * Turns a command line into one training run or one conversion of a text model to a binary one,
 * and maps the outcome to an exit status. One option table feeds both the help text and the
 * getopt_long tables. run_learn fills a TrainOptions from the arguments and checks it, then either
 * converts or calls train with a callback that pulls pieces of the training file out of a
 * FileSource. A wrong command line ends with 2, a failure in the files or the training with 255.
 */
#include "crf_train/learn_command.h"

#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "crf/model_reader.h"
#include "crf_train/model_writer.h"
#include "crf_train/trainer.h"

#ifndef LUMETH_VERSION
// Without a version from the build, --version prints "lumeth-learn 0".
#define LUMETH_VERSION "0"
#endif

namespace lumeth {
namespace {

constexpr int kFailure = 255;
constexpr int kUsageError = 2;
constexpr char kProgram[] = "lumeth-learn";
// Training files at least this large get a progress bar on a terminal.
constexpr long long kProgressBarBytes = 1 << 20;
// Characters between the brackets. A full line is 23 of heading, 40 of bar and at most 7 around
// it, 70 in all; the erase in next() blanks kBarWidth + 40 = 80, so a longer heading needs a wider
// erase.
constexpr int kBarWidth = 40;
// The line the trainer starts before reading; the bar extends it.
constexpr char kHeading[] = "reading training data: ";
// Codes of the options that have no letter.
constexpr int kPruneZeroOption = 256;
// Letters are below 256, so these codes cannot collide with one. kPruneZeroOption must stay the
// smallest, because `letter < kPruneZeroOption` is the test for a short form.
constexpr int kFeaturesFromOption = 257;

// A new row shows up in the help and in getopt's tables by itself, but also needs a case in
// run_learn's switch; without one it is reported as unrecognized.
struct OptionSpec {
  const char* long_name;
  int letter;  // kPruneZeroOption and up: no short form
  const char* value;  // nullptr: a flag
  const char* help;
};

// Help lists the rows in this order. The defaults quoted here are plain text; the real ones come
// from TrainOptions, so change both together.
const OptionSpec kOptions[] = {
    {"freq", 'f', "INT", "keep features seen at least INT times (default 1)"},
    {"maxiter", 'm', "INT", "stop after INT evaluations or passes (default 100000)"},
    {"cost", 'c', "FLOAT", "trade-off C: larger fits the data more closely (default 1.0)"},
    {"eta", 'e', "FLOAT", "stop when the objective changes less than this (default 0.0001)"},
    {"algorithm", 'a', "NAME", "CRF-L2 (also CRF), CRF-L1 or MIRA (default CRF-L2)"},
    {"thread", 'p', "INT", "threads for the CRF gradient; 0 = one per CPU (default 0)"},
    {"shrinking-size", 'H', "INT", "MIRA: skip a sentence right INT passes in a row (default 20)"},
    {"prune-zero", kPruneZeroOption, nullptr,
     "leave out of MODEL the features whose weights are all zero"},
    {"features-from", kFeaturesFromOption, "MODEL",
     "train only the features MODEL holds (say a CRF-L1 model's)"},
    {"textmodel", 't', nullptr, "also write the text model MODEL.txt"},
    {"convert", 'C', nullptr, "convert the text model TEXTMODEL to the binary MODEL"},
    {"version", 'v', nullptr, "print the version and exit"},
    {"help", 'h', nullptr, "print this help and exit"},
};

void print_help(std::ostream& os) {
  os << kProgram << " " << LUMETH_VERSION << ": trains CRF models\n\n"
     << "Usage: " << kProgram << " [options] TEMPLATE TRAIN MODEL\n"
     << "       " << kProgram << " -C [options] TEXTMODEL MODEL\n\nOptions:\n";
  for (const OptionSpec& o : kOptions) {
    // Both prefixes are 8 characters wide, which lines up the long names.
    std::string left = o.letter < kPruneZeroOption
                           ? std::string("  -") + static_cast<char>(o.letter) + ", --"
                           : std::string("      --");
    left += o.long_name;
    if (o.value) left += std::string("=") + o.value;
    // The test keeps resize from cutting an entry longer than the column; "  -f, --freq=INT" is 16
    // wide and gets 14 spaces.
    if (left.size() < 30) left.resize(30, ' ');
    os << left << " " << o.help << "\n";
  }
}

// Takes the whole text or nothing: "3x" stops at the x and "" yields no digits, so both fail and
// leave `value` as it was.
bool parse_int(const char* text, int* value) {
  // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would reject
  // a good number.
  errno = 0;
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  // long may be wider than int: 3000000000 can pass strtol without ERANGE and is caught by the
  // bounds.
  if (end == text || *end != '\0' || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) {
    return false;
  }
  *value = static_cast<int>(v);
  return true;
}

bool parse_real(const char* text, double* value) {
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(text, &end);
  // strtod also reads "inf" and "nan", which isfinite refuses.
  if (end == text || *end != '\0' || errno == ERANGE || !std::isfinite(v)) return false;
  *value = v;
  return true;
}

// Appends to `text`, which therefore has to come in empty; after a read error it keeps what was
// read so far.
bool read_whole_file(const std::string& path, std::string* text, std::string* error) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  char buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), file)) > 0) text->append(buffer, n);
  // fread returns 0 at the end of the file and on an error alike; only ferror tells them apart.
  // The message is built before fclose, which may change errno.
  bool ok = !std::ferror(file);
  if (!ok) *error = "cannot read " + path + ": " + std::strerror(errno);
  std::fclose(file);
  return ok;
}

// Reads a file in large pieces, drawing a progress bar on standard error
// when asked to.
class FileSource {
 public:
  ~FileSource() {
    if (file_) std::fclose(file_);
  }

  bool open(const std::string& path, bool show_progress, std::string* error) {
    path_ = path;
    struct stat info;
    // Opening a directory for reading can succeed and fail only at the first read, so it is
    // refused here. A failed stat is passed over, as fopen then reports the reason.
    if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
      *error = "cannot read " + path + ": it is a directory";
      return false;
    }
    file_ = std::fopen(path.c_str(), "rb");
    if (!file_) {
      *error = "cannot open " + path + ": " + std::strerror(errno);
      return false;
    }
    // An unknown size counts as 0, which turns the bar off and so keeps draw() from dividing by
    // zero.
    size_ = ::fstat(fileno(file_), &info) == 0 ? info.st_size : 0;
    progress_ = show_progress && size_ >= kProgressBarBytes;
    return true;
  }

  // Returns false at the end of the file and on a read error; only the error sets `error`. The
  // last piece is cut to the bytes actually read.
  bool next(std::string* piece, std::string* error) {
    piece->resize(1 << 20);
    size_t n = std::fread(&(*piece)[0], 1, piece->size(), file_);
    piece->resize(n);
    done_ += static_cast<long long>(n);
    if (n == 0) {
      if (std::ferror(file_)) *error = "cannot read " + path_ + ": " + std::strerror(errno);
      if (progress_) {
        // Erase the bar; when standard output shares the terminal, put
        // back the heading the bar was drawn over.
        std::cerr << "\r" << std::string(kBarWidth + 40, ' ') << "\r"
                  << (::isatty(STDOUT_FILENO) ? kHeading : "") << std::flush;
      }
      return false;
    }
    if (progress_) draw();
    return true;
  }

 private:
  void draw() {
    // Multiplies first, since done_ / size_ alone would be 0 until the end. 1 MiB of 4 gives 25
    // percent and 10 filled cells; an unchanged percentage is not redrawn.
    int percent = static_cast<int>(done_ * 100 / size_);
    if (percent == shown_) return;
    shown_ = percent;
    int filled = percent * kBarWidth / 100;
    std::cerr << "\r" << kHeading << "[" << std::string(filled, '#')
              << std::string(kBarWidth - filled, ' ') << "] " << percent << "%" << std::flush;
  }

  std::string path_;
  std::FILE* file_ = nullptr;
  long long size_ = 0;
  long long done_ = 0;
  bool progress_ = false;
  int shown_ = -1;
};

// The option getopt_long just rejected, as the user wrote it.
std::string offending_option(char** argv, int next, int letter) {
  // getopt_long has already stepped past a long option, so the word before `next` is the one at
  // fault; "--prune-zero=1" is shown as "--prune-zero". Short options may share a word, as in
  // "-tx", so those are named by letter.
  const char* word = next > 0 ? argv[next - 1] : "";
  if (std::strncmp(word, "--", 2) == 0) return std::string(word).substr(0, std::string(word).find('='));
  return std::string("-") + static_cast<char>(letter);
}

// Returns the status so that callers can write `return fail(...)`.
int fail(std::ostream& err, const std::string& message) {
  err << kProgram << ": " << message << "\n" << std::flush;
  return kFailure;
}

// A command line that asks for nothing the program does.
int usage_fail(std::ostream& err, const std::string& message) {
  fail(err, message);
  return kUsageError;
}

}  // namespace

int run_learn(int argc, char** argv, std::ostream& out, std::ostream& err) {
  std::string short_options = ":";  // ':' reports a missing value apart
  std::vector<option> long_options;
  for (const OptionSpec& o : kOptions) {
    if (o.letter < kPruneZeroOption) {
      short_options += static_cast<char>(o.letter);
      if (o.value) short_options += ':';
    }
    // With a null flag pointer getopt_long returns the code itself, so "--freq" and "-f" reach the
    // same case.
    long_options.push_back(option{o.long_name, o.value ? required_argument : no_argument,
                                  nullptr, o.letter});
  }
  long_options.push_back(option{nullptr, 0, nullptr, 0});

  TrainOptions options;
  bool text_model = false;
  bool convert = false;
  std::string features_from;
  optind = 0;  // rescan from the start on every call
  // Keeps getopt from printing its own messages to standard error; they go to `err` instead.
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, short_options.c_str(), long_options.data(), nullptr)) !=
         -1) {
    // Null for flags, so only cases whose table row names a value may read it.
    const char* value = optarg;
    bool ok = true;
    switch (c) {
      case 'f': ok = parse_int(value, &options.min_freq); break;
      case 'm': ok = parse_int(value, &options.max_iterations); break;
      case 'p': ok = parse_int(value, &options.threads); break;
      case 'H': ok = parse_int(value, &options.shrinking_size); break;
      case 'c': ok = parse_real(value, &options.cost); break;
      case 'e': ok = parse_real(value, &options.eta); break;
      case 'a':
        if (!parse_algorithm(value, &options.algorithm)) {
          return usage_fail(err, std::string("unknown algorithm: ") + value +
                               " (use CRF-L2, CRF-L1 or MIRA)");
        }
        break;
      case kPruneZeroOption: options.prune_zero = true; break;
      case kFeaturesFromOption: features_from = value; break;
      case 't': text_model = true; break;
      case 'C': convert = true; break;
      // Version and help return at once: what follows them is not looked at, but a bad option
      // before them still fails.
      case 'v': out << kProgram << " " << LUMETH_VERSION << "\n" << std::flush; return 0;
      case 'h': print_help(out); out << std::flush; return 0;
      case ':':
        return usage_fail(err, "option " + offending_option(argv, optind, optopt) +
                             " requires a value (see " + kProgram + " --help)");
      // Also reached by a flag that was given a value.
      default:
        return usage_fail(err, "unrecognized option " + offending_option(argv, optind, optopt) +
                             " (see " + kProgram + " --help)");
    }
    // Only options with a letter can clear `ok`, so the cast holds; "--cost=abc" is reported as
    // "-c".
    if (!ok) {
      return usage_fail(err, std::string("invalid value for -") + static_cast<char>(c) + ": " +
                           value);
    }
  }

  std::string error;
  // Runs before -C is acted on, so a training option out of range fails a conversion too.
  if (!check_train_options(options, &error)) return usage_fail(err, error);
  // GNU getopt_long by default moves file names behind the options, which lets options follow
  // them.
  std::vector<std::string> words(argv + optind, argv + argc);

  if (convert) {
    if (!features_from.empty()) {
      return usage_fail(err, "--features-from applies to training, not to -C");
    }
    if (words.size() != 2) {
      print_help(err);
      return usage_fail(err, "-C needs two file names: TEXTMODEL MODEL");
    }
    Model model;
    if (!read_model_file(words[0], &model, &error)) return fail(err, error);
    if (options.prune_zero) prune_zero_features(&model);
    if (!save_model(model, words[1], "", &error)) return fail(err, error);
    return 0;
  }
  if (words.size() != 3) {
    print_help(err);
    return usage_fail(err, "expected three file names: TEMPLATE TRAIN MODEL");
  }

  std::string template_text;
  if (!read_whole_file(words[0], &template_text, &error)) return fail(err, error);
  Model feature_model;
  if (!features_from.empty()) {
    if (!read_model_file(features_from, &feature_model, &error)) return fail(err, error);
    // `options` keeps a pointer, so feature_model has to live until train returns.
    options.features_of = &feature_model;
    options.features_of_name = features_from;
  }
  FileSource source;
  // The bar goes straight to std::cerr, so it is drawn only if `err` is that stream and a
  // terminal.
  const bool terminal = &err == &std::cerr && ::isatty(STDERR_FILENO);
  if (!source.open(words[1], terminal, &error)) return fail(err, error);

  options.log = &out;
  options.template_name = words[0];
  options.rows_name = words[1];
  out << kProgram << " " << LUMETH_VERSION << ": CRF trainer\n\n";
  const std::string text_path = text_model ? words[2] + ".txt" : "";
  if (!train(options, template_text,
             [&source](std::string* piece, std::string* message) {
               return source.next(piece, message);
             },
             words[2], text_path, &error)) {
    // Puts the progress lines out ahead of the error message when both share a terminal.
    out << std::flush;
    return fail(err, error);
  }
  out << std::flush;
  return 0;
}

}  // namespace lumeth
