/*
 * Runs the CRFPP interface on model files and compares its text with stored outputs. The parse
 * tests cover single calls, many sentences in one call and changed settings; the CreateTaggerTest
 * cases cover option forms, damaged models and error messages; the last test runs two taggers on
 * one model in two threads. The helpers at the top build an argv, undo the escapes of the case
 * file and cut texts into sentences. A parse result belongs to its tagger and is overwritten by
 * the next call, so tests copy it before parsing again.
 */
#include "crf/crfpp.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crf/test_files.h"
#include "crf/test_models.h"

namespace {

const std::string kFixtures = std::string(LUMETH_SHARED_DIR) + "/crf/fixtures/";

using lumeth::testing_files::read_bytes;
using lumeth::testing_files::write_bytes;

// Takes the words by value because argv needs writable characters. The program name goes in before
// any pointer is taken, as the insertion moves the strings. The size passed on leaves out the
// closing null.
std::unique_ptr<CRFPP::Tagger> create(std::vector<std::string> args) {
  args.insert(args.begin(), "CRFPP");
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(&arg[0]);
  argv.push_back(nullptr);
  return std::unique_ptr<CRFPP::Tagger>(
      CRFPP::createTagger(static_cast<int>(args.size()), argv.data()));
}

// The case file separates its columns by tabs and its cases by newlines, so such bytes inside a
// column are written as escapes. Any other escaped character stands for itself, so two backslashes
// give one, and a lone backslash at the very end is kept.
std::string unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    char c = text[++i];
    out += c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
  }
  return out;
}

// Keeps empty pieces: "a\n" split at the newline gives "a" and "", and an empty text gives one
// empty piece.
std::vector<std::string> split(const std::string& text, char delimiter) {
  std::vector<std::string> pieces;
  size_t begin = 0;
  while (true) {
    size_t end = text.find(delimiter, begin);
    // For the last piece end is npos, and substr limits the resulting huge count to what is left.
    pieces.push_back(text.substr(begin, end - begin));
    if (end == std::string::npos) break;
    begin = end + 1;
  }
  return pieces;
}

// The sentences of `text` with rows in them, each as its rows' text.
std::vector<std::string> sentences(const std::string& text,
                                   bool* starts_with_row) {
  std::vector<std::string> result;
  std::string current;
  std::vector<std::string> lines = split(text, '\n');
  *starts_with_row = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    // The same rule by which the tagger ends a sentence: an empty line, or one that starts with a
    // space or a tab.
    bool ends = line.empty() || line[0] == ' ' || line[0] == '\t';
    if (i == 0) *starts_with_row = !ends;
    if (ends) {
      // Several ends in a row add nothing, so the result holds no empty sentences.
      if (!current.empty()) result.push_back(current);
      current.clear();
    } else {
      current += line + "\n";
    }
  }
  // A last sentence needs no end line after it.
  if (!current.empty()) result.push_back(current);
  return result;
}

// Each case has three columns: a name whose last word is the option, the input and the expected
// output. Inputs with at most one sentence, starting at the first line, must match the expected
// output exactly. For the others the result must equal the outputs of their sentences parsed one
// by one and joined, and the stored output is compared with the first part only.
TEST(CrfppParseTest, MatchesReferenceCasesAndTagsEverySentence) {
  std::vector<std::string> lines =
      split(read_bytes(kFixtures + "parse_cases.tsv"), '\n');
  ASSERT_GT(lines.size(), 70u);
  std::map<std::string, std::unique_ptr<CRFPP::Tagger>> taggers;
  size_t cases = 0;
  size_t mended = 0;
  // Starts at 1 because the first line of the file is not a case.
  for (size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].empty()) continue;
    std::vector<std::string> columns = split(lines[i], '\t');
    ASSERT_EQ(columns.size(), 3u) << lines[i];
    // Without a space rfind gives npos, and adding 1 wraps to 0, so the whole column is taken.
    const std::string level = columns[0].substr(columns[0].rfind(' ') + 1);
    // A reference into the map, so the tagger made below stays there and later cases with the same
    // option reuse it.
    std::unique_ptr<CRFPP::Tagger>& tagger = taggers[level];
    if (!tagger) tagger = create({"-m", kFixtures + "model", level});
    ASSERT_TRUE(tagger) << CRFPP::getTaggerError();
    const std::string input = unescape(columns[1]);
    const std::string reference = unescape(columns[2]);
    SCOPED_TRACE(level + " input: " + columns[1]);
    ++cases;

    const char* got = tagger->parse(input.c_str());
    ASSERT_NE(got, nullptr) << tagger->what();
    // Copied, because the same tagger parses the single sentences further down.
    const std::string result = got;
    bool starts_with_row = false;
    std::vector<std::string> parts = sentences(input, &starts_with_row);
    // Either no rows at all, or one sentence that begins on the first line.
    if (parts.empty() || (parts.size() == 1 && starts_with_row)) {
      EXPECT_EQ(result, reference);
      continue;
    }
    // Several sentences, or rows after a leading sentence end: every
    // sentence is tagged on its own, in order; the reference kept only the
    // first sentence (an empty one when the text began with its end).
    ++mended;
    std::string want;
    std::vector<std::string> each;
    for (const std::string& part : parts) {
      const char* one = tagger->parse(part.c_str());
      ASSERT_NE(one, nullptr);
      each.push_back(one);
      want += one;
    }
    EXPECT_EQ(result, want);
    if (starts_with_row) {
      EXPECT_EQ(reference, each[0]);
    } else {
      // Where the text began with a sentence end, the stored output is the one for an empty text.
      EXPECT_EQ(reference, tagger->parse(""));
    }
  }
  // Exact counts, so that a case file that lost lines, or a change in which branch cases take,
  // cannot pass unnoticed.
  EXPECT_EQ(cases, 76u);
  EXPECT_EQ(mended, 12u);
}

