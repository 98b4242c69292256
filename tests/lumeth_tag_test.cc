// Runs the lumeth-tag program as users do and compares its output byte for
// byte with the reference files.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "crf/test_models.h"

namespace {

// Runs lumeth-tag through the shell and checks its exit status, output and messages against stored
// files or literal text. The fixture gives each test a fresh directory, which holds the three
// redirected streams and the files the test writes, and empties and removes it at the end. A run
// overwrites the stream files of the run before, so their contents are copied into a Result before
// the call returns.
const std::string kFixtures = std::string(LUMETH_SHARED_DIR) + "/crf/fixtures/";
const std::string kE2e = std::string(LUMETH_SHARED_DIR) + "/e2e/";
const std::string kProgram = std::string(LUMETH_BINARY_DIR) + "/bin/lumeth-tag";

// Binary mode keeps line ends as they are, which a byte for byte comparison needs. A file that
// cannot be opened reads as empty text.
std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces what the file held. The stream closes on return, so the bytes are in place before a
// program started afterwards reads them.
void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// Makes one shell word that is taken literally, spaces and empty arguments included. A single
// quote cannot stand inside single quotes, so it closes them, adds an escaped quote and opens them
// again: it's becomes 'it'\''s'.
std::string quote(const std::string& word) {
  std::string out = "'";
  for (char c : word)
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

class LumethTagTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the name it chose over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/lumeth_tag_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // rmdir removes only an empty directory, so every file must go first. Stream files that were
    // never made just let remove fail, which is ignored.
    for (const std::string& file : files_) std::remove(file.c_str());
    std::remove((dir_ + "/stdin").c_str());
    std::remove((dir_ + "/stdout").c_str());
    std::remove((dir_ + "/stderr").c_str());
    rmdir(dir_.c_str());
  }

  // A file in the test's directory, removed afterwards.
  std::string file(const std::string& name, const std::string& bytes) {
    std::string path = dir_ + "/" + name;
    write_bytes(path, bytes);
    files_.push_back(path);
    return path;
  }

  // Runs lumeth-tag with `args`; standard input is `input`.
  Result run(const std::vector<std::string>& args,
             const std::string& input = "") {
    // Written even when `input` is empty, so that a program reading standard input meets its end
    // at once instead of waiting on the terminal of the test.
    write_bytes(dir_ + "/stdin", input);
    std::string command = quote(kProgram);
    for (const std::string& arg : args) command += " " + quote(arg);
    command += " < " + quote(dir_ + "/stdin") + " > " +
               quote(dir_ + "/stdout") + " 2> " + quote(dir_ + "/stderr");
    Result result;
    // Waits for the command to finish, so the stream files are complete when they are read below.
    int status = std::system(command.c_str());
    // system returns a wait status, not the exit code itself. The -1 lies outside the range 0 to
    // 255, so a command that did not exit normally matches no expected status.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = read_bytes(dir_ + "/stdout");
    result.err = read_bytes(dir_ + "/stderr");
    return result;
  }

  std::string dir_;
  std::vector<std::string> files_;
};

TEST_F(LumethTagTest, ReproducesTheReferenceOutputs) {
  const std::string data = kFixtures + "test.data";
  const std::string model = kFixtures + "model";
  struct Case {
    std::vector<std::string> args;
    const char* expected;
  };
  // Several rows share an expected file: option values may be attached or separate, options long
  // or short, the data file first or last, and the model plain or .txt, without changing a byte.
  // For example, "-n 2", "-n2" and "--nbest=2" all lead to test.n2v1.out.
  const Case kCases[] = {
      {{"-m", model, data}, "test.v0.out"},
      {{"-m", model, "-v0", data}, "test.v0.out"},
      {{"-m", model, "-v1", data}, "test.v1.out"},
      {{"-m", model, "-v2", data}, "test.v2.out"},
      {{"-m", model, "-v3", data}, "test.v3.out"},
      {{"-m", model, "-n", "2", "-v1", data}, "test.n2v1.out"},
      {{"-m", model, "-c", "2.0", "-v2", data}, "test.c2v2.out"},
      {{"-m", kFixtures + "model_f3", "-v2", data}, "test.f3v2.out"},
      {{"-m", model + ".txt", "-v2", data}, "test.v2.out"},
      {{"-m", model + ".txt", "-n2", "-v1", data}, "test.n2v1.out"},
      {{"-m", kFixtures + "model_f3.txt", "-v2", data}, "test.f3v2.out"},
      {{data, "--model=" + model, "--verbose", "2", "--cost-factor=2"},
       "test.c2v2.out"},
      {{"--model", model, "--nbest=2", "--verbose=1", data}, "test.n2v1.out"},
  };
  for (const Case& c : kCases) {
    std::string shown;
    for (const std::string& arg : c.args) shown += arg + " ";
    SCOPED_TRACE(shown);
    Result result = run(c.args);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(result.out == read_bytes(kFixtures + c.expected))
        << "output differs from " << c.expected;
  }
}

