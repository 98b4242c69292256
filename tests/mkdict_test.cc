// Runs the built lumeth-mkdict program.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "wordlist/dictionary_trie.h"

namespace lumeth {
namespace {

namespace fs = std::filesystem;

struct Result {
  int status;
  std::string out;
  std::string err;
};

class MkdictTest : public ::testing::Test {
 protected:
  // The folder is named after the running test and cleared first, so files left by a run that
  // ended before TearDown cannot satisfy or spoil a check such as the one that out.da does not
  // exist.
  void SetUp() override {
    // A folder of the test's own, as ctest runs tests in parallel.
    dir_ = fs::path(::testing::TempDir()) /
           (std::string("mkdict_test_") +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const {
    return (dir_ / name).string();
  }

  // The stream is a temporary that closes at the end of the statement, so the file is complete
  // before a later run() reads it. Binary mode keeps the CR and the multibyte sequences of the
  // word lists as given.
  void write(const std::string& name, const std::string& text) const {
    std::ofstream(path(name), std::ios::binary) << text;
  }

  // A file that cannot be opened gives "", the same as an empty one.
  static std::string read(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Runs the program with `args` (shell words) and collects its streams.
  Result run(const std::string& args,
             const std::string& input = "/dev/null") const {
    // The shell splits this line, so paths in `args` and the test folder itself must hold no
    // blanks or shell characters. The default input is at its end at once, which keeps a run that
    // reads standard input from waiting.
    std::string command =
        std::string(LUMETH_BINARY_DIR) + "/bin/lumeth-mkdict " + args + " >" +
        path("out.txt") + " 2>" + path("err.txt") + " <" + input;
    int raw = std::system(command.c_str());
    Result result;
    // system() returns a wait status, not the exit code. An exit code keeps its low 8 bits, so
    // exit(-1) is seen as 255, while -1 here means the command did not exit normally.
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    result.out = read(path("out.txt"));
    result.err = read(path("err.txt"));
    return result;
  }

  fs::path dir_;
};

TEST_F(MkdictTest, HelpAndUsageErrors) {
  Result help = run("--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: lumeth-mkdict"), std::string::npos);
  EXPECT_NE(help.out.find("--ipadic"), std::string::npos);
  Result version = run("--version");
  EXPECT_EQ(version.status, 0);
  // rfind with position 0 is a prefix test, so the version number after the name is free to
  // change.
  EXPECT_EQ(version.out.rfind("lumeth-mkdict ", 0), 0u) << version.out;

  struct Case {
    const char* args;
    int status;
    const char* message;
  };
  // OUT, MISSING, DIR and words.txt stand for paths in the test folder and are filled in below, in
  // the arguments and in the message alike. Status 2 goes with mistakes on the command line, 255
  // with files or folders that cannot be used.
  const Case kCases[] = {
      {"words.txt", 2, "no output file"},
      {"-o OUT", 2, "no words to read"},
      {"--from latin1 -o OUT words.txt", 2, "unknown encoding 'latin1'"},
      {"--to SJIS -o OUT words.txt", 2, "unknown encoding 'SJIS'"},
      {"--bogus -o OUT", 2, "unknown option '--bogus'"},
      {"-o", 2, "needs a value"},
      {"-o OUT MISSING", 255, "cannot open MISSING"},
      {"-o OUT DIR", 255, "cannot read DIR"},
      {"--ipadic DIR -o OUT", 255, "no .csv files in DIR"},
      {"--ipadic DIR/nowhere -o OUT", 255, "cannot open directory DIR/nowhere"},
      {"-o DIR/nowhere/x.da words.txt", 255, "cannot write DIR/nowhere/x.da"},
  };
  write("words.txt", "word\n");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.args);
    std::string args = c.args;
    std::string message = c.message;
    for (std::string* text : {&args, &message}) {
      for (auto [from, to] :
           {std::pair<std::string, std::string>{"OUT", path("out.da")},
            {"MISSING", path("missing.txt")},
            {"DIR", dir_.string()},
            {"words.txt", path("words.txt")}}) {
        // The search resumes after the inserted path. The path for words.txt ends in "words.txt"
        // itself, so searching from `at` again would never finish. Matching is case sensitive,
        // which leaves "no output file" untouched by OUT.
        for (size_t at = text->find(from); at != std::string::npos;
             at = text->find(from, at + to.size())) {
          text->replace(at, from.size(), to);
        }
      }
    }
    Result result = run(args);
    EXPECT_EQ(result.status, c.status);
    EXPECT_NE(result.err.find(message), std::string::npos) << result.err;
    // The cases share one folder, so an output file left behind by one failed run would also fail
    // the cases after it.
    EXPECT_FALSE(fs::exists(path("out.da")));
  }
}

TEST_F(MkdictTest, WordListInEveryEncodingOrOne) {
  write("words.txt",
        "\xe3\x81\x82\xe3\x81\x8b\r\n"  // あか
        "abc\n\n"
        "abc\n"
        "\xf0\x9f\x98\x80\n");  // no Shift-JIS or EUC-JP form
  // Without --to the words are stored in all three encodings. The four words are あか, abc twice and
  // the emoji, as the empty line does not count. あか gives three keys, abc has the same bytes
  // everywhere and gives one, and the emoji exists in UTF-8 alone, which makes five.
  Result all = run("-o " + path("all.da") + " " + path("words.txt"));
  ASSERT_EQ(all.status, 0) << all.err;
  EXPECT_NE(all.err.find("1 words have no sjis form"), std::string::npos)
      << all.err;
  EXPECT_NE(all.err.find("4 words read, 5 keys stored"), std::string::npos)
      << all.err;
  EXPECT_EQ(all.out, "");
  DictionaryTrie trie;
  ASSERT_TRUE(trie.open(path("all.da")));
  for (const char* key :
       {"\x82\xa0\x82\xa9", "\xa4\xa2\xa4\xab", "\xe3\x81\x82\xe3\x81\x8b",
        "abc", "\xf0\x9f\x98\x80"}) {
    EXPECT_TRUE(trie.exact_match(key)) << key;
  }
  // Both are beginnings of stored keys, あ of あか in Shift-JIS and ab of abc, and a beginning must
  // not count as a match.
  EXPECT_FALSE(trie.exact_match("\x82\xa0"));
  EXPECT_FALSE(trie.exact_match("ab"));

  // The "-" takes the word list from standard input. --quiet drops the line with the counts but
  // not the warning, so the whole of the error stream is compared.
  Result one =
      run("--quiet --to sjis -o " + path("sjis.da") + " -", path("words.txt"));
  ASSERT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(one.err,
            "lumeth-mkdict: warning: 1 words have no sjis form and were left "
            "out of it\n");
  // Opening a second file in the same trie has to replace the first one's keys: the EUC-JP and
  // UTF-8 forms found above must now be absent.
  ASSERT_TRUE(trie.open(path("sjis.da")));
  EXPECT_TRUE(trie.exact_match("\x82\xa0\x82\xa9"));
  EXPECT_FALSE(trie.exact_match("\xa4\xa2\xa4\xab"));
  EXPECT_FALSE(trie.exact_match("\xe3\x81\x82\xe3\x81\x8b"));
}

TEST_F(MkdictTest, DictionarySourcesAreEucJpCsv) {
  fs::create_directories(path("ipadic"));
  write("ipadic/Noun.csv",
        "\xb8\xc0\xb8\xec,1285,1285,5000,\xcc\xbe\xbb\xec\n"  // 言語,...,名詞
        "\xa4\xa2,1,1,1,x\n");                                // あ
  // The comma inside the quotes belongs to the word, so the key is the three bytes b8 c0 2c.
  // Cutting at that comma would store b8 c0, which the last lookup in this dictionary rules out.
  write("ipadic/Other.csv", "\"\xb8\xc0,\",1,1,1,x\n");       // "言,"
  write("ipadic/matrix.def", "not a source\n");
  Result result =
      run("--ipadic " + path("ipadic") + " --to euc -o " + path("ipadic.da"));
  ASSERT_EQ(result.status, 0) << result.err;
  DictionaryTrie trie;
  ASSERT_TRUE(trie.open(path("ipadic.da")));
  EXPECT_TRUE(trie.exact_match("\xb8\xc0\xb8\xec"));
  EXPECT_TRUE(trie.exact_match("\xa4\xa2"));
  EXPECT_TRUE(trie.exact_match("\xb8\xc0,"));
  EXPECT_FALSE(trie.exact_match("\xb8\xc0"));

  // The same source through --csv, converted to Shift-JIS.
  result =
      run("--csv " + path("ipadic/Noun.csv") + " -t sjis -o " + path("csv.da"));
  ASSERT_EQ(result.status, 0) << result.err;
  ASSERT_TRUE(trie.open(path("csv.da")));
  // The EUC-JP bytes b8 c0 b8 ec become 8c be 8c ea. The source form must be gone, since -t names
  // Shift-JIS as the one encoding to store.
  EXPECT_TRUE(trie.exact_match("\x8c\xbe\x8c\xea"));  // 言語
  EXPECT_FALSE(trie.exact_match("\xb8\xc0\xb8\xec"));
}

}  // namespace
}  // namespace lumeth
