/*
 * Runs the analyser over real MeCab dictionaries and compares what comes out, byte for byte, with
 * literal morpheme lines, reference rows or the input itself. Nearly every test builds an analyser
 * through a small resource file or the user setting, feeds it lines in one of three encodings, and
 * passes the text through a shared checker that cuts it back into columns. All files the tests
 * write live in one temporary directory, made before the first test and removed after the last,
 * which also stands in for the user's configuration directory. That setting outlives a test, so a
 * test that changes it must clear it again. Text from a session is valid only until its next call,
 * so results that must last are copied first.
 */
#include "tessra/analyser.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "common/transcode.h"

namespace lumeth {
namespace {

// The build supplies this path and the shared data directory; the two below are fixed, so both
// dictionaries must be installed there. They are also the paths the analyser must report when
// nothing else is chosen, so they have to match its own defaults.
const std::string kSjisDictionary = LUMETH_TESSRA_SJIS_DICTIONARY;
const std::string kEucDictionary = "/var/lib/mecab/dic/ipadic";
const std::string kUtf8Dictionary = "/var/lib/mecab/dic/ipadic-utf8";
const std::string kSharedDir = LUMETH_SHARED_DIR;

// Empty until the environment's SetUp has run, so only code that runs inside a test may build
// paths from it, never the initialiser of another global.
std::string g_temp_dir;

// Keeps the user's own settings out of every test.
class IsolatedSettings : public testing::Environment {
 public:
  // mkdtemp writes the final name over the X's, which is why the pattern is a writable array. The
  // config directory named in XDG_CONFIG_HOME does not exist yet; until set_grammar makes it, the
  // analyser finds no user setting.
  void SetUp() override {
    char pattern[] = "/tmp/tessra_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    g_temp_dir = pattern;
    setenv("XDG_CONFIG_HOME", (g_temp_dir + "/config").c_str(), 1);
  }
  // An empty name means SetUp failed before it made a directory, and then there is nothing to
  // remove.
  void TearDown() override {
    if (!g_temp_dir.empty()) {
      const std::string command = "rm -rf '" + g_temp_dir + "'";
      EXPECT_EQ(system(command.c_str()), 0);
    }
  }
};
// Registering from a global's initialiser puts the environment in place before the tests start,
// without a main of our own. GoogleTest owns the object and deletes it, so it must not be deleted
// here.
testing::Environment* const kIsolatedSettings =
    testing::AddGlobalTestEnvironment(new IsolatedSettings);

// A failed ASSERT leaves only this helper: the calling test is marked as failed but goes on.
void write_file(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  ASSERT_TRUE(out.good()) << path;
}

// A file that cannot be opened gives an empty string and no failure, so callers have to check that
// they got enough.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The line feeds are dropped, and one at the end of the file adds no empty last line. Bytes are
// otherwise kept, so "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> read_lines(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream in(read_file(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The "grammar" setting of the analyser, or none.
void set_grammar(const std::string& dir) {
  // The file goes under the directory that XDG_CONFIG_HOME names. It holds for every analyser
  // created afterwards in this process, until the next call replaces or removes it.
  const std::string config = g_temp_dir + "/config/Halvory";
  ASSERT_EQ(system(("mkdir -p '" + config + "'").c_str()), 0);
  // The result of unlink is ignored because the file may not be there, as when the first case of a
  // table asks for no setting.
  if (dir.empty()) {
    unlink((config + "/Tessra.conf").c_str());
  } else {
    write_file(config + "/Tessra.conf", "grammar = " + dir + "\n");
  }
}

// A failed conversion is reported but does not stop the test; the caller then gets whatever was
// written to the result.
std::string convert(std::string_view text, Encoding from, Encoding to) {
  std::string out;
  EXPECT_TRUE(transcode(text, from, to, &out));
  return out;
}

// An analyser over `dicdir`, chosen through a resource file ("" for the
// default choice).
std::unique_ptr<Analyser> make_analyser(Encoding input, const std::string& dicdir) {
  // Each call with a directory overwrites the same dicdir.rc. A failure to load is reported here
  // but null is still returned, so callers assert on the result before they use it.
  AnalyserOptions options;
  options.input_encoding = input;
  if (!dicdir.empty()) {
    options.rc_path = g_temp_dir + "/dicdir.rc";
    write_file(options.rc_path, "; test\ndicdir = " + dicdir + "\n");
  }
  std::string error;
  std::unique_ptr<Analyser> analyser = Analyser::create(options, &error);
  EXPECT_NE(analyser, nullptr) << error;
  return analyser;
}

// The bytes an analysis leaves out of its surfaces. They can be tested one at a time without
// decoding, since none of them occurs as a later byte of a character in Shift-JIS, EUC-JP or
// UTF-8. The full-width space is no gap: it comes out as a morpheme.
bool is_gap(char byte) {
  return byte == ' ' || byte == '\t' || byte == '\v' || byte == '\n';
}

// Checks what every analysis in the pipeline's format must satisfy and
// returns the columns of its morpheme lines.
std::vector<std::vector<std::string>> check_analysis(std::string_view line,
                                                     std::string_view output) {
  // Failures are added without leaving the function, so a caller gets the morphemes cut so far and
  // may find further differences in them.
  std::vector<std::vector<std::string>> morphemes;
  const std::string_view kEos = "EOS\n";
  // The size is tested first because the subtraction in the second condition would wrap around for
  // a text shorter than four bytes.
  if (output.size() < kEos.size() ||
      output.substr(output.size() - kEos.size()) != kEos) {
    ADD_FAILURE() << "no EOS at the end";
    return morphemes;
  }
  std::string joined;
  std::string_view rest = output.substr(0, output.size() - kEos.size());
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    if (end == std::string_view::npos) {
      ADD_FAILURE() << "unterminated morpheme line";
      break;
    }
    const std::string_view text = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    std::vector<std::string> columns;
    // For "a\tb" the first round takes "a" and moves to 2; the second finds no tab, and the
    // length, npos less 2, is cut down to what remains, "b". The column is added before the exit
    // test so that the last one, even an empty one, is counted.
    for (size_t pos = 0;;) {
      const size_t tab = text.find('\t', pos);
      columns.emplace_back(text.substr(pos, tab - pos));
      if (tab == std::string_view::npos) break;
      pos = tab + 1;
    }
    // A skipped line's surface is missing from `joined`, so the comparison at the end fails as
    // well. An "EOS" line in the middle has a single column and is caught here too.
    if (columns.size() != 6) {
      ADD_FAILURE() << "not six columns: "
                    << testing::PrintToString(std::string(text));
      continue;
    }
    EXPECT_FALSE(columns[0].empty());
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(columns[i].find(' '), std::string::npos) << "column " << i;
    }
    // The two conjugation columns end in a space even when they have no value: a noun has a lone
    // space in each, a verb has for example "一段 " and "基本形 ".
    EXPECT_EQ(columns[4].back(), ' ');
    EXPECT_EQ(columns[5].back(), ' ');
    joined += columns[0];
    morphemes.push_back(std::move(columns));
  }
  std::string without_gaps;
  for (const char byte : line) {
    if (!is_gap(byte)) without_gaps.push_back(byte);
  }
  // Nothing may be lost, added or reordered: the surfaces, put together, are the line less its gap
  // bytes. PrintToString escapes bytes that are not printable, so a difference stays readable in
  // any encoding.
  EXPECT_TRUE(joined == without_gaps)
      << testing::PrintToString(joined) << " vs "
      << testing::PrintToString(without_gaps);
  return morphemes;
}