TEST_F(LumethTagTest, ReproducesTheEndToEndOutputs) {
  for (const char* encoding : {"sjis", "euc"}) {
    // Both forms of a model must give the same output, so the expected name leaves out the suffix.
    for (const char* suffix : {"", ".txt"}) {
      std::string model = kE2e + "model." + encoding + suffix;
      SCOPED_TRACE(model);
      Result result =
          run({"-v2", "-m", model, kE2e + "dev." + encoding + ".rows"});
      EXPECT_EQ(result.status, 0) << result.err;
      EXPECT_TRUE(result.out ==
                  read_bytes(kE2e + "dev." + encoding + ".v2.out"));
    }
  }
}

TEST_F(LumethTagTest, EmptySentencesGiveNoOutput) {
  const std::string model = kFixtures + "model";
  const std::string clean = "a\th\nb\tk\n\nc\tk\n";
  Result want = run({"-m", model, "-v1"}, clean);
  ASSERT_EQ(want.status, 0);
  // At -v1 each sentence brings one '#', so two show that the baseline kept its two sentences
  // apart. Without this check, the inputs below could agree with a wrong baseline.
  ASSERT_EQ(std::count(want.out.begin(), want.out.end(), '#'), 2);
  const char* kInputs[] = {
      "\n\na\th\nb\tk\n\n\n\nc\tk",  // leading blanks, no final "\n"
      "a\th\nb\tk\n \nc\tk\n\n\n",   // a line starting with a space
      "a h\nb  k\n\t\nc\tk\n\n",     // spaces between tokens, tab line
  };
  for (const char* input : kInputs) {
    SCOPED_TRACE(input);
    Result result = run({"-m", model, "-v1"}, input);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, want.out);
  }
  Result empty = run({"-m", model, "-v1"}, "\n\n \n");
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.out, "");
}

TEST_F(LumethTagTest, FilesInOrderAndOutputFile) {
  const std::string model = kFixtures + "model";
  const std::string one = file("one", "a\th\n");  // no blank line at the end
  const std::string two = file("two", "b\tk\n\n");
  const std::string out = dir_ + "/out";
  // The program creates this file, not file(), so it must be listed here for TearDown to remove
  // it.
  files_.push_back(out);
  Result result = run({"-m", model, one, two, "-o", out});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "");
  // A file's end ends its sentence.
  EXPECT_EQ(read_bytes(out), "a\th\tB\n\nb\tk\tB\n\n");

  // An input that cannot be read, even after one that could, leaves the
  // output file as it was.
  result = run({"-m", model, one, dir_ + "/none.rows", "-o", out});
  EXPECT_EQ(result.status, 255);
  // Still both sentences of the first run. Had the program written while it read, the file would
  // now hold only the sentence from `one`.
  EXPECT_EQ(read_bytes(out), "a\th\tB\n\nb\tk\tB\n\n");
}

TEST_F(LumethTagTest, FailuresReportAndExitWith255Or2) {
  const std::string model = kFixtures + "model";
  const std::string good = file("good", "a\n");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* want_err;
    // Rows that leave this out expect 255, for a model, input or output that cannot be opened.
    int status = 255;  // 2 for a wrong command line
  };
  // The wanted errors are fragments, because some full messages would hold the temporary
  // directory's name, which changes from run to run. In the last row "-1" must be taken as the
  // value of -c and not as an option, or the message would be a different one.
  const Case kCases[] = {
      {"missing model",
       {"-m", dir_ + "/none.model", good},
       "none.model: cannot open model file"},
      {"no model", {good}, "no model file given", 2},
      {"missing input", {"-m", model, dir_ + "/none.rows"}, "cannot open "},
      {"unwritable output",
       {"-m", model, "-o", dir_ + "/no/dir/out", good},
       "cannot write "},
      {"unknown option", {"-m", model, "-q", good}, "unknown option -q", 2},
      {"missing value", {good, "-m"}, "option -m needs a value", 2},
      {"bad cost factor",
       {"-m", model, "-c", "-1", good},
       "cost factor must be positive", 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Result result = run(c.args);
    EXPECT_EQ(result.status, c.status);
    EXPECT_NE(result.err.find(c.want_err), std::string::npos) << result.err;
  }
}

TEST_F(LumethTagTest, BadRowIsReportedAndOnlyItsSentenceSkipped) {
  const std::string model = file("small.model.txt", lumeth::kSmallTextModel);
  const std::string rows =
      "a\tb\n\n"
      "c\td\n"
      "e\n"  // too few columns for a model of xsize 2
      "f\tg\n\n"
      "h\ti\n";
  const std::string input = file("input", rows);
  // The status is 255 although two sentences were tagged: one skipped sentence is enough to make
  // the run report failure.
  Result result = run({"-m", model, input});
  EXPECT_EQ(result.status, 255);
  EXPECT_NE(result.err.find(input + ": line 4: row has 1 column, the model "
                                    "needs 2; sentence skipped"),
            std::string::npos)
      << result.err;
  EXPECT_EQ(result.out, "a\tb\tB\n\nh\ti\tB\n\n");
}

TEST_F(LumethTagTest, HelpAndVersion) {
  Result help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  // With a start position of 0, rfind can match only at the very beginning, so this tests a prefix
  // and leaves the rest of the text free to change.
  EXPECT_EQ(help.out.rfind("Usage: lumeth-tag -m MODEL", 0), 0u) << help.out;
  Result version = run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("lumeth-tag ", 0), 0u);
}

}  // namespace
