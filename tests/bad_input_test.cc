// Bad input of every kind through the real program: each gives its
// documented result and a clear message, and none crashes it.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/encoding.h"
#include "run_program.h"

namespace lumeth::testing {
namespace {

const std::string kModel = shared_path("e2e/model.sjis");


// Lines as the program reads them: cut at "\n", a "\r" before it dropped.
std::vector<std::string> input_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    const bool ended = end != std::string::npos;
    if (!ended) end = text.size();
    size_t stop = end;
    if (ended && stop > start && text[stop - 1] == '\r') --stop;
    lines.push_back(text.substr(start, stop - start));
    start = end + 1;
  }
  return lines;
}

// The characters the program must print for `text`: every byte of every
// line but the gaps the analyser drops (space, tab, vertical tab).
std::string expected_characters(const std::string& text) {
  std::string kept;
  for (const std::string& line : input_lines(text)) {
    for (char c : line) {
      if (c != ' ' && c != '\t' && c != '\v') kept.push_back(c);
    }
  }
  return kept;
}

// The characters of a "char" output: column 0 of every row with a tab.
std::string printed_characters(const std::string& out) {
  std::string joined;
  for (const std::string& row : input_lines(out)) {
    const size_t tab = row.find('\t');
    if (tab != std::string::npos) joined += row.substr(0, tab);
  }
  return joined;
}

size_t count_lines_starting(const std::string& out, const std::string& start) {
  size_t count = 0;
  for (const std::string& row : input_lines(out)) {
    if (row.compare(0, start.size(), start) == 0) ++count;
  }
  return count;
}

// A deterministic stretch of every byte value in no particular order.
std::string binary_bytes(size_t size) {
  std::string bytes;
  uint32_t x = 12345;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    bytes.push_back(static_cast<char>(i < 256 ? i : x >> 24));
  }
  return bytes;
}

std::string repeat_to(const std::string& unit, size_t size) {
  std::string text;
  text.reserve(size + unit.size());
  while (text.size() < size) text += unit;
  return text;
}

std::string sample_text() {
  return read_file(source_path("samples/sample.sjis.txt"));
}

// Text input of every shape: every byte of it but ASCII white space comes
// out as characters, in order, and the run succeeds. Standard error holds
// at most the hints that the text or the model is in another encoding than
// -i names.
TEST(BadInput, AnyTextIsTaggedWhole) {
  const std::string kSentence = "\x83\x65\x83\x58\x83\x67\x82\xc5\x82\xb7\x81\x42";  // テストです。
  struct Case {
    const char* name;
    std::string text;
    std::string encoding;
    std::string err;
    std::string model = kModel;
  };
  auto made_for_sjis = [](const std::string& model, const char* encoding,
                          const char* name) {
    return "lumeth: the model " + model +
           " looks made for Shift-JIS text (-i sjis), not for " + name + " (-i " +
           encoding + ")\n";
  };
  const std::string euc_model = shared_path("e2e/model.euc");
  std::string sparse_line(10 << 20, ' ');  // 10 MB, mostly gaps
  for (size_t pos = 0; pos + kSentence.size() < sparse_line.size(); pos += 1 << 20) {
    sparse_line.replace(pos, kSentence.size(), kSentence);
  }
  sparse_line[5 << 20] = '\t';
  const std::string sjis_sample = read_file(source_path("samples/sample.sjis.txt"));
  const std::string euc_sample = read_file(source_path("samples/sample.euc.txt"));
  const std::string utf8_sample = read_file(source_path("samples/sample.utf8.txt"));
  const Case kCases[] = {
      {"binary file", binary_bytes(64 << 10), "sjis", ""},
      {"binary file as EUC-JP", binary_bytes(16 << 10), "euc", "", euc_model},
      {"binary file as UTF-8", binary_bytes(16 << 10), "utf8",
       made_for_sjis(kModel, "utf8", "UTF-8")},
      {"10 MB line", sparse_line + "\n", "sjis", ""},
      {"only invalid bytes", "\x80\xa0\xfd\xfe\xff\x81\x7f\x81", "sjis", ""},
      {"only invalid bytes in EUC-JP", "\x80\xff\x8e\x8f\xa1\xfe", "euc", "", euc_model},
      {"only invalid bytes in UTF-8", "\xc0\xaf\xed\xa0\x80\xf5\xff\xe3\x81", "utf8",
       made_for_sjis(kModel, "utf8", "UTF-8")},
      {"NUL bytes in a line", "ab\0cd\0\0" + kSentence + "\0\n\0\n", "sjis", ""},
      {"line ends of every kind", "a\r\r\nb\rc\n\r\n\n\rd", "sjis", ""},
      {"UTF-8 text read as Shift-JIS", utf8_sample, "sjis",
       "lumeth: the input reads as UTF-8, not as Shift-JIS: try -i utf8\n"},
      {"EUC-JP text read as Shift-JIS", euc_sample, "sjis",
       "lumeth: the input reads as EUC-JP, not as Shift-JIS: try -i euc\n"},
      {"Shift-JIS text read as UTF-8, with a model for EUC-JP", sjis_sample, "utf8",
       "lumeth: the model " + euc_model +
           " looks made for EUC-JP text (-i euc), not for UTF-8 (-i utf8)\n"
           "lumeth: the input reads as Shift-JIS, not as UTF-8: try -i sjis\n",
       euc_model},
      {"Shift-JIS text with a model for EUC-JP", sjis_sample, "sjis",
       "lumeth: the model " + euc_model +
           " looks made for EUC-JP text (-i euc), not for Shift-JIS (-i sjis)\n",
       euc_model},
      {"UTF-8 text and model, -i naming no encoding", utf8_sample, "UTF-8",
       "lumeth: the input reads as UTF-8, and -i UTF-8 names no encoding: try -i utf8\n",
       source_path("tests/fixtures/program/model.utf8")},
  };
  TempDir config, work;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string input = work.write("input.txt", c.text);
    ProgramResult got = run_program(
        "lumeth", {"-m", c.model, "-i", c.encoding, input}, config.path());
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.err, c.err);
    if (encoding_from_name(c.encoding) == Encoding::kNone) {
      // No encoding cuts the text into characters.
      EXPECT_EQ(printed_characters(got.out), "");
      continue;
    }
    EXPECT_TRUE(printed_characters(got.out) == expected_characters(c.text))
        << "characters were lost or changed";
  }
}

