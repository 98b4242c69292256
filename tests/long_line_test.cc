// Memory does not follow line length: a long line and a line that never
// ends run in bounded memory with the default model, each piece of the line
// tagged in turn.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "common/charset.h"
#include "common/encoding.h"
#include "output/tagged_writer.h"
#include "run_program.h"
#include "station/line_reader.h"
#include "station/line_station.h"

extern char** environ;

namespace lumeth::testing {
namespace {


// The bound with the default model (about 30 MB of weights and tables):
// well below what a 4 MB line held when lines were tagged whole (about
// 100 bytes per input byte).
constexpr long kPeakBoundKb = 300L << 10;

// Japanese text without line ends, repeated to `size` bytes.
std::string line_text(size_t size) {
  std::string unit = read_file(source_path("samples/sample.sjis.txt"));
  for (char& c : unit) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  std::string text;
  text.reserve(size + unit.size());
  while (text.size() < size) text += unit;
  return text;
}

struct LumethRun {
  int status = -1;
  long peak_kb = 0;  // the child's own peak resident size
  std::string err;
};

// Runs lumeth on `input_path` with -f wordlist (output only at the end);
// `feed`, when set, writes the input (a FIFO) from this process.
LumethRun run_lumeth(const TempDir& work, const std::string& input_path,
               const std::function<void()>& feed) {
  const std::string err_path = work.path() + "/err.txt";
  const std::string out_path = work.path() + "/out.txt";
  std::vector<std::string> args = {program_path("lumeth"), "-m",
                                   source_path("models/default.sjis.model"),
                                   "-f", "wordlist", input_path};
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (entry.rfind("XDG_CONFIG_HOME=", 0) != 0 && entry.rfind("XDG_CACHE_HOME=", 0) != 0 &&
        entry.rfind("LUMETH_THREADS=", 0) != 0) {
      env.push_back(entry);
    }
  }
  env.push_back("XDG_CONFIG_HOME=" + work.path() + "/config");
  env.push_back("XDG_CACHE_HOME=" + work.path() + "/cache");
  env.push_back("LUMETH_THREADS=2");  // every thread keeps some of its own
  LumethRun run;
  const pid_t pid = fork();
  if (pid == 0) {
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out, 1);
    dup2(err, 2);
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  if (feed) feed();
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return run;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.peak_kb = usage.ru_maxrss;
  run.err = read_file(err_path);
  return run;
}

TEST(LongLine, FourMegabyteLineRunsInBoundedMemory) {
  TempDir work;
  const std::string input = work.write("input.txt", line_text(4 << 20) + "\n");
  const LumethRun run = run_lumeth(work, input, nullptr);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  if (kAddressSanitizer) return;  // it doubles what every run holds
  EXPECT_LT(run.peak_kb, kPeakBoundKb) << "peak KB of the run";
}

// A line that does not end while the program reads it: a FIFO fed with
// several pieces' worth of bytes and no line end, tagged piece by piece.
TEST(LongLine, EndlessLineFromAPipeRunsInBoundedMemory) {
  TempDir work;
  const std::string fifo = work.path() + "/endless";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  signal(SIGPIPE, SIG_IGN);  // a writer whose reader failed sees EPIPE
  const std::string chunk = line_text(1 << 20);
  const LumethRun run = run_lumeth(work, fifo, [&] {
    const int fd = open(fifo.c_str(), O_WRONLY);
    if (fd < 0) return;
    for (int i = 0; i < 3; ++i) {
      size_t done = 0;
      while (done < chunk.size()) {
        const ssize_t n = write(fd, chunk.data() + done, chunk.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      if (done < chunk.size()) break;
    }
    close(fd);
  });
  EXPECT_EQ(run.status, 0) << run.err;
  if (kAddressSanitizer) return;
  EXPECT_LT(run.peak_kb, kPeakBoundKb) << "peak KB of the run";
}

// A line in pieces reaches the writer in parts; each format prints the parts
// as it prints the parts' texts given at once.
TEST(LongLine, PartsPrintAsTheirWholeText) {
  StationConfig config;
  config.tagger.model_path = shared_path("e2e/model.sjis");
  config.tagger.verbosity = 3;
  std::string error;
  std::unique_ptr<LineStation> station = LineStation::create(config, &error);
  ASSERT_NE(station, nullptr) << error;
  const std::string text = line_text(kMaxPieceBytes * 2 + 1000) + "\nshort\n";
  std::FILE* file = std::tmpfile();
  std::fwrite(text.data(), 1, text.size(), file);
  std::rewind(file);
  LineReader reader(file);
  std::vector<TaggedLine> parts;
  LineStation::RunOptions options;
  options.threads = 2;
  const LineStation::RunResult result = station->run(
      [&](std::string* piece, bool* line_ends) {
        return reader.next_piece(piece, kMaxPieceBytes, Encoding::kSjis, line_ends);
      },
      options, [&](const TaggedLine& part) {
        parts.push_back(part);
        return true;
      });
  std::fclose(file);
  EXPECT_EQ(result.lines, 2u);
  EXPECT_EQ(result.failed_lines, 0u);
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[2].number, 1u);
  EXPECT_TRUE(parts[2].line_ends);
  EXPECT_EQ(parts[3].number, 2u);
  std::string whole_text;
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(parts[i].line_ends, i == 2);
    whole_text += parts[i].text;
  }
  TaggedLine whole;
  whole.set_text(whole_text);
  for (OutputFormat format : {OutputFormat::kVerbose, OutputFormat::kChar,
                              OutputFormat::kWord, OutputFormat::kError}) {
    std::string want;
    write_tagged_rows(whole.rows, format, kDefaultThreshold, &want);
    std::string got;
    WordReadState state;
    for (size_t i = 0; i < 3; ++i) {
      write_tagged_rows(parts[i].rows, format, kDefaultThreshold, &got, &state);
    }
    EXPECT_TRUE(got == want) << "format " << static_cast<int>(format);
  }
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

// Corpus lines joined into one line of at least `size` bytes.
std::string corpus_line(const std::string& corpus, size_t size) {
  std::string text;
  for (const std::string& line : lines_of(read_file(shared_path(corpus)))) {
    if (text.size() >= size) break;
    text += line;
  }
  return text;
}

// The tagged text of every part of every line of `text`, read whole
// (`piece_bytes` 0) or in pieces of `piece_bytes`.
std::string tag_all(LineStation* station, const std::string& text, size_t piece_bytes,
                    Encoding encoding) {
  std::FILE* file = std::tmpfile();
  std::fwrite(text.data(), 1, text.size(), file);
  std::rewind(file);
  LineReader reader(file);
  std::string tagged;
  LineStation::RunOptions options;
  options.threads = 2;
  const auto consume = [&](const TaggedLine& part) {
    tagged += part.ok() ? part.text : "error: " + part.error + "\n";
    return true;
  };
  if (piece_bytes == 0) {
    station->run([&](std::string* line) { return reader.next(line); }, options, consume);
  } else {
    station->run(
        [&](std::string* piece, bool* line_ends) {
          return reader.next_piece(piece, piece_bytes, encoding, line_ends);
        },
        options, consume);
  }
  std::fclose(file);
  return tagged;
}

// A long line in pieces gives, byte for byte, what it gives whole: the
// analyser resumes only where the whole line's analysis starts a piece of
// its own, and the sentence cut counts on across pieces. Small pieces and a
// small sentence cut put many of both in lines of real text, in each
// encoding, without punctuation and of one repeated character; the rows
// that append_rows makes a part at a time (the modeling commands' and the
// Python module's) are the whole line's too.
TEST(LongLine, PiecesGiveWhatTheWholeLineGives) {
  struct Case {
    const char* name;
    Encoding encoding;
    std::string model;
    std::string line;
  };
  const size_t kSize = 256 << 10;
  std::string plain = corpus_line("corpus/train.sjis.txt", kSize);
  // Without sentence ends, commas or spaces, so the analyser cuts only
  // where a piece fills.
  std::string unpunctuated;
  for (size_t pos = 0; pos < plain.size();) {
    const size_t n = char_length(plain, pos, Encoding::kSjis);
    const std::string_view c(plain.data() + pos, n);
    if (c != " " && c != "\x81\x42" && c != "\x81\x41" && c != "\x81\x44" &&
        c != "\x81\x43" && c != "\x81\x49" && c != "\x81\x48") {
      unpunctuated += c;
    }
    pos += n;
  }
  std::string repeated;
  while (repeated.size() < kSize / 2) repeated += "\x82\xa0";  // あ
  const std::vector<Case> cases = {
      {"Shift-JIS", Encoding::kSjis, "e2e/model.sjis", plain},
      {"EUC-JP", Encoding::kEuc, "e2e/model.euc", corpus_line("corpus/train.euc.txt", kSize)},
      {"UTF-8", Encoding::kUtf8, "e2e/model.sjis", corpus_line("corpus/train.utf8.txt", kSize)},
      {"no punctuation", Encoding::kSjis, "e2e/model.sjis", unpunctuated},
      {"one repeated character", Encoding::kSjis, "e2e/model.sjis", repeated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StationConfig config;
    config.analyser.encoding = c.encoding;
    config.tagger.model_path = shared_path(c.model);
    config.cut.piece_bytes = SIZE_MAX;  // append_rows analyses whole lines at once
    config.cut.max_sentence_bytes = 128 << 10;
    std::string error;
    std::unique_ptr<LineStation> station = LineStation::create(config, &error);
    ASSERT_NE(station, nullptr) << error;
    const std::string text = "short\n" + c.line + "\n\x82\xa0\n";
    const std::string whole = tag_all(station.get(), text, 0, c.encoding);
    ASSERT_EQ(whole.find("error: "), std::string::npos) << whole.substr(0, 200);
    // An odd piece size, below the analyser's stretch of 64 KB: the pieces'
    // ends fall anywhere, and often no stretch is whole in a piece.
    const std::string pieces = tag_all(station.get(), text, (32 << 10) + 3, c.encoding);
    EXPECT_TRUE(pieces == whole) << "tagged in pieces differs from the whole line";

    std::string whole_rows;
    station->append_rows(c.line, &whole_rows);
    config.cut.piece_bytes = 48 << 10;
    std::unique_ptr<LineStation> parts = LineStation::create(config, &error);
    ASSERT_NE(parts, nullptr) << error;
    std::string part_rows;
    parts->append_rows(c.line, &part_rows);
    EXPECT_TRUE(part_rows == whole_rows) << "rows made in parts differ";
    // The sentence cut has worked.
    EXPECT_GT(std::count(whole_rows.begin(), whole_rows.end(), '\n') -
                  std::count(whole_rows.begin(), whole_rows.end(), '\t') / 3,
              2);
  }
}

}  // namespace
}  // namespace lumeth::testing