// -------------------------------------------------------------------------

TEST(EncodingOfCharset, KnowsMeCabsNames) {
  // Case, the separator and its absence must make no difference, while a real charset that is not
  // handled and the empty name both give kNone.
  EXPECT_EQ(encoding_of_charset("EUC-JP"), Encoding::kEuc);
  EXPECT_EQ(encoding_of_charset("euc_jp"), Encoding::kEuc);
  EXPECT_EQ(encoding_of_charset("SHIFT-JIS"), Encoding::kSjis);
  EXPECT_EQ(encoding_of_charset("Shift_JIS"), Encoding::kSjis);
  EXPECT_EQ(encoding_of_charset("CP932"), Encoding::kSjis);
  EXPECT_EQ(encoding_of_charset("UTF-8"), Encoding::kUtf8);
  EXPECT_EQ(encoding_of_charset("utf8"), Encoding::kUtf8);
  EXPECT_EQ(encoding_of_charset("ISO-2022-JP"), Encoding::kNone);
  EXPECT_EQ(encoding_of_charset(""), Encoding::kNone);
}

// -------------------------------------------------------------------------

// The input encodings, each with the dictionaries it is tested against.
struct Configuration {
  Encoding input;
  std::string dicdir;  // empty: the default choice
};

// Shift-JIS input meets all three dictionary charsets, the other two inputs two each. The expected
// results are the same for all dictionaries of one input, so a difference points at the conversion
// between charsets.
std::vector<Configuration> all_configurations() {
  return {
      {Encoding::kSjis, ""},               // EUC-JP IPADIC, converted
      {Encoding::kSjis, kSjisDictionary},  // direct
      {Encoding::kSjis, kUtf8Dictionary},
      {Encoding::kEuc, ""},  // direct
      {Encoding::kEuc, kSjisDictionary},
      {Encoding::kUtf8, ""},  // direct
      {Encoding::kUtf8, kEucDictionary},
  };
}

std::string describe(const Configuration& configuration) {
  return std::string(encoding_name(configuration.input)) + " input, dictionary " +
         (configuration.dicdir.empty() ? "by default" : configuration.dicdir);
}