// A line far longer than any sentence is tagged as several sentences, so
// that the tagger's memory stays bounded; no character is lost.
TEST(BadInput, HugeLineIsTaggedInSentences) {
  TempDir config, work;
  std::string text = sample_text();
  for (char& c : text) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  text = repeat_to(text, 1 << 20) + "\n";
  const std::string input = work.write("input.txt", text);
  ProgramResult got = run_program("lumeth", {"-m", kModel, input}, config.path());
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.err, "");
  EXPECT_TRUE(printed_characters(got.out) == expected_characters(text));
  EXPECT_GT(count_lines_starting(got.out, "# "), 1u);
  if (kAddressSanitizer) return;  // it doubles what every run holds
  // As one sentence the tagger held about 1.5 KB per character: 900 MB here.
  rusage usage{};
  ASSERT_EQ(getrusage(RUSAGE_CHILDREN, &usage), 0);
  EXPECT_LT(usage.ru_maxrss, 600L << 10) << "peak KB of the run";
}

// Models, dictionaries, settings and files that the program cannot use:
// each stops the run with its message, or is handled as documented.
TEST(BadInput, UnusableFilesGiveTheirMessages) {
  TempDir config, work;
  const std::string input = work.write("input.txt", sample_text());
  const std::string model = read_file(kModel);
  const std::string truncated = work.write("truncated.model", model.substr(0, 1000));
  const std::string empty_model = work.write("empty.model", "");
  std::string text_model = read_file(shared_path("crf/fixtures/model.txt"));
  const size_t at = text_model.find("%x[0,0]");
  ASSERT_NE(at, std::string::npos);
  text_model.replace(at, 7, "%x[0,5]");
  const size_t xsize = text_model.find("xsize: 1\n");
  ASSERT_NE(xsize, std::string::npos);
  text_model.replace(xsize, 9, "xsize: 6\n");
  const std::string wide_model = work.write("wide.model.txt", text_model);
  const std::string directory = work.path() + "/a_directory";
  ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
  const std::string missing = work.path() + "/missing.txt";

  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    // The whole message, or with `prefix` set its start.
    std::string err;
    bool prefix;
  };
  const Case kCases[] = {
      {"truncated model", {"-m", truncated, input}, 255, truncated + ": ", true},
      {"empty model", {"-m", empty_model, input}, 255, empty_model + ": ", true},
      {"model for six columns",
       {"-m", wide_model, input},
       255,
       "lumeth: the model " + wide_model +
           " needs 6 feature columns, but the program gives each character 4\n",
       false},
      {"model for one column",
       {"-m", shared_path("crf/fixtures/model"), input},
       0,
       "lumeth: the model " + shared_path("crf/fixtures/model") +
           " looks made for UTF-8 text (-i utf8), not for Shift-JIS (-i sjis)\n",
       false},
      {"missing input file",
       {"-m", kModel, missing},
       255,
       "lumeth: cannot open the input file " + missing + ": No such file or directory\n",
       false},
      {"directory as input file",
       {"-m", kModel, directory},
       255,
       "lumeth: cannot read the input file " + directory,
       true},
      {"missing model", {"-m", missing, input}, 255, missing + ": ", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ProgramResult got = run_program("lumeth", c.args, config.path());
    EXPECT_EQ(got.status, c.status);
    if (c.prefix) {
      EXPECT_EQ(got.err.substr(0, c.err.size()), c.err) << got.err;
    } else {
      EXPECT_EQ(got.err, c.err);
    }
    if (c.status != 0) {
      EXPECT_EQ(got.out, "");
    }
  }
}

