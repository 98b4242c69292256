// Bad input of every kind through the real program: each gives its
// documented result and a clear message, and none crashes it.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "common/encoding.h"
#include "run_program.h"

namespace lumeth::testing {
namespace {

const std::string kModel = shared_path("e2e/model.sjis");

// The program under test is built with the same flags as this test.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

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
  // The one file the first run kept.
  const std::string listing = work.path() + "/listing";
  ASSERT_EQ(std::system(("ls '" + cache.path() + "/lumeth' > '" + listing + "'").c_str()), 0);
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
  for (const char* format : {"char", "word", "error", "verbose", "wordlist"}) {
    SCOPED_TRACE(format);
    ProgramResult got = run_program(
        "lumeth", {"-m", kModel, "-f", format, "-F", "0", "-L", "0", input},
        config.path(), {}, "/dev/full");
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
          work.path() + "/err' | head -n 1 >/dev/null\n"
          "echo ${PIPESTATUS[0]} >'" + work.path() + "/status'\n");
  ASSERT_EQ(std::system(("bash '" + script + "'").c_str()), 0);
  EXPECT_EQ(read_file(work.path() + "/status"), "141\n");  // 128 + SIGPIPE
  EXPECT_EQ(read_file(work.path() + "/err"), "");
}

}  // namespace
}  // namespace lumeth::testing