// Expected morpheme lines are written in UTF-8 for readability and
// converted to the input's encoding.
TEST(Analyser, AnalysesTextInEveryConfiguration) {
  // The columns wanted are surface, reading, base form, part of speech with its levels joined by
  // "-", conjugation type and conjugation form. In "配布される" the surface "さ" has the base form "する",
  // which shows that columns 0 and 2 are not interchangeable. An unknown word repeats its surface
  // as reading and base form.
  struct Case {
    const char* what;
    std::string_view line;
    std::vector<std::string_view> want;  // morpheme lines without "\n"
  };
  const Case kCases[] = {
      {"ordinary prose",
       "例えば、ライセンスは同じメディアで配布される。",
       {"例えば\tタトエバ\t例えば\t接続詞\t \t ", "、\t、\t、\t記号-読点\t \t ",
        "ライセンス\tライセンス\tライセンス\t名詞-一般\t \t ",
        "は\tハ\tは\t助詞-係助詞\t \t ", "同じ\tオナジ\t同じ\t連体詞\t \t ",
        "メディア\tメディア\tメディア\t名詞-一般\t \t ",
        "で\tデ\tで\t助詞-格助詞-一般\t \t ",
        "配布\tハイフ\t配布\t名詞-サ変接続\t \t ",
        "さ\tサ\tする\t動詞-自立\tサ変・スル \t未然レル接続 ",
        "れる\tレル\tれる\t動詞-接尾\t一段 \t基本形 ",
        "。\t。\t。\t記号-句点\t \t "}},
      {"katakana loanword and conjugation",
       "コンピュータを使いました",
       {"コンピュータ\tコンピュータ\tコンピュータ\t名詞-一般\t \t ",
        "を\tヲ\tを\t助詞-格助詞-一般\t \t ",
        "使い\tツカイ\t使う\t動詞-自立\t五段・ワ行促音便 \t連用形 ",
        "まし\tマシ\tます\t助動詞\t特殊・マス \t連用形 ",
        "た\tタ\tた\t助動詞\t特殊・タ \t基本形 "}},
      {"ASCII, full-width digits, gaps and a full-width space",
       " Linux　ユーザ\t123 １２個\v",
       {"Linux\tLinux\tLinux\t未知語\t \t ", "　\t　\t　\t記号-空白\t \t ",
        "ユーザ\tユーザ\tユーザ\t名詞-一般\t \t ",
        "123\t123\t123\t未知語\t \t ", "１\tイチ\t１\t名詞-数\t \t ",
        "２\tニ\t２\t名詞-数\t \t ", "個\tコ\t個\t名詞-接尾-助数詞\t \t "}},
      {"half-width katakana", "ｶﾀｶﾅ", {"ｶﾀｶﾅ\tｶﾀｶﾅ\tｶﾀｶﾅ\t未知語\t \t "}},
      {"empty line", "", {}},
      {"gaps only", " \t \v", {}},
  };
  // One analyser takes all cases in turn, so anything a line leaves behind in the session's
  // buffers would show in the next one's result.
  for (const Configuration& configuration : all_configurations()) {
    SCOPED_TRACE(describe(configuration));
    const std::unique_ptr<Analyser> analyser =
        make_analyser(configuration.input, configuration.dicdir);
    ASSERT_NE(analyser, nullptr);
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.what);
      const std::string line =
          convert(c.line, Encoding::kUtf8, configuration.input);
      std::string want;
      for (const std::string_view morpheme : c.want) {
        want += convert(morpheme, Encoding::kUtf8, configuration.input) + "\n";
      }
      // The empty line and the line of gaps have no morphemes, so this is their whole expected
      // text.
      want += "EOS\n";
      // A view into the session's buffer; both checks below are done with it before the next call
      // reuses that memory.
      const std::string_view got = analyser->analyse(line);
      EXPECT_EQ(got, want);
      check_analysis(line, got);
    }
  }
}