// The model loads while the first lines are analysed; a broken one still
// stops the run with its one message and no output, however many lines were
// read ahead, and comes before a fault found after it.
TEST(BadInput, BrokenModelStopsTheRunBeforeAnyOutput) {
  TempDir config, work;
  std::string many;
  while (many.size() < 2000000) many += sample_text();
  const std::string input = work.write("input.txt", many);
  const std::string truncated =
      work.write("truncated.model", read_file(kModel).substr(0, 1000));
  ProgramResult alone = run_program("lumeth", {"-m", truncated, input}, config.path(),
                                    {"LUMETH_THREADS=1"});
  ASSERT_EQ(alone.status, 255);
  ASSERT_EQ(alone.err.substr(0, truncated.size() + 2), truncated + ": ");
  ASSERT_EQ(alone.err.find('\n'), alone.err.size() - 1) << alone.err;
  for (const char* threads : {"LUMETH_THREADS=1", "LUMETH_THREADS=3"}) {
    for (const std::string& file : {input, work.path() + "/missing.txt"}) {
      SCOPED_TRACE(std::string(threads) + " " + file);
      ProgramResult got =
          run_program("lumeth", {"-m", truncated, file}, config.path(), {threads});
      EXPECT_EQ(got.status, 255);
      EXPECT_EQ(got.err, alone.err);
      EXPECT_EQ(got.out, "");
    }
  }
}

// A file the user may not read (meaningless for root, who reads anything).
TEST(BadInput, UnreadableInputFileIsReported) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  TempDir config, work;
  const std::string input = work.write("input.txt", sample_text());
  ASSERT_EQ(chmod(input.c_str(), 0), 0);
  ProgramResult got = run_program("lumeth", {"-m", kModel, input}, config.path());
  EXPECT_EQ(got.status, 255);
  EXPECT_EQ(got.err, "lumeth: cannot open the input file " + input +
                         ": Permission denied\n");
}

// The analyser's dictionary directory for -u: the installed IPADIC, which
// the analyser loads from the same setting, beside `tesdic` as tesdic.da.
std::string dictionary_dir(const TempDir& work, const std::string& tesdic) {
  const std::string dir = work.path() + "/grammar";
  work.write("grammar/tesdic.da", tesdic);
  for (const char* file : {"sys.dic", "matrix.bin", "char.bin", "unk.dic", "dicrc"}) {
    const std::string from = std::string("/var/lib/mecab/dic/ipadic/") + file;
    const std::string to = dir + "/" + file;
    EXPECT_EQ(symlink(from.c_str(), to.c_str()), 0) << to;
  }
  return dir;
}

TEST(BadInput, BadSettingsAndDictionaries) {
  TempDir work;
  const std::string input = work.write("input.txt", sample_text());
  const std::vector<std::string> wordlist = {"-m", kModel, "-f", "wordlist",
                                             "-F", "0", "-L", "0", input};
  std::vector<std::string> unknown_only = wordlist;
  unknown_only.insert(unknown_only.begin(), "-u");

  TempDir plain;
  const ProgramResult report = run_program("lumeth", wordlist, plain.path());
  ASSERT_EQ(report.status, 0) << report.err;
  ASSERT_NE(report.out, "");

  // Seven bytes hold no whole unit: the dictionary holds no word.
  TempDir seven;
  seven.write("Halvory/Tessra.conf",
              "grammar = " + dictionary_dir(work, "1234567") + "\n");
  ProgramResult got = run_program("lumeth", unknown_only, seven.path());
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(got.out, report.out);

  // A value of 10 KB is no value: no model, and no dictionary directory.
  const std::string long_value(10 << 10, 'x');
  TempDir long_model;
  long_model.write("Halvory/lumeth.conf", "model = " + long_value + "\n");
  got = run_program("lumeth", {input}, long_model.path());
  EXPECT_EQ(got.status, 255);
  EXPECT_EQ(got.err, "no model file\n");

  TempDir long_grammar;
  long_grammar.write("Halvory/Tessra.conf", "grammar = " + long_value + "\n");
  got = run_program("lumeth", wordlist, long_grammar.path());
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, report.out);
  got = run_program("lumeth", unknown_only, long_grammar.path());
  EXPECT_EQ(got.status, 255);
  EXPECT_EQ(got.err, "lumeth: cannot load the dictionary /tesdic.da: "
                     "No such file or directory\n");
  EXPECT_EQ(got.out, "");
}

