// The whole program on real text with the real analyser and real models,
// against output made independently by the reference CRF tagger.
#include <gtest/gtest.h>

#include "run_program.h"

namespace lumeth::testing {
namespace {

// Runs the whole lumeth program on stored texts and checks its standard output, error output and
// exit status. Each table row ties an encoding to a model, an input text and the output expected
// for it. The first test walks all the rows and compares with the stored output; the second takes
// only the first row and compares runs with one, two and three threads.
struct Reference {
  const char* encoding;
  const char* model;
  const char* text;
  const char* expected;
};

const Reference kReferences[] = {
    {"sjis", "e2e/model.sjis", "e2e/dev.sjis.txt", "e2e/dev.sjis.v2.out"},
    {"euc", "e2e/model.euc", "e2e/dev.euc.txt", "e2e/dev.euc.v2.out"},
};

// Compares line by line so that a failure names the first differing line.
void expect_same_text(const std::string& got, const std::string& want) {
  if (got == want) return;
  size_t line = 1, pos = 0;
  // Stops at the first differing byte, or at the end of the shorter text when one is a prefix of
  // the other.
  while (pos < got.size() && pos < want.size() && got[pos] == want[pos]) {
    if (got[pos] == '\n') ++line;
    ++pos;
  }
  // Searches from the byte before `pos`, since the difference may itself be a line end. With want
  // "ab\ncd" and got "ab\ncx", `pos` is 4, the search finds 2 and the line starts at 3.
  size_t start = want.rfind('\n', pos == 0 ? 0 : pos - 1);
  start = start == std::string::npos ? 0 : start + 1;
  ADD_FAILURE() << "output differs at line " << line << "\nwant: "
                << want.substr(start, want.find('\n', start) - start)
                << "\ngot:  " << got.substr(start, got.find('\n', start) - start);
}

TEST(EndToEnd, VerboseEqualsTheReferenceTagger) {
  for (const Reference& r : kReferences) {
    SCOPED_TRACE(r.encoding);
    TempDir config;
    ProgramResult got = run_program(
        "lumeth",
        {"-i", r.encoding, "-m", shared_path(r.model), "-f", "verbose",
         shared_path(r.text)},
        config.path());
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.err, "");
    expect_same_text(got.out, read_file(shared_path(r.expected)));
  }
}

TEST(EndToEnd, ThreadsChangeNoByte) {
  const Reference& r = kReferences[0];
  for (const char* format : {"char", "word", "error", "verbose", "wordlist"}) {
    SCOPED_TRACE(format);
    TempDir config;
    std::vector<std::string> args = {"-m", shared_path(r.model), "-f", format,
                                     "-F", "0", "-L", "0",
                                     shared_path(r.text)};
    ProgramResult one = run_program("lumeth", args, config.path(), {"LUMETH_THREADS=1"});
    EXPECT_EQ(one.status, 0) << one.err;
    // Two empty outputs would compare equal below and prove nothing.
    EXPECT_FALSE(one.out.empty());
    for (const char* threads : {"LUMETH_THREADS=2", "LUMETH_THREADS=3"}) {
      ProgramResult many = run_program("lumeth", args, config.path(), {threads});
      EXPECT_EQ(many.status, 0) << many.err;
      EXPECT_TRUE(one.out == many.out) << "outputs of 1 thread and " << threads << " differ";
    }
  }
}

}  // namespace
}  // namespace lumeth::testing