// Passes all sentences of the data file in one call and expects the stored output byte for byte,
// once for each set of options. The cases also mix the attached, separate and "=" forms of giving
// an option its value.
TEST(CrfppParseTest, WholeFileInOneCallEqualsTheRowFileOutput) {
  const std::string rows = read_bytes(kFixtures + "test.data");
  struct Case {
    std::vector<std::string> options;
    const char* expected;
  };
  const Case kCases[] = {
      {{"-v0"}, "test.v0.out"},
      {{"-v2"}, "test.v2.out"},
      {{"-n", "2", "-v1"}, "test.n2v1.out"},
      {{"--cost-factor=2.0", "--verbose", "2"}, "test.c2v2.out"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.expected);
    std::vector<std::string> args = {"-m", kFixtures + "model"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    auto tagger = create(args);
    ASSERT_TRUE(tagger) << CRFPP::getTaggerError();
    const char* result = tagger->parse(rows.data(), rows.size());
    ASSERT_NE(result, nullptr) << tagger->what();
    EXPECT_EQ(result, read_bytes(kFixtures + c.expected));
  }
}

TEST(CrfppParseTest, EdgeCasesOfInputAndSettings) {
  auto tagger = create({"-m", kFixtures + "model"});
  ASSERT_TRUE(tagger) << CRFPP::getTaggerError();
  EXPECT_EQ(tagger->xsize(), 1u);
  EXPECT_EQ(tagger->ysize(), 2u);
  EXPECT_STREQ(tagger->yname(1), "I");
  // With two labels the valid indexes are 0 and 1, so 2 is the first one out of range.
  EXPECT_EQ(tagger->yname(2), nullptr);

  // Only the given length is read.
  const std::string two_rows = "\xe3\x81\x82\th\n\xe6\x97\xa5\tk\n";  // あ 日
  // Five bytes are the three of the first character, the tab and "h". The row thus ends without
  // its newline, is still tagged, and the second row is not seen.
  EXPECT_STREQ(tagger->parse(two_rows.c_str(), 5), "\xe3\x81\x82\th\tB\n\n");
  EXPECT_STREQ(tagger->parse(nullptr, 0), "\n");

  // No line-length limit.
  const std::string long_token(20000, 'x');
  const char* result = tagger->parse((long_token + "\n").c_str());
  ASSERT_NE(result, nullptr);
  // 20001 characters are the token and the tab after it, which shows that the token came through
  // uncut.
  EXPECT_EQ(std::string(result).substr(0, 20001), long_token + "\t");

  // Settings changed on a live tagger.
  tagger->set_nbest(1);
  // With nbest at 1 the header line also carries the rank, 0, although the verbosity is still 0.
  EXPECT_STREQ(tagger->parse(""), "# 0 1.000000\n\n");
  // Back to 0, so that the next header has the plain form without a rank.
  tagger->set_nbest(0);
  tagger->set_vlevel(1);
  EXPECT_STREQ(tagger->parse("\n\n"), "# 1.000000\n\n");
  tagger->set_cost_factor(-1);  // ignored
  EXPECT_EQ(tagger->cost_factor(), 1.0);
  tagger->set_vlevel(2);
  tagger->set_cost_factor(2);
  const std::string rows = read_bytes(kFixtures + "test.data");
  // Adding 1 keeps the newline that ends the last row but not the empty line after it. The
  // expected text below adds 2, because the tagger closes a sentence with an empty line of its
  // own.
  const std::string first_sentence = rows.substr(0, rows.find("\n\n") + 1);
  const std::string reference = read_bytes(kFixtures + "test.c2v2.out");
  EXPECT_EQ(tagger->parse(first_sentence.c_str()),
            reference.substr(0, reference.find("\n\n") + 2));
}

// Gives each test a fresh directory with a small text model and five files that must fail to load.
class CreateTaggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/crfpp_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    const std::string model = read_bytes(kFixtures + "model");
    write_bytes(dir_ + "/empty.model", "");
    write_bytes(dir_ + "/text.model", "this is not a model\n");
    write_bytes(dir_ + "/truncated.model", model.substr(0, 1000));
    std::string v200 = model;
    // Only the first byte differs from the good model; the failure test expects it to show up as
    // "version field 200".
    v200[0] = static_cast<char>(200);
    write_bytes(dir_ + "/v200.model", v200);
    // Four bytes too many at the end: a model with anything left over must be refused.
    write_bytes(dir_ + "/extra.model", model + std::string(4, '\0'));
    write_bytes(dir_ + "/small.model.txt", lumeth::kSmallTextModel);
  }
  void TearDown() override {
    // rmdir removes only an empty directory, so a file added in SetUp has to be listed here as
    // well.
    for (const char* name : {"empty.model", "text.model", "truncated.model",
                             "v200.model", "extra.model", "small.model.txt"}) {
      std::remove((dir_ + "/" + name).c_str());
    }
    rmdir(dir_.c_str());
  }
  std::string dir_;
};