// The lookup cache beside the run: whatever state it is found in (damaged,
// cut short, of another model, taken by a directory, impossible to write),
// the run prints what it prints without one, and a damaged cache is made
// whole again.
TEST(BadInput, DamagedLookupCacheIsRebuiltOrDoneWithout) {
  TempDir config, work, cache;
  const std::string input = work.write("input.txt", sample_text());
  // Small models, so that the many rebuilds stay quick.
  const std::string model =
      work.write("model", read_file(shared_path("crf/fixtures/model")));
  const std::vector<std::string> args = {"-m", model, "-f", "verbose", input};
  const std::string env = "XDG_CACHE_HOME=" + cache.path();
  const ProgramResult expected = run_program("lumeth", args, config.path());
  ASSERT_EQ(expected.status, 0) << expected.err;
  ASSERT_EQ(run_program("lumeth", args, config.path(), {env}).out, expected.out);
  // The cache the first run kept (a slow second run may have marked it).
  const std::string listing = work.path() + "/listing";
  ASSERT_EQ(std::system(("ls '" + cache.path() + "/lumeth' | grep '[.]lookup$' > '" +
                         listing + "'").c_str()), 0);
  std::string name = read_file(listing);
  ASSERT_FALSE(name.empty());
  name.pop_back();
  const std::string file = cache.path() + "/lumeth/" + name;
  const std::string good = read_file(file);
  ASSERT_GT(good.size(), 2048u);

  std::string flipped = good;
  flipped[good.size() / 2] ^= 1;
  std::string weights = good;  // a byte of the first table or the weights
  weights[1024] ^= 0x40;
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case kCases[] = {
      {"empty", ""},
      {"truncated", good.substr(0, good.size() / 2)},
      {"header only", good.substr(0, 128)},
      {"a byte flipped", flipped},
      {"an early byte flipped", weights},
      {"garbage", std::string(good.size(), '\xff')},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    cache.write("lumeth/" + name, c.bytes);
    ASSERT_EQ(read_file(file), c.bytes);
    ProgramResult got = run_program("lumeth", args, config.path(), {env});
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.err, expected.err);
    EXPECT_EQ(got.out, expected.out);
    EXPECT_EQ(read_file(file), good) << "the cache is whole again";
  }

  // A cache marked as checked whole, then damaged in place with its mark
  // kept: checked again and rebuilt. Marks are made only for caches that
  // have stood unchanged for two seconds.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  ASSERT_EQ(run_program("lumeth", args, config.path(), {env}).out, expected.out);
  const std::string mark = read_file(file + ".checked");
  ASSERT_FALSE(mark.empty()) << "the cache is marked";
  ASSERT_EQ(run_program("lumeth", args, config.path(), {env}).out, expected.out);
  cache.write("lumeth/" + name, flipped);
  ASSERT_EQ(read_file(file + ".checked"), mark);
  ProgramResult marked = run_program("lumeth", args, config.path(), {env});
  EXPECT_EQ(marked.status, 0);
  EXPECT_EQ(marked.err, expected.err);
  EXPECT_EQ(marked.out, expected.out);
  EXPECT_EQ(read_file(file), good) << "the cache is whole again";

  // Another model under the same path: its own output, not the cache's.
  const std::string other_expected =
      run_program("lumeth", {"-m", shared_path("crf/fixtures/model_f3.txt"), "-f", "verbose", input},
                  config.path()).out;
  ASSERT_NE(other_expected, expected.out);
  work.write("model", read_file(shared_path("crf/fixtures/model_f3.txt")));
  EXPECT_EQ(run_program("lumeth", args, config.path(), {env}).out, other_expected);

  // A cache taken by a directory, and one that cannot be made at all.
  ASSERT_EQ(std::remove(file.c_str()), 0);
  ASSERT_EQ(mkdir(file.c_str(), 0700), 0);
  ProgramResult taken = run_program("lumeth", args, config.path(), {env});
  EXPECT_EQ(taken.status, 0);
  EXPECT_EQ(taken.out, other_expected);
  const std::string not_a_directory = work.write("plain_file", "x");
  ProgramResult unwritable = run_program("lumeth", args, config.path(),
                                         {"XDG_CACHE_HOME=" + not_a_directory});
  EXPECT_EQ(unwritable.status, 0);
  EXPECT_EQ(unwritable.err, taken.err);
  EXPECT_EQ(unwritable.out, other_expected);
}

// Output that cannot be written is an error, not a success that lost it.
TEST(BadInput, FullDiskIsAnError) {
  TempDir config, work;
  const std::string input = work.write("input.txt", sample_text());
  // A full device of our own: the machine's /dev/full is left alone.
  const std::string full = work.path() + "/full";
  if (mknod(full.c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0) {
    GTEST_SKIP() << "cannot make a device node here";
  }
  for (const char* format : {"char", "word", "error", "verbose", "wordlist"}) {
    SCOPED_TRACE(format);
    ProgramResult got = run_program(
        "lumeth", {"-m", kModel, "-f", format, "-F", "0", "-L", "0", input},
        config.path(), {}, full);
    EXPECT_EQ(got.status, 255);
    EXPECT_EQ(got.err, "lumeth: cannot write the output: No space left on device\n");
  }
}

// A reader that stops early (| head) ends the program as it ends any
// filter: by SIGPIPE, without a message.
TEST(BadInput, ClosedPipeEndsQuietly) {
  TempDir config, work;
  std::string text;
  for (const std::string& line : input_lines(read_file(shared_path("e2e/dev.sjis.txt")))) {
    text += line + "\n";
    if (text.size() > (64 << 10)) break;
  }
  const std::string input = work.write("input.txt", text);
  const std::string script = work.write(
      "run.sh",
      "env -u POSIXLY_CORRECT XDG_CONFIG_HOME='" + config.path() + "' '" +
          program_path("lumeth") + "' -m '" + kModel + "' '" + input + "' 2>'" +
          work.path() + "/err' | head -n 1 >'" + work.path() + "/first'\n"
          "echo ${PIPESTATUS[0]} >'" + work.path() + "/status'\n");
  ASSERT_EQ(std::system(("bash '" + script + "'").c_str()), 0);
  EXPECT_EQ(read_file(work.path() + "/status"), "141\n");  // 128 + SIGPIPE
  EXPECT_EQ(read_file(work.path() + "/err"), "");
}


// ---------------------------------------------------------------------------
// Paths that are not plain files, for the writers and for the readers.

const std::string kFixtures = shared_path("crf/fixtures/");

// Names in `dir` that a writer's temporary file would have.
std::vector<std::string> temporaries(const std::string& dir) {
  std::vector<std::string> found;
  DIR* listing = opendir(dir.c_str());
  if (listing == nullptr) return found;
  while (dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    if (name.find(".tmp") != std::string::npos) found.push_back(name);
  }
  closedir(listing);
  return found;
}

mode_t file_type(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0 ? (info.st_mode & S_IFMT) : 0;
}

// A device node of our own (same driver as /dev/null or /dev/zero), never
// the machine's. False where nodes cannot be made.
bool make_device(const std::string& path, unsigned minor) {
  return mknod(path.c_str(), S_IFCHR | 0666, makedev(1, minor)) == 0;
}

// Reads everything written to a FIFO while a program runs, without ever
// blocking the test if the program never opens it.
class FifoReader {
 public:
  explicit FifoReader(const std::string& path)
      : fd_(open(path.c_str(), O_RDONLY | O_NONBLOCK)), thread_([this] { run(); }) {}
  ~FifoReader() { finish(); }
  // Call once the writer has exited; gives all that was read.
  const std::string& finish() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    return bytes_;
  }

 private:
  void run() {
    char buffer[65536];
    for (;;) {
      const bool last = done_;
      const ssize_t n = fd_ < 0 ? 0 : read(fd_, buffer, sizeof buffer);
      if (n > 0) {
        bytes_.append(buffer, static_cast<size_t>(n));
        continue;
      }
      if (last) return;
      usleep(1000);
    }
  }

  int fd_;
  std::atomic<bool> done_{false};
  std::string bytes_;
  std::thread thread_;
};

