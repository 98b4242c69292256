// Every output format of the whole program on a small text, in all three
// encodings, against golden files. Regenerate with
// LUMETH_REGENERATE_GOLDEN=1 bin/program_golden_test and review the diff.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "grammar_fixture.h"
#include "run_program.h"

namespace lumeth::testing {
namespace {

namespace fs = std::filesystem;

struct Case {
  const char* name;  // folder under tests/golden/program
  const char* encoding;
  std::vector<std::string> options;
  bool dictionary = false;  // -u: needs the word list dictionary
};

// The encoding picks the model and the input text as well as the -i value, so rows of one encoding
// differ in their options alone. A new row needs a golden folder of its name, which a regenerating
// run creates.
const Case kCases[] = {
    {"char_sjis", "sjis", {"-f", "char"}},
    {"char_euc", "euc", {"-f", "char"}},
    {"word_sjis", "sjis", {"-f", "word"}},
    {"word_euc", "euc", {"-f", "word"}},
    {"error_sjis", "sjis", {"-f", "error", "-e", "0.95"}},
    {"error_euc", "euc", {"-f", "error", "-e", "0.95"}},
    {"verbose_sjis", "sjis", {"-f", "verbose"}},
    {"verbose_euc", "euc", {"-f", "verbose"}},
    {"wordlist_sjis", "sjis", {"-f", "wordlist", "-F", "0", "-L", "0.5", "-M", "3"}},
    {"wordlist_euc", "euc", {"-f", "wordlist", "-s", "freq", "-F", "0", "-L", "0"}},
    // The same list with and without the words the dictionary holds.
    {"wordlist_all_sjis", "sjis",
     {"-f", "wordlist", "-F", "0", "-L", "0", "-P", "0.9", "-M", "2"}},
    {"wordlist_unknown_sjis", "sjis",
     {"-f", "wordlist", "-u", "-F", "0", "-L", "0", "-P", "0.9", "-M", "2"}, true},
    {"unknown_format_sjis", "sjis", {"-f", "Char"}},
    {"char_utf8", "utf8", {"-f", "char"}},
    {"word_utf8", "utf8", {"-f", "word"}},
    {"error_utf8", "utf8", {"-f", "error", "-e", "0.95"}},
    {"verbose_utf8", "utf8", {"-f", "verbose"}},
    {"wordlist_utf8", "utf8", {"-f", "wordlist", "-s", "freq", "-F", "0", "-L", "0"}},
    {"wordlist_unknown_utf8", "utf8",
     {"-f", "wordlist", "-u", "-F", "0", "-L", "0", "-P", "0.9", "-M", "2"}, true},
};

TEST(ProgramGolden, EveryFormatInEveryEncoding) {
  // Being set is what counts, so even an empty value or 0 regenerates. run_program keeps inherited
  // LUMETH_ variables from the program under test, so it does not see this one.
  const bool regenerate = std::getenv("LUMETH_REGENERATE_GOLDEN") != nullptr;
  const std::string fixtures = source_path("tests/fixtures/program/");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // A new folder per case keeps configuration and lookup caches of one run out of the next. It
    // has to outlive run_program, since the configuration lies in it.
    const std::string config = c.dictionary ? make_grammar(dir) : dir.path();
    // For char_sjis the full list is -i sjis -m <fixtures>model.sjis -f char
    // <fixtures>input.sjis.txt.
    std::vector<std::string> args = {"-i", c.encoding, "-m",
                                     fixtures + "model." + c.encoding};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(fixtures + "input." + c.encoding + ".txt");
    ProgramResult got = run_program("lumeth", args, config);
    // These checks hold for the format name "Char" too: it must end with status 0 and print
    // nothing on the error stream. They also run while regenerating.
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.err, "");
    const std::string expected =
        source_path(std::string("tests/golden/program/") + c.name + "/expected");
    if (regenerate) {
      fs::create_directories(fs::path(expected).parent_path());
      std::ofstream(expected, std::ios::binary) << got.out;
      continue;
    }
    // Comparing inside EXPECT_TRUE keeps both texts, which may not be UTF-8, out of the failure
    // message. A missing golden file reads as "" and so fails against any output that is not
    // empty.
    EXPECT_TRUE(got.out == read_file(expected)) << "output differs from " << expected;
  }
}

}  // namespace
}  // namespace lumeth::testing
