// lumeth-tag: labels row files with a CRF model from the command line.
#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/main_guard.h"
#include "common/output_file.h"
#include "crf/sentence_tagger.h"
#include "crf/tagger_options.h"

namespace {

constexpr const char* kProgram = "lumeth-tag";
constexpr int kFailure = 255;
constexpr int kUsageError = 2;
constexpr size_t kFlushBytes = 1 << 16;

void report(const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", kProgram, message.c_str());
}

// Where the tagged text goes: standard output, or the -o file, which is
// replaced only once the run has read all its input.
class Output {
 public:
  // False, with a message, when the -o file cannot be opened.
  bool open(const std::string& path, std::string* error) {
    if (path.empty()) return true;
    file_ = std::make_unique<lumeth::OutputFile>();
    return file_->open(path, error);
  }
  // The first write error is kept for finish().
  void write(std::string_view bytes) {
    if (!error_.empty()) return;
    if (file_ != nullptr) {
      file_->write(bytes, &error_);
    } else if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size()) {
      error_ = std::string("error writing standard output: ") + std::strerror(errno);
    }
  }
  // Flushes, and puts the file in place when `keep`; false, with a
  // message, on a write error.
  bool finish(bool keep, std::string* error) {
    if (error_.empty()) {
      if (file_ == nullptr) {
        if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
          error_ = std::string("error writing standard output: ") + std::strerror(errno);
        }
      } else if (keep) {
        file_->commit(&error_);
      }
    }
    if (file_ != nullptr && (!keep || !error_.empty())) file_->discard();
    *error = error_;
    return error_.empty();
  }

 private:
  std::unique_ptr<lumeth::OutputFile> file_;
  std::string error_;
};

// Reads the rows of one input sentence by sentence and writes each tagged
// sentence to `out`. Counts sentences that could not be tagged.
class FileTagger {
 public:
  FileTagger(lumeth::SentenceTagger* tagger, Output* out)
      : tagger_(tagger), out_(out) {}
  ~FileTagger() { std::free(line_); }

  // Returns false when reading `in` failed.
  bool run(std::FILE* in, const std::string& name) {
    name_ = name;
    size_t line_number = 0;
    ssize_t got;
    while ((got = ::getline(&line_, &capacity_, in)) >= 0) {
      ++line_number;
      std::string_view line(line_, static_cast<size_t>(got));
      if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
      if (line.empty() || line[0] == ' ' || line[0] == '\t') {
        finish_sentence();
        continue;
      }
      if (line_ends_.empty()) first_line_ = line_number;
      sentence_.append(line);
      line_ends_.push_back(sentence_.size());
    }
    bool read_ok = !std::ferror(in);
    finish_sentence();
    flush();
    return read_ok;
  }

  size_t failed_sentences() const { return failed_; }

  void flush() {
    if (!output_.empty()) {
      out_->write(output_);
      output_.clear();
    }
  }

 private:
  void finish_sentence() {
    if (line_ends_.empty()) return;
    rows_.clear();
    std::string_view text(sentence_);
    size_t begin = 0;
    for (size_t end : line_ends_) {
      rows_.add_line(text.substr(begin, end - begin));
      begin = end;
    }
    std::string error;
    if (!tagger_->tag(rows_, &output_, &error, first_line_)) {
      // The sentence is skipped, but never silently.
      report(name_ + ": " + error + "; sentence skipped");
      ++failed_;
    }
    sentence_.clear();
    line_ends_.clear();
    if (output_.size() >= kFlushBytes) flush();
  }

  lumeth::SentenceTagger* tagger_;
  Output* out_;
  std::string name_;
  char* line_ = nullptr;
  size_t capacity_ = 0;
  std::string sentence_;
  std::vector<size_t> line_ends_;
  size_t first_line_ = 1;
  lumeth::SentenceRows rows_;
  std::string output_;
  size_t failed_ = 0;
};

int run(int argc, char** argv) {
  std::string short_options = ":";
  std::vector<option> long_options;
  for (const lumeth::TaggerOptionInfo* info = lumeth::kTaggerOptions;
       info->name; ++info) {
    // Long-only options report their index through the value 256 + index.
    int value = info->letter
                    ? info->letter
                    : 256 + static_cast<int>(info - lumeth::kTaggerOptions);
    long_options.push_back({info->name,
                            info->takes_value ? required_argument : no_argument,
                            nullptr, value});
    if (info->letter) {
      short_options += info->letter;
      if (info->takes_value) short_options += ':';
    }
  }
  long_options.push_back({nullptr, 0, nullptr, 0});

  lumeth::TaggerOptions options;
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, short_options.c_str(),
                          long_options.data(), nullptr)) != -1) {
    if (c == '?' || c == ':') {
      std::string shown = optopt ? std::string("-") + static_cast<char>(optopt)
                                 : std::string(argv[optind - 1]);
      report(c == '?' ? "unknown option " + shown
                      : "option " + shown + " needs a value");
      std::fputs(lumeth::tagger_usage(kProgram).c_str(), stderr);
      return kUsageError;
    }
    std::string error;
    char letter = c < 256 ? static_cast<char>(c) : 0;
    const char* name = c < 256 ? "" : lumeth::kTaggerOptions[c - 256].name;
    if (!lumeth::apply_tagger_option(letter, name, optarg ? optarg : "",
                                     &options, &error)) {
      report(error);
      return kUsageError;
    }
  }
  if (options.help) {
    std::fputs(lumeth::tagger_usage(kProgram).c_str(), stdout);
    return 0;
  }
  if (options.version) {
    std::fputs(lumeth::tagger_version(kProgram).c_str(), stdout);
    return 0;
  }
  if (options.model_path.empty()) {
    report("no model file given (use -m FILE)");
    return kUsageError;
  }
  std::string error;
  auto model = lumeth::TaggingModel::load(options.model_path, &error);
  if (!model) {
    report(error);
    return kFailure;
  }
  Output out;
  if (!out.open(options.output_path, &error)) {
    report(error);
    return kFailure;
  }
  lumeth::SentenceTagger tagger(model, options.settings);
  FileTagger file_tagger(&tagger, &out);
  int status = 0;
  if (optind >= argc) {
    if (!file_tagger.run(stdin, "standard input")) {
      report("error reading standard input");
      status = kFailure;
    }
  }
  for (int i = optind; i < argc && status == 0; ++i) {
    std::FILE* in = std::fopen(argv[i], "rb");
    if (in == nullptr) {
      report(std::string("cannot open ") + argv[i] + ": " +
             std::strerror(errno));
      status = kFailure;
      break;
    }
    if (!file_tagger.run(in, argv[i])) {
      report(std::string("error reading ") + argv[i]);
      status = kFailure;
    }
    std::fclose(in);
  }
  file_tagger.flush();
  // An input that could not be read leaves the -o file as it was; skipped
  // sentences, each reported, do not keep the others from it.
  if (!out.finish(status == 0, &error)) {
    report(error);
    status = kFailure;
  }
  if (file_tagger.failed_sentences() > 0) status = kFailure;
  return status;
}

}  // namespace

int main(int argc, char** argv) { return lumeth::guarded_main(kProgram, run, argc, argv); }