// Every program that writes a file the user names, with arguments that
// write one quickly.
struct Writer {
  const char* program;
  std::function<std::vector<std::string>(const std::string& out)> args;
};

std::vector<Writer> writers(const TempDir& inputs) {
  std::string segmented;
  const std::vector<std::string> lines =
      input_lines(read_file(shared_path("corpus/train.seg.sjis.txt")));
  for (size_t i = 0; i < 8 && i < lines.size(); ++i) segmented += lines[i] + "\n";
  const std::string seg = inputs.write("train.seg", segmented);
  const std::string words = inputs.write("words.txt", "word\nwords\n");
  const std::string templ = source_path("models/lumeth.template");
  return {
      {"lumeth-learn",
       [](const std::string& out) {
         return std::vector<std::string>{kFixtures + "template", kFixtures + "train.data", out};
       }},
      {"lumeth-model",
       [](const std::string& out) {
         return std::vector<std::string>{"convert", "-i", "sjis", "-o", "euc",
                                         kFixtures + "model", out};
       }},
      {"lumeth-mkdict",
       [words](const std::string& out) {
         return std::vector<std::string>{"-q", "-t", "utf8", "-o", out, words};
       }},
      {"lumeth-eval",
       [seg](const std::string& out) {
         return std::vector<std::string>{"-m", kModel, "--plot", out, seg};
       }},
      {"lumeth-train",
       [seg, templ](const std::string& out) {
         return std::vector<std::string>{"-p", "1", "-m", "3", templ, seg, out};
       }},
      {"lumeth-tag",
       [](const std::string& out) {
         return std::vector<std::string>{"-m", kFixtures + "model", "-o", out,
                                         kFixtures + "test.data"};
       }},
  };
}

// Whatever stands at the output path stays what it is: a file is replaced
// whole, a symbolic link keeps leading to its (new) target, a device or a
// FIFO takes the bytes, a directory is refused; no temporary file is left.
TEST(BadInput, WritersKeepWhatStandsAtTheirPath) {
  TempDir config, inputs;
  for (const Writer& writer : writers(inputs)) {
    SCOPED_TRACE(writer.program);
    auto run = [&](const std::string& out) {
      return run_program(writer.program, writer.args(out), config.path());
    };
    {
      SCOPED_TRACE("new file");
      TempDir dir;
      const std::string out = dir.path() + "/out";
      ProgramResult got = run(out);
      EXPECT_EQ(got.status, 0) << got.err;
      EXPECT_EQ(file_type(out), S_IFREG);
      EXPECT_NE(read_file(out), "");
      EXPECT_EQ(temporaries(dir.path()), std::vector<std::string>());
    }
    {
      SCOPED_TRACE("symbolic link to a file, and one to nothing yet");
      TempDir dir, elsewhere;
      const std::string target = elsewhere.write("target", "old");
      const std::string link = dir.path() + "/link";
      ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
      ProgramResult got = run(link);
      EXPECT_EQ(got.status, 0) << got.err;
      EXPECT_EQ(file_type(link), S_IFLNK);
      EXPECT_EQ(file_type(target), S_IFREG);
      EXPECT_NE(read_file(target), "old");
      EXPECT_NE(read_file(target), "");
      const std::string dangling = dir.path() + "/dangling";
      ASSERT_EQ(symlink("made-by-writer", dangling.c_str()), 0);
      got = run(dangling);
      EXPECT_EQ(got.status, 0) << got.err;
      EXPECT_EQ(file_type(dangling), S_IFLNK);
      EXPECT_NE(read_file(dir.path() + "/made-by-writer"), "");
      EXPECT_EQ(temporaries(dir.path()), std::vector<std::string>());
      EXPECT_EQ(temporaries(elsewhere.path()), std::vector<std::string>());
    }
    {
      SCOPED_TRACE("FIFO");
      TempDir dir;
      const std::string fifo = dir.path() + "/fifo";
      ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
      FifoReader reader(fifo);
      ProgramResult got = run(fifo);
      const std::string bytes = reader.finish();
      EXPECT_EQ(got.status, 0) << got.err;
      EXPECT_EQ(file_type(fifo), S_IFIFO);
      EXPECT_NE(bytes, "");
      EXPECT_EQ(temporaries(dir.path()), std::vector<std::string>());
    }
    {
      SCOPED_TRACE("device node");
      TempDir dir;
      const std::string device = dir.path() + "/null";
      if (make_device(device, 3)) {
        ProgramResult got = run(device);
        EXPECT_EQ(got.status, 0) << got.err;
        EXPECT_EQ(file_type(device), S_IFCHR);
        EXPECT_EQ(temporaries(dir.path()), std::vector<std::string>());
      }
    }
    {
      SCOPED_TRACE("directory");
      TempDir dir;
      ProgramResult got = run(dir.path());
      EXPECT_NE(got.status, 0);
      EXPECT_NE(got.err.find("cannot write " + dir.path() + ": it is a directory"),
                std::string::npos)
          << got.err;
      EXPECT_EQ(temporaries(dir.path()), std::vector<std::string>());
    }
    if (geteuid() != 0) {  // root writes into any directory
      SCOPED_TRACE("read-only directory");
      TempDir dir;
      const std::string existing = dir.write("out", "old");
      ASSERT_EQ(chmod(dir.path().c_str(), 0555), 0);
      ProgramResult got = run(existing);
      chmod(dir.path().c_str(), 0755);
      EXPECT_NE(got.status, 0);
      EXPECT_NE(got.err.find("cannot write " + existing + ": Permission denied"),
                std::string::npos)
          << got.err;
      EXPECT_EQ(read_file(existing), "old");
      EXPECT_EQ(temporaries(dir.path()), std::vector<std::string>());
    }
  }
}