// Bytes that are no character, or none the dictionary has, come out as
// they came in, each as (part of) an unknown word.
TEST(Analyser, KeepsInvalidBytesInPlace) {
  // `surfaces` and `unknown` run in parallel, one entry per expected morpheme.
  struct Case {
    const char* what;
    Encoding input;
    std::string_view line;
    std::vector<std::string_view> surfaces;
    std::vector<bool> unknown;
  };
  using namespace std::string_view_literals;
  // A Shift-JIS lead byte before a space stands alone, since the space is a gap, but before the
  // digit 0x30 both bytes form one unknown word, apart from the "ab" in front. In UTF-8 the two
  // bytes of a cut-off character come out as two morphemes. Lines with a NUL need the sv suffix: a
  // view made from a plain pointer would end at the NUL.
  const Case kCases[] = {
      {"Shift-JIS stray byte",
       Encoding::kSjis,
       "\x82\xa0\x80\x82\xa2",  // あ 0x80 い
       {"\x82\xa0", "\x80", "\x82\xa2"},
       {false, true, false}},
      {"Shift-JIS 0xA0, below the half-width katakana",
       Encoding::kSjis,
       "\x82\xa0\xa0\x82\xa2",  // あ 0xA0 い
       {"\x82\xa0", "\xa0", "\x82\xa2"},
       {false, true, false}},
      {"Shift-JIS lead byte at the end",
       Encoding::kSjis,
       "\x93\xfa\x96\x7b\x82",  // 日本 0x82
       {"\x93\xfa\x96\x7b", "\x82"},
       {false, true}},
      {"Shift-JIS lead byte before a space",
       Encoding::kSjis,
       "\x82 \x82\xa0",  // 0x82 space あ
       {"\x82", "\x82\xa0"},
       {true, false}},
      {"Shift-JIS lead byte before a digit",
       Encoding::kSjis,
       "ab\x82\x30",  // a b 0x82 0
       {"ab", "\x82\x30"},
       {true, true}},
      {"Shift-JIS unused lead byte",
       Encoding::kSjis,
       "\xfd\x41",
       {"\xfd\x41"},
       {true}},
      {"Shift-JIS NUL byte",
       Encoding::kSjis,
       "\x82\xa0\0\x82\xa2"sv,  // あ NUL い
       {"\x82\xa0", "\0"sv, "\x82\xa2"},
       {false, true, false}},
      {"EUC-JP invalid pair",
       Encoding::kEuc,
       "\xa4\xa2\xff\xfe\xa4\xa4",  // あ 0xFF 0xFE い
       {"\xa4\xa2", "\xff\xfe", "\xa4\xa4"},
       {false, true, false}},
      {"EUC-JP lead byte at the end",
       Encoding::kEuc,
       "\xc6\xfc\xcb\xdc\xa4",  // 日本 0xA4
       {"\xc6\xfc\xcb\xdc", "\xa4"},
       {false, true}},
      {"EUC-JP NUL byte",
       Encoding::kEuc,
       "\xa4\xa2\0\xa4\xa4"sv,  // あ NUL い
       {"\xa4\xa2", "\0"sv, "\xa4\xa4"},
       {false, true, false}},
      {"EUC-JP three-byte kanji",
       Encoding::kEuc,
       "\xa4\xa2\x8f\xb0\xa1",  // あ 丂
       {"\xa4\xa2", "\x8f\xb0\xa1"},
       {false, true}},
      {"UTF-8 invalid byte",
       Encoding::kUtf8,
       "\xe3\x81\x82\xff\xe3\x81\x84",  // あ 0xFF い
       {"\xe3\x81\x82", "\xff", "\xe3\x81\x84"},
       {false, true, false}},
      {"UTF-8 truncated character",
       Encoding::kUtf8,
       "\xe6\x97\xa5\xe6\x9c\xac\xe3\x81",  // 日本 and half of あ
       {"\xe6\x97\xa5\xe6\x9c\xac", "\xe3", "\x81"},
       {false, true, true}},
  };
  // Column 3 is written in the input's encoding, so this word is converted for each configuration
  // before it is compared.
  const std::string unknown_utf8 =
      "\xe6\x9c\xaa\xe7\x9f\xa5\xe8\xaa\x9e";  // 未知語
  for (const Configuration& configuration : all_configurations()) {
    SCOPED_TRACE(describe(configuration));
    const std::unique_ptr<Analyser> analyser =
        make_analyser(configuration.input, configuration.dicdir);
    ASSERT_NE(analyser, nullptr);
    const std::string unknown =
        convert(unknown_utf8, Encoding::kUtf8, configuration.input);
    for (const Case& c : kCases) {
      // The bytes of a case mean something in one encoding only. Each case still runs once for
      // every dictionary listed for its input, with the same result wanted.
      if (c.input != configuration.input) continue;
      SCOPED_TRACE(c.what);
      // The views collected below point into these strings, not into the session's text, so
      // `morphemes` has to outlive them.
      const auto morphemes = check_analysis(c.line, analyser->analyse(c.line));
      std::vector<std::string_view> surfaces;
      std::vector<bool> unknowns;
      for (const auto& columns : morphemes) {
        surfaces.push_back(columns[0]);
        unknowns.push_back(columns[3] == unknown);
      }
      EXPECT_EQ(surfaces, c.surfaces);
      EXPECT_EQ(unknowns, c.unknown);
    }
  }
}

// The morphemes that the reference rows imply for each line: (surface,
// part of speech) from columns 2 and 3 of the first row of each morpheme.
std::vector<std::vector<std::pair<std::string, std::string>>>
reference_morphemes(const std::string& rows_path) {
  // There is always an open line at the back, starting with this first one. An empty row closes it
  // and opens the next, so an empty text line becomes an empty list and n closed lines leave n + 1
  // entries, the last without content.
  std::vector<std::vector<std::pair<std::string, std::string>>> lines(1);
  std::istringstream in(read_file(rows_path));
  for (std::string row; std::getline(in, row);) {
    if (row.empty()) {
      lines.emplace_back();
      continue;
    }
    std::vector<std::string> columns;
    std::istringstream fields(row);
    for (std::string field; std::getline(fields, field, '\t');) {
      columns.push_back(field);
    }
    if (columns.size() != 4) {
      ADD_FAILURE() << "bad reference row: " << row;
      continue;
    }
    // The last byte of column 2 marks the row's place in its morpheme. S and B open one; rows with
    // another mark belong to a morpheme already taken and are passed over.
    const char tag = columns[2].back();
    if (tag == 'S' || tag == 'B') {
      // The mark and the byte before it are cut from both columns, so a field of nine bytes gives
      // its first seven.
      lines.back().emplace_back(columns[2].substr(0, columns[2].size() - 2),
                                columns[3].substr(0, columns[3].size() - 2));
    }
  }
  lines.pop_back();  // after the last line's empty row
  return lines;
}