// A row that is too short fails the whole call, even when an earlier sentence was fine, and the
// tagger can be used again afterwards.
TEST_F(CreateTaggerTest, RowsWithTooFewColumnsFailTheCall) {
  auto tagger = create({"-m", dir_ + "/small.model.txt", "-v3"});
  ASSERT_TRUE(tagger) << CRFPP::getTaggerError();
  EXPECT_EQ(tagger->xsize(), 2u);
  struct Case {
    const char* name;
    std::string input;
    const char* want;
  };
  const Case kCases[] = {
      {"first row", "a\n", "line 1: row has 1 column, the model needs 2"},
      {"second sentence", "a\tb\n\na\tb\tc\nd\n",
       "line 4: row has 1 column, the model needs 2"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tagger->parse(c.input.c_str()), nullptr);
    EXPECT_STREQ(tagger->what(), c.want);
  }
  // The tagger carries on, and a good call clears the error.
  ASSERT_NE(tagger->parse("a\tb\tc\n"), nullptr);
  EXPECT_STREQ(tagger->what(), "");
}

// Each case must give a null tagger and a message that holds all the listed parts. Help and
// version belong here too, since they also return null and deliver their text through
// getTaggerError().
TEST_F(CreateTaggerTest, FailuresExplainThemselves) {
  const std::string model = kFixtures + "model";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> want;  // parts of the error text
  };
  const Case kCases[] = {
      {{"-m", dir_ + "/no-such.model"},
       {dir_ + "/no-such.model: cannot open model file: "}},
      {{"-m", dir_ + "/empty.model"}, {dir_ + "/empty.model: ", "is empty"}},
      {{"-m", dir_ + "/text.model"},
       {dir_ + "/text.model: ", "not a model file"}},
      {{"-m", dir_ + "/truncated.model"},
       {dir_ + "/truncated.model: ", "broken"}},
      {{"-m", dir_ + "/v200.model"}, {"version field 200"}},
      {{"-m", dir_ + "/extra.model"}, {dir_ + "/extra.model: ", "broken"}},
      {{}, {"no model file given"}},
      {{"-m", model, "-x"}, {"unknown option -x"}},
      {{"-m", model, "--colour"}, {"unknown option --colour"}},
      {{"-m", model, "-c", "0"}, {"cost factor must be positive"}},
      {{"-m", model, "-c", "abc"}, {"cost factor must be positive"}},
      {{"-m", model, "-n", "-1"}, {"must not be negative"}},
      {{"-m", model, "-v"}, {"option -v needs a value"}},
      {{"-m", model, "--help=1"}, {"takes no value"}},
      {{"-m", model, "--help"}, {"Usage: CRFPP -m MODEL", "--cost-factor"}},
      {{"--version"}, {"CRFPP "}},
  };
  for (const Case& c : kCases) {
    std::string shown;
    // Joins the words so that a failing check shows which options it ran with.
    for (const std::string& arg : c.args) shown += arg + " ";
    SCOPED_TRACE(shown);
    auto tagger = create(c.args);
    EXPECT_EQ(tagger, nullptr);
    const std::string error = CRFPP::getTaggerError();
    for (const std::string& part : c.want) {
      EXPECT_NE(error.find(part), std::string::npos) << error;
    }
  }
}