// A trainer stopped by SIGINT, SIGTERM or SIGHUP while it works leaves
// neither a model nor a temporary file, and dies of the signal.
TEST(BadInput, StoppedTrainerLeavesNoTemporaryFile) {
  TempDir inputs;
  // The data comes through a FIFO that the test holds open and never ends:
  // the trainer has made its temporary files and waits for more rows, however
  // fast it trains.
  const std::string train = inputs.path() + "/train.data";
  ASSERT_EQ(mkfifo(train.c_str(), 0600), 0);
  const int writer = open(train.c_str(), O_RDWR);
  ASSERT_GE(writer, 0);
  const std::string one = read_file(kFixtures + "train.data");
  ASSERT_EQ(write(writer, one.data(), std::min<size_t>(one.size(), 4096)),
            static_cast<ssize_t>(std::min<size_t>(one.size(), 4096)));
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal_number));
    TempDir dir;
    const std::string model = dir.path() + "/model";
    const std::string program = program_path("lumeth-learn");
    const std::vector<std::string> args = {program, "-t", kFixtures + "template", train, model};
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const int quiet = open((dir.path() + "/log").c_str(), O_WRONLY | O_CREAT, 0600);
      dup2(quiet, 1);
      dup2(quiet, 2);
      std::vector<char*> argv;
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
    // The temporary files exist from the start, before the data is read.
    for (int wait = 0; wait < 2000 && temporaries(dir.path()).size() < 2; ++wait) usleep(5000);
    EXPECT_EQ(temporaries(dir.path()).size(), 2u);
    usleep(300000);  // well into reading
    ASSERT_EQ(kill(pid, signal_number), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number) << status;
    EXPECT_EQ(temporaries(dir.path()), std::vector<std::string>());
    EXPECT_EQ(file_type(model), 0u);
  }
  close(writer);
}