// Whole lines of real text against rows built independently from MeCab and
// IPADIC compiled in the input's encoding.
TEST(Analyser, MatchesTheReferenceMorphemes) {
  const Configuration kConfigurations[] = {
      {Encoding::kSjis, kSjisDictionary},
      {Encoding::kSjis, ""},  // EUC-JP IPADIC
      {Encoding::kEuc, ""},
      {Encoding::kEuc, kUtf8Dictionary},
  };
  for (const Configuration& configuration : kConfigurations) {
    SCOPED_TRACE(describe(configuration));
    // The text and its rows share this stem and must stay in step, as they are compared by line
    // index.
    const std::string stem =
        kSharedDir + "/e2e/dev." + encoding_name(configuration.input);
    const std::vector<std::string> lines = read_lines(stem + ".txt");
    const auto want = reference_morphemes(stem + ".rows");
    ASSERT_EQ(lines.size(), want.size());
    // This is what catches missing files: both would read as zero lines, and the size comparison
    // above would then hold.
    ASSERT_GT(lines.size(), 1000u);
    const std::unique_ptr<Analyser> analyser =
        make_analyser(configuration.input, configuration.dicdir);
    ASSERT_NE(analyser, nullptr);
    int mismatches = 0;
    // Stops after five differing lines, so that a dictionary that is wrong throughout does not
    // fill the log with thousands of failures.
    for (size_t i = 0; i < lines.size() && mismatches < 5; ++i) {
      SCOPED_TRACE("line " + std::to_string(i + 1));
      std::vector<std::pair<std::string, std::string>> got;
      for (const auto& columns :
           check_analysis(lines[i], analyser->analyse(lines[i]))) {
        got.emplace_back(columns[0], columns[3]);
      }
      if (got != want[i]) {
        ++mismatches;
        ADD_FAILURE() << "morphemes differ from the reference";
      }
    }
  }
}

// Every line of the corpus joins back byte for byte, through a dictionary
// in another charset too.
TEST(Analyser, KeepsEveryCorpusLine) {
  // Both configurations convert between the input and the dictionary, which is where bytes could
  // be lost. The text is cut by hand here and only surfaces and end marks are looked at, not the
  // other columns.
  const Configuration kConfigurations[] = {
      {Encoding::kSjis, ""},
      {Encoding::kEuc, kSjisDictionary},
  };
  for (const Configuration& configuration : kConfigurations) {
    SCOPED_TRACE(describe(configuration));
    const std::unique_ptr<Analyser> analyser =
        make_analyser(configuration.input, configuration.dicdir);
    ASSERT_NE(analyser, nullptr);
    const std::vector<std::string> lines = read_lines(
        kSharedDir + "/corpus/dev." + encoding_name(configuration.input) + ".txt");
    ASSERT_GT(lines.size(), 10000u);
    int failures = 0;
    for (size_t i = 0; i < lines.size() && failures < 5; ++i) {
      std::string_view output = analyser->analyse(lines[i]);
      std::string joined;
      size_t eos_count = 0;
      while (!output.empty()) {
        const size_t end = output.find('\n');
        const std::string_view line = output.substr(0, end);
        const std::string_view surface = line.substr(0, line.find('\t'));
        if (surface == "EOS") {
          ++eos_count;
        } else {
          joined.append(surface);
        }
        output.remove_prefix(end + 1);
      }
      std::string want;
      for (const char byte : lines[i]) {
        if (!is_gap(byte)) want.push_back(byte);
      }
      // One end mark per line is required as well as the bytes, however many pieces the line was
      // analysed in.
      if (joined != want || eos_count != 1) {
        ++failures;
        ADD_FAILURE() << "line " << i + 1 << " is not kept";
      }
    }
  }
}