// Covers a separate value, an attached one, the "=" form, a stray word that is skipped, and -o,
// which is accepted without effect.
TEST_F(CreateTaggerTest, OptionFormsThatWork) {
  const std::string model = kFixtures + "model";
  struct Case {
    std::vector<std::string> args;
    unsigned int vlevel;
    size_t nbest;
  };
  const Case kCases[] = {
      {{"-m", model + ".txt"}, 0, 0},  // text models load as well
      {{"-m" + model, "-v3"}, 3, 0},
      {{"--model=" + model, "--verbose", "2", "--nbest=4"}, 2, 4},
      {{"ignored", "-m", model, "-n", "2", "-o", "unused.out"}, 0, 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.args[0]);
    auto tagger = create(c.args);
    ASSERT_NE(tagger, nullptr) << CRFPP::getTaggerError();
    // Creation resets the message, so a failure left on this thread by an earlier test must not
    // show here.
    EXPECT_STREQ(CRFPP::getTaggerError(), "");
    EXPECT_EQ(tagger->vlevel(), c.vlevel);
    EXPECT_EQ(tagger->nbest(), c.nbest);
  }
  // The two spaces before -v check that splitting the string yields no empty word.
  std::unique_ptr<CRFPP::Tagger> from_string(
      CRFPP::createTagger(("-m " + model + "  -v 1").c_str()));
  ASSERT_NE(from_string, nullptr) << CRFPP::getTaggerError();
  EXPECT_EQ(from_string->vlevel(), 1u);
}

// Makes one tagger from the model and a second by cloning the first, then runs them at the same
// time. Each must produce the complete stored output.
TEST(CrfppModelTest, TaggersShareOneModelAcrossThreads) {
  const std::string args = "-m " + kFixtures + "model -v2";
  std::unique_ptr<CRFPP::Model> model(CRFPP::createModel(args.c_str()));
  ASSERT_NE(model, nullptr) << CRFPP::getTaggerError();
  EXPECT_EQ(model->xsize(), 1u);
  EXPECT_EQ(std::string(model->getTemplate()),
            "U00:%x[-2,0]\nU01:%x[-1,0]\nU02:%x[0,0]\nU03:%x[1,0]\n"
            "U04:%x[2,0]\nU05:%x[-2,0]/%x[-1,0]/%x[0,0]\n"
            "U06:%x[-1,0]/%x[0,0]/%x[1,0]\nU07:%x[0,0]/%x[1,0]/%x[2,0]\n"
            "U08:%x[-1,0]/%x[0,0]\nU09:%x[0,0]/%x[1,0]\nB\n");
  std::unique_ptr<CRFPP::Tagger> first(model->createTagger());
  std::unique_ptr<CRFPP::Tagger> second(first->clone());
  model.reset();  // the taggers keep the model alive

  const std::string rows = read_bytes(kFixtures + "test.data");
  const std::string want = read_bytes(kFixtures + "test.v2.out");
  std::vector<std::string> parts = split(rows, '\n');
  // Parses the data sentence by sentence and joins the results. The output is cleared at the start
  // of each of the five rounds, so what is compared in the end comes from the last one.
  auto run = [&](CRFPP::Tagger* tagger, std::string* out) {
    // Sentence by sentence, many calls, to interleave with the other thread.
    for (int round = 0; round < 5; ++round) {
      out->clear();
      std::string sentence;
      for (const std::string& line : parts) {
        if (!line.empty()) {
          // split() removed the newline, so it is put back to form a row.
          sentence += line + "\n";
          continue;
        }
        // Skips empty lines with no rows collected, such as the empty piece after the file's last
        // newline.
        if (sentence.empty()) continue;
        const char* result = tagger->parse(sentence.c_str());
        // A failed parse adds nothing and so shows up as a difference in the comparison after the
        // join.
        if (result) *out += result;
        sentence.clear();
      }
    }
  };
  std::string out1;
  std::string out2;
  // Each thread has its own tagger and output string; what they share, the model and the split
  // lines, is only read.
  std::thread thread1(run, first.get(), &out1);
  std::thread thread2(run, second.get(), &out2);
  // The outputs may be read only after both threads have ended.
  thread1.join();
  thread2.join();
  EXPECT_EQ(out1, want);
  EXPECT_EQ(out2, want);
}

}  // namespace