// Files that must be regular files: a FIFO is refused at once (never waited
// on), a device never read, a small-only file beyond 1 MB refused.
TEST(BadInput, InputsThatAreNotRegularFiles) {
  TempDir config, work;
  const std::string input = work.write("input.txt", sample_text());
  const std::string fifo = work.path() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string zero = work.path() + "/zero";
  if (!make_device(zero, 5)) zero = fifo;  // no node of our own: the FIFO again
  const std::string huge_rc = work.write("huge.rc", std::string(2 << 20, '#'));
  const std::string grammar_fifo = work.path() + "/grammar-fifo";
  ASSERT_EQ(mkdir(grammar_fifo.c_str(), 0700), 0);
  ASSERT_EQ(mkfifo((grammar_fifo + "/dicrc").c_str(), 0600), 0);
  const std::string rc_fifo_dicrc = work.write("fifo-dicrc.rc", "dicdir = " + grammar_fifo + "\n");
  struct Case {
    const char* name;
    const char* program;
    std::vector<std::string> args;
    std::string err;  // the start of the message
  };
  const Case kCases[] = {
      {"FIFO as the model", "lumeth", {"-m", fifo, input},
       fifo + ": cannot open model file: not a regular file"},
      {"device as the model", "lumeth", {"-m", zero, input},
       zero + ": cannot open model file: not a regular file"},
      {"FIFO as lumeth-tag's model", "lumeth-tag", {"-m", fifo, kFixtures + "test.data"},
       "lumeth-tag: " + fifo + ": cannot open model file: not a regular file"},
      {"FIFO as the resource file", "lumeth", {"-m", kModel, "-r", fifo, input},
       "lumeth: "},
      {"device as the resource file", "lumeth", {"-m", kModel, "-r", zero, input},
       "lumeth: "},
      {"resource file over 1 MB", "lumeth", {"-m", kModel, "-r", huge_rc, input},
       "lumeth: "},
      {"FIFO in the analyser's dictionary", "lumeth", {"-m", kModel, "-r", rc_fifo_dicrc, input},
       "lumeth: "},
  };
  const std::string kReasons[] = {"not a regular file", "larger than 1 MB"};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ProgramResult got = run_program(c.program, c.args, config.path());
    EXPECT_EQ(got.status, 255);
    EXPECT_EQ(got.err.substr(0, c.err.size()), c.err) << got.err;
    EXPECT_TRUE(got.err.find(kReasons[0]) != std::string::npos ||
                got.err.find(kReasons[1]) != std::string::npos)
        << got.err;
    EXPECT_EQ(got.out, "");
  }

  // Settings files that are not regular files, or too large, are not read:
  // the setting counts as missing, and the user is told why.
  const std::vector<std::string> wordlist = {"-m", kModel, "-u", "-f", "wordlist", input};
  for (const std::string& settings : {fifo, zero, work.write("big.conf", std::string(2 << 20, '#'))}) {
    SCOPED_TRACE(settings);
    TempDir home;
    ASSERT_EQ(mkdir((home.path() + "/Halvory").c_str(), 0700), 0);
    const std::string conf = home.path() + "/Halvory/lumeth.conf";
    ASSERT_EQ(symlink(settings.c_str(), conf.c_str()), 0);
    ProgramResult got = run_program("lumeth", {input}, home.path());
    EXPECT_EQ(got.status, 255);
    EXPECT_EQ(got.err.rfind("lumeth: the settings file " + conf + " is ignored: ", 0), 0u)
        << got.err;
    EXPECT_NE(got.err.find("no model file\n"), std::string::npos) << got.err;
  }
  // tesdic.da for -u: a FIFO or a device is refused before any line is read.
  const std::string dir = dictionary_dir(work, "");
  for (const std::string& tesdic : {fifo, zero}) {
    SCOPED_TRACE("tesdic.da " + tesdic);
    TempDir home;
    const std::string da = dir + "/tesdic.da";
    unlink(da.c_str());
    ASSERT_EQ(symlink(tesdic.c_str(), da.c_str()), 0);
    home.write("Halvory/Tessra.conf", "grammar = " + dir + "\n");
    ProgramResult got = run_program("lumeth", wordlist, home.path());
    EXPECT_EQ(got.status, 255);
    EXPECT_EQ(got.err, "lumeth: cannot load the dictionary " + da + ": not a regular file\n");
    EXPECT_EQ(got.out, "");
    unlink(da.c_str());
  }
}