// Long lines go to MeCab in pieces, cut after a sentence or at a gap when
// there is one, and still end with one EOS.
TEST(Analyser, AnalysesLongLinesInPieces) {
  const std::unique_ptr<Analyser> analyser = make_analyser(Encoding::kSjis, "");
  ASSERT_NE(analyser, nullptr);
  // Written as Shift-JIS bytes, the input encoding of this test: six bytes for the word and two
  // for the full stop.
  const std::string kTest = "\x83\x65\x83\x58\x83\x67";  // テスト
  const std::string kFullStop = "\x81\x42";              // 。
  struct Case {
    const char* what;
    std::string unit;
    // Every morpheme is one of these, when the cut splits no word.
    std::vector<std::string> words;
  };
  // With an empty `words` a cut may fall inside a word, so only the general checks apply. The
  // first two units offer a place to cut after every word, so there each surface must be a whole
  // one.
  const Case kCases[] = {
      {"sentences", kTest + kFullStop, {kTest, kFullStop}},
      {"words between spaces", kTest + " ", {kTest}},
      {"no place to cut", "abc", {}},
      {"invalid bytes everywhere", kTest + "\x80", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // Filled up to at least 102400 bytes; the eight-byte sentence, for instance, is repeated 12800
    // times.
    std::string line;
    while (line.size() < 100 * 1024) line += c.unit;
    // The checker also proves that the pieces are joined properly: an end mark between two of them
    // would be a line without six columns.
    const auto morphemes = check_analysis(line, analyser->analyse(line));
    EXPECT_GT(morphemes.size(), 1u);
    if (c.words.empty()) continue;
    for (const auto& columns : morphemes) {
      if (std::find(c.words.begin(), c.words.end(), columns[0]) ==
          c.words.end()) {
        ADD_FAILURE() << "a word was cut: "
                      << testing::PrintToString(columns[0]);
        break;
      }
    }
  }
}

// Two threads analyse the same lines at once, each with its own session over the shared model, and
// both must repeat what a single thread gave beforehand.
TEST(Analyser, SessionsWorkSideBySide) {
  std::unique_ptr<Analyser> analyser = make_analyser(Encoding::kSjis, "");
  ASSERT_NE(analyser, nullptr);
  std::vector<std::string> lines = read_lines(kSharedDir + "/e2e/dev.sjis.txt");
  lines.resize(200);
  std::vector<std::string> want;
  for (const std::string& line : lines) {
    // Stored as a string because the next call overwrites the text the view points to.
    want.emplace_back(analyser->analyse(line));
  }
  std::vector<std::unique_ptr<AnalyserSession>> sessions;
  for (int i = 0; i < 2; ++i) {
    sessions.push_back(analyser->new_session());
    ASSERT_NE(sessions.back(), nullptr);
  }
  analyser.reset();  // the sessions keep the model alive
  std::vector<std::vector<std::string>> got(sessions.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < sessions.size(); ++i) {
    // The index is captured by value, since the loop changes it while the thread runs. Each thread
    // writes only to its own element of `got`, which has its full size already, so no lock is
    // needed.
    threads.emplace_back([&, i] {
      for (const std::string& line : lines) {
        got[i].emplace_back(sessions[i]->analyse(line));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_TRUE(got[0] == want);
  EXPECT_TRUE(got[1] == want);
}

// -------------------------------------------------------------------------

TEST(Analyser, ChoosesTheDictionary) {
  // The dictionary is reached through a link, so its path differs from kSjisDictionary. The
  // reported directory can then only come from the resource file, with $(rcpath) replaced by the
  // directory that holds the file.
  const std::string rc_dir = g_temp_dir + "/rcdir";
  ASSERT_EQ(mkdir(rc_dir.c_str(), 0755), 0);
  ASSERT_EQ(symlink(kSjisDictionary.c_str(), (rc_dir + "/dic").c_str()), 0);
  write_file(rc_dir + "/relative.rc", "dicdir = $(rcpath)/dic\n");
  write_file(rc_dir + "/none.rc", "# no dictionary here\ncost-factor = 800\n");
  struct Case {
    const char* what;
    Encoding input;
    std::string grammar, rc_path;
    std::string want_dir;
    Encoding want_charset;
  };
  // The cases step through the order of precedence. With a UTF-8 grammar setting, a resource file
  // that names a dictionary wins and gives Shift-JIS; one without a dicdir leaves the choice to
  // the setting and gives UTF-8.
  const Case kCases[] = {
      {"Shift-JIS input: the EUC-JP build", Encoding::kSjis, "", "",
       kEucDictionary, Encoding::kEuc},
      {"EUC-JP input", Encoding::kEuc, "", "", kEucDictionary, Encoding::kEuc},
      {"UTF-8 input: the UTF-8 build", Encoding::kUtf8, "", "", kUtf8Dictionary,
       Encoding::kUtf8},
      {"the user's grammar directory", Encoding::kEuc, kSjisDictionary, "",
       kSjisDictionary, Encoding::kSjis},
      {"the resource file wins", Encoding::kSjis, kUtf8Dictionary,
       rc_dir + "/relative.rc", rc_dir + "/dic", Encoding::kSjis},
      {"a resource file without dicdir", Encoding::kSjis, kUtf8Dictionary,
       rc_dir + "/none.rc", kUtf8Dictionary, Encoding::kUtf8},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // Has to come before create, which reads the setting. An empty value removes what the previous
    // case left.
    set_grammar(c.grammar);
    AnalyserOptions options;
    options.input_encoding = c.input;
    options.rc_path = c.rc_path;
    std::string error;
    const std::unique_ptr<Analyser> analyser =
        Analyser::create(options, &error);
    ASSERT_NE(analyser, nullptr) << error;
    EXPECT_EQ(analyser->dictionary_dir(), c.want_dir);
    EXPECT_EQ(analyser->dictionary_encoding(), c.want_charset);
  }
  set_grammar("");
}

TEST(Analyser, ExplainsWhyItCannotStart) {
  // A dictionary whose entries have another layout than IPADIC's.
  const std::string other = g_temp_dir + "/other-layout";
  // The four data files are links to a dictionary that loads, and only dicrc is new. Its
  // bos-feature has five fields where IPADIC has nine, so a refusal can only come from the layout.
  ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
  for (const char* file : {"sys.dic", "unk.dic", "matrix.bin", "char.bin"}) {
    ASSERT_EQ(symlink((kSjisDictionary + "/" + file).c_str(),
                      (other + "/" + file).c_str()),
              0);
  }
  write_file(other + "/dicrc", "bos-feature = BOS/EOS,*,*,*,*\n");
  struct Case {
    const char* what;
    std::string grammar, rc_path;
    std::string message;
  };
  const Case kCases[] = {
      {"missing grammar directory", "/nonexistent/dic", "",
       "cannot load the dictionary in /nonexistent/dic: no such file or "
       "directory: /nonexistent/dic/dicrc"},
      {"other layout", other, "",
       "the dictionary in " + other + " is not IPADIC-style"},
      {"unreadable resource file", "", "/nonexistent.rc",
       "cannot read the resource file /nonexistent.rc"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    set_grammar(c.grammar);
    AnalyserOptions options;
    options.rc_path = c.rc_path;
    std::string error;
    EXPECT_EQ(Analyser::create(options, &error), nullptr);
    // Only the start of the message is compared, so more detail may follow it. A message shorter
    // than the expected one fails, since substr then returns all of it.
    EXPECT_EQ(error.substr(0, c.message.size()), c.message) << error;
  }
  set_grammar("");
}

// Checks that `columns` stand for the morpheme lines of `text`, entry by
// entry, as MorphemeColumns promises; true when they do.
bool same_analysis(std::string_view text, const std::vector<MorphemeColumns>& columns) {
  // `text` is eaten from the front, one morpheme line per entry, so a missing or additional entry
  // shows as a mismatch further on or as text left at the end.
  for (const MorphemeColumns& entry : columns) {
    if (!entry.lines.empty()) {
      // An entry that carries text must have nothing in its other two members, and its text must
      // be exactly what comes next, line feed included.
      if (!entry.surface.empty() || !entry.part_of_speech.empty() ||
          text.substr(0, entry.lines.size()) != entry.lines) {
        ADD_FAILURE() << "not the text: " << testing::PrintToString(std::string(entry.lines));
        return false;
      }
      text.remove_prefix(entry.lines.size());
      continue;
    }
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    std::vector<std::string_view> cut;
    // Stops after four columns, or earlier when the tabs run out. The fourth ends at its own tab,
    // so the conjugation columns after it are not looked at.
    for (size_t pos = 0; cut.size() < 4;) {
      const size_t tab = line.find('\t', pos);
      cut.push_back(line.substr(pos, tab - pos));
      if (tab == std::string_view::npos) break;
      pos = tab + 1;
    }
    // The count is tested first, as the indexes after it need four columns. An empty column 1, 2
    // or 3 is a failure even when the other values agree: such a line has to come as text.
    if (cut.size() < 4 || cut[0] != entry.surface || cut[3] != entry.part_of_speech ||
        cut[1].empty() || cut[2].empty() || cut[3].empty()) {
      ADD_FAILURE() << "columns differ from " << testing::PrintToString(std::string(line));
      return false;
    }
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  // Text left here means that the columns ended too early.
  EXPECT_TRUE(text.empty()) << "left over: " << testing::PrintToString(std::string(text));
  return text.empty();
}

// The columns are the text's, whether the dictionary is in the input's
// charset or not, for words seen before (each session remembers them) and
// for bytes MeCab cannot take, whole or in parts.
TEST(Analyser, GivesTheSameAnalysisAsColumns) {
  const Configuration kConfigurations[] = {
      {Encoding::kSjis, kSjisDictionary},
      {Encoding::kSjis, ""},  // EUC-JP IPADIC
      {Encoding::kUtf8, kUtf8Dictionary},
  };
  for (const Configuration& configuration : kConfigurations) {
    SCOPED_TRACE(describe(configuration));
    const std::unique_ptr<Analyser> analyser =
        make_analyser(configuration.input, configuration.dicdir);
    ASSERT_NE(analyser, nullptr);
    // Text and columns come from different sessions, so neither call invalidates the other's
    // result, and this one keeps what it has learnt about features from line to line.
    const std::unique_ptr<AnalyserSession> session = analyser->new_session();
    ASSERT_NE(session, nullptr);
    std::vector<std::string> lines = read_lines(
        kSharedDir + "/corpus/dev." + std::string(encoding_name(configuration.input)) + ".txt");
    ASSERT_GT(lines.size(), 1000u);
    lines.resize(1000);
    for (const char* odd : {"", "\x80\xff a\tb", "\xe0", " \n \v"}) lines.emplace_back(odd);
    // The length is given because a plain literal would end at the NUL.
    lines.emplace_back(std::string_view("a\0b", 3));
    int failures = 0;
    for (size_t i = 0; i < lines.size() && failures < 5; ++i) {
      SCOPED_TRACE("line " + std::to_string(i + 1));
      const std::string text(analyser->analyse(lines[i]));
      if (!same_analysis(text, session->analyse_columns(lines[i]))) ++failures;
    }
    // A long line in parts, as the station gives it.
    std::string long_line;
    // The index wraps at 1000, so only corpus lines are used and the five odd ones added above
    // stay out. The result has at least 307200 bytes, enough for three or more parts.
    for (size_t i = 0; long_line.size() < 300 * 1024; ++i) long_line += lines[i % 1000];
    const std::unique_ptr<AnalyserSession> text_session = analyser->new_session();
    size_t text_used = 0, columns_used = 0;
    std::string_view rest = long_line;
    while (!rest.empty()) {
      const std::string_view part = rest.substr(0, 100 * 1024);
      // True once the part reaches the end of the line. Only then is all of it used and the end
      // mark written.
      const bool ends = part.size() == rest.size();
      const std::string text(text_session->analyse_part(part, ends, &text_used));
      ASSERT_TRUE(same_analysis(text, session->analyse_part_columns(part, ends, &columns_used)));
      ASSERT_EQ(text_used, columns_used);
      // Both sessions must stop at the same byte, and must get somewhere: with nothing used,
      // `rest` would never shrink and the loop would not end.
      ASSERT_GT(text_used, 0u);
      // What was not used is offered again: if 102000 of 102400 bytes were taken, the next part
      // starts at 102000.
      rest.remove_prefix(text_used);
    }
  }
}

// A dictionary entry with an empty reading, base form or part of speech
// leaves an empty column in its morpheme line: such lines come as text.
TEST(Analyser, GivesUnusualLinesAsText) {
  // The tool's place differs between installations. All candidates are tried, and the last one
  // that can be executed is used.
  std::string compiler;
  for (const char* candidate : {"/usr/lib/mecab/mecab-dict-index",
                                "/usr/libexec/mecab/mecab-dict-index",
                                "/usr/lib/mecab/utils/mecab-dict-index"}) {
    if (access(candidate, X_OK) == 0) compiler = candidate;
  }
  ASSERT_FALSE(compiler.empty()) << "no mecab-dict-index (Debian package mecab-utils)";
  // ぬぬぬ: no reading; ねねね: no part of speech; ののの: no base form;
  // every field of a noun but with a space in its reading.
  const std::string dir = g_temp_dir + "/userdic";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  // Each row is the surface, left and right context ids, cost and the nine feature fields. The
  // very low cost makes MeCab prefer these entries to any other way of cutting the same
  // characters.
  write_file(dir + "/user.csv",
             convert("ぬぬぬ,1285,1285,-5000,名詞,一般,*,*,*,*,ぬぬぬ,,\n"
                     "ねねね,1285,1285,-5000,*,*,*,*,*,*,ねねね,ネネネ,ネネネ\n"
                     "ののの,1285,1285,-5000,名詞,一般,*,*,*,*,,ノノノ,ノノノ\n"
                     "ややや,1285,1285,-5000,名詞,一般,*,*,*,*,ややや,ヤ ヤ,ヤヤヤ\n",
                     Encoding::kUtf8, Encoding::kEuc));
  // The user dictionary is built against the EUC-JP system dictionary and in its charset, as MeCab
  // uses both together. Everything the tool prints goes to the log, which is shown if it fails.
  const std::string command = compiler + " -d " + kEucDictionary + " -u " + dir +
                              "/user.dic -f euc-jp -t euc-jp " + dir +
                              "/user.csv >" + dir + "/log 2>&1";
  ASSERT_EQ(system(command.c_str()), 0) << read_file(dir + "/log");
  AnalyserOptions options;
  options.input_encoding = Encoding::kEuc;
  // The system dictionary is named here and the resource file gives only the user dictionary, so
  // the two settings have to work together.
  options.dictionary_dir = kEucDictionary;
  options.rc_path = dir + "/user.rc";
  write_file(options.rc_path, "userdic = " + dir + "/user.dic\n");
  std::string error;
  const std::unique_ptr<Analyser> analyser = Analyser::create(options, &error);
  ASSERT_NE(analyser, nullptr) << error;
  const std::unique_ptr<AnalyserSession> session = analyser->new_session();
  // Cut into nine morphemes: the test words stand at 0, 2, 4, 6 and 8 with "と" between them, and
  // the end mark follows at 9.
  const std::string line = convert("ぬぬぬとねねねとのののとやややとぬぬぬ", Encoding::kUtf8,
                                   Encoding::kEuc);
  // Twice: the second time the session knows the entries.
  for (int round = 0; round < 2; ++round) {
    const std::string text(analyser->analyse(line));
    const std::vector<MorphemeColumns>& columns = session->analyse_columns(line);
    ASSERT_TRUE(same_analysis(text, columns));
    ASSERT_EQ(columns.size(), 10u);  // nine morphemes and EOS
    // The entries with an empty field, the first of them at both ends of the line, must come as
    // text in both rounds. The one at 6 has all its fields, and a space inside its reading does
    // not stop it from coming as columns.
    for (const size_t i : {0, 2, 4, 8}) EXPECT_FALSE(columns[i].lines.empty()) << i;
    EXPECT_TRUE(columns[6].lines.empty());
    EXPECT_EQ(columns[6].surface, convert("ややや", Encoding::kUtf8, Encoding::kEuc));
    EXPECT_EQ(columns[9].lines, "EOS\n");
  }
}

// -------------------------------------------------------------------------

TEST(Analyser, WritesThePipelinesLine) {
  const std::string rc = g_temp_dir + "/pipeline.rc";
  write_file(rc, "dicdir = " + kSjisDictionary + "\n");
  // With no resource file the EUC-JP dictionary is used and converted; with one, the Shift-JIS
  // dictionary directly. Both must give the same bytes, the input encoding being Shift-JIS by
  // default.
  for (const std::string& rc_path : {std::string(), rc}) {
    SCOPED_TRACE(rc_path);
    AnalyserOptions options;
    options.rc_path = rc_path;
    std::string error;
    const std::unique_ptr<Analyser> analyser = Analyser::create(options, &error);
    ASSERT_NE(analyser, nullptr) << error;
    // 日本
    EXPECT_EQ(analyser->analyse("\x93\xfa\x96\x7b"),
              "\x93\xfa\x96\x7b\t\x83\x6a\x83\x62\x83\x7c\x83\x93\t"
              "\x93\xfa\x96\x7b\t"  // ニッポン
              "\x96\xbc\x8e\x8c-\x8c\xc5\x97\x4c\x96\xbc\x8e\x8c-\x92\x6e"
              "\x88\xe6-\x8d\x91\t \t \nEOS\n");  // 名詞-固有名詞-地域-国
    // Even an empty line gives the end mark. In the check after it, the NUL must stand between a
    // line feed and a tab, which makes it the whole surface of its line.
    EXPECT_EQ(analyser->analyse(""), "EOS\n");
    // A NUL byte is a morpheme of its own.
    EXPECT_NE(analyser->analyse(std::string_view("a\0b", 3)).find(std::string_view("\n\0\t", 3)),
              std::string_view::npos);
  }
}

}  // namespace
}  // namespace lumeth