// Numbers that would make every probability meaningless are refused where
// they enter: in a model's weights and cost factor, and in -c.
TEST(BadInput, NonFiniteNumbersAreRefused) {
  TempDir config, work;
  const std::string text_model = read_file(kFixtures + "model.txt");
  const size_t last_line = text_model.rfind('\n', text_model.size() - 2) + 1;
  auto with_last_weight = [&](const std::string& weight) {
    return text_model.substr(0, last_line) + weight + "\n";
  };
  std::string inf_cost = text_model;
  const size_t cost_at = inf_cost.find("cost-factor: 1\n");
  ASSERT_NE(cost_at, std::string::npos);
  inf_cost.replace(cost_at, 15, "cost-factor: inf\n");
  const std::string nan_model = work.write("nan.model.txt", with_last_weight("nan"));
  const std::string inf_model = work.write("inf.model.txt", with_last_weight("-inf"));
  const std::string wide_model = work.write("wide.model.txt", with_last_weight("1e39"));
  const std::string inf_cost_model = work.write("cost.model.txt", inf_cost);
  const std::string data = kFixtures + "test.data";
  const std::string model = kFixtures + "model";
  struct Case {
    const char* name;
    const char* program;
    std::vector<std::string> args;
    std::string err;  // a part of the message
  };
  const Case kCases[] = {
      {"nan weight", "lumeth-tag", {"-m", nan_model, data}, "weight \"nan\" is not a finite number"},
      {"-inf weight", "lumeth-tag", {"-m", inf_model, data}, "weight \"-inf\" is not a finite number"},
      {"weight beyond float32", "lumeth-tag", {"-m", wide_model, data},
       "weight \"1e39\" is beyond the float32 range"},
      {"inf cost factor", "lumeth-tag", {"-m", inf_cost_model, data},
       "cost-factor is not a finite number"},
      {"nan weight in lumeth", "lumeth", {"-m", nan_model, work.write("in.txt", sample_text())},
       "weight \"nan\" is not a finite number"},
      {"nan weight converted", "lumeth-model",
       {"convert", "-i", "sjis", "-o", "euc", nan_model, work.path() + "/out.model"},
       "weight \"nan\" is not a finite number"},
      {"-c 1e300", "lumeth-tag", {"-c", "1e300", "-m", model, data},
       "lumeth-tag: cost factor must be at most 1000000: 1e300\n"},
      {"-c 1e308", "lumeth-tag", {"-c", "1e308", "-m", model, data},
       "lumeth-tag: cost factor must be at most 1000000: 1e308\n"},
      {"-c nan", "lumeth-tag", {"-c", "nan", "-m", model, data},
       "lumeth-tag: cost factor must be positive: nan\n"},
      {"lumeth-learn -c 1e999", "lumeth-learn",
       {"-c", "1e999", kFixtures + "template", kFixtures + "train.data", work.path() + "/m"}, "-c"},
      {"lumeth-learn -c nan", "lumeth-learn",
       {"-c", "nan", kFixtures + "template", kFixtures + "train.data", work.path() + "/m"}, "-c"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ProgramResult got = run_program(c.program, c.args, config.path());
    EXPECT_NE(got.status, 0);
    EXPECT_NE(got.err.find(c.err), std::string::npos) << got.err;
    EXPECT_EQ(got.out, "");
  }
  EXPECT_EQ(file_type(work.path() + "/m"), 0u);
  EXPECT_EQ(file_type(work.path() + "/out.model"), 0u);

  // A model whose finite weights still overflow the sums: the sentences are
  // skipped with a message, never printed with inf or nan.
  std::string huge = text_model;
  const size_t weights = huge.find("\n\n", huge.find("\n\n", huge.find("\n\n") + 2) + 2);
  ASSERT_NE(weights, std::string::npos);
  for (size_t at = huge.find('\n', weights + 2); at + 1 < huge.size(); at = huge.find('\n', at + 1)) {
    const size_t end = huge.find('\n', at + 1);
    if (end == std::string::npos) break;
    if (huge.find(' ', at + 1) < end || at + 1 == end) continue;
    huge.replace(at + 1, end - at - 1, "3e38");
  }
  const std::string huge_model = work.write("huge.model.txt", huge);
  ProgramResult got = run_program("lumeth-tag", {"-v1", "-m", huge_model, data}, config.path());
  EXPECT_EQ(got.status, 255);
  EXPECT_EQ(got.out.find("inf"), std::string::npos);
  EXPECT_EQ(got.out.find("nan"), std::string::npos);
  EXPECT_NE(got.err.find("scores overflow"), std::string::npos) << got.err;
}

// -n with a count no memory holds: each sentence is refused with a message
// once its listing reaches the bound, and the run ends with 255, not with
// an abort.
TEST(BadInput, HugeNbestCountIsRefusedPerSentence) {
  TempDir config, work;
  std::string rows;
  for (const std::string& line : input_lines(read_file(kFixtures + "test.data"))) {
    if (!line.empty()) rows += line + "\n";
    if (rows.size() > 4000) break;
  }
  const std::string data = work.write("one-sentence.data", rows);
  ProgramResult got = run_program(
      "lumeth-tag", {"-n", "99999999999", "-m", kFixtures + "model", data}, config.path());
  EXPECT_EQ(got.status, 255);
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.err, "lumeth-tag: " + data +
                         ": line 1: the 2147483647 best labellings of the sentence need more "
                         "than 256 MB; ask for fewer; sentence skipped\n");
  if (kAddressSanitizer) return;  // it doubles what every run holds
  rusage usage{};
  ASSERT_EQ(getrusage(RUSAGE_CHILDREN, &usage), 0);
  EXPECT_LT(usage.ru_maxrss, 400L << 10) << "peak KB of the run";
}

// No exception ends any program without its name and a message: an
// allocation failure (forced through the environment) gives
// "PROGRAM: out of memory" and 255 in every program.
TEST(BadInput, EveryProgramReportsAllocationFailure) {
  TempDir config;
  for (const char* program : {"lumeth", "lumeth-tag", "lumeth-learn", "lumeth-model",
                              "lumeth-mkdict", "lumeth-eval", "lumeth-train"}) {
    SCOPED_TRACE(program);
    ProgramResult got =
        run_program(program, {"--help"}, config.path(), {"LUMETH_FAIL_ALLOCATION=1"});
    EXPECT_EQ(got.status, 255);
    EXPECT_EQ(got.err, std::string(program) + ": out of memory\n");
    EXPECT_EQ(got.out, "");
  }
}

// A real allocation failure, under an address-space limit, takes the same
// way out.
TEST(BadInput, RealAllocationFailureIsReported) {
  if (kAddressSanitizer) GTEST_SKIP() << "the sanitizer needs the address space";
  TempDir config, work;
  std::string rows;
  for (const std::string& line : input_lines(read_file(kFixtures + "test.data"))) {
    if (!line.empty()) rows += line + "\n";
    if (rows.size() > 4000) break;
  }
  const std::string data = work.write("one-sentence.data", rows);
  const std::string script = work.write(
      "run.sh", "ulimit -v 120000; exec '" + program_path("lumeth-tag") +
                    "' -n 99999999999 -m '" + kFixtures + "model' '" + data + "' 2>'" +
                    work.path() + "/err' >'" + work.path() + "/out'\n");
  const int status = std::system(("bash '" + script + "'").c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 255) << status;
  EXPECT_EQ(read_file(work.path() + "/err"), "lumeth-tag: out of memory\n");
}

}  // namespace
}  // namespace lumeth::testing
