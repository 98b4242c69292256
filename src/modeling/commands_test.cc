// lumeth-train, lumeth-eval and lumeth-model run in-process from end to
// end on a few lines of the corpus, with the shipped template.
#include <sys/stat.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "crf/model_reader.h"
#include "gtest/gtest.h"
#include "modeling/eval_command.h"
#include "modeling/model_command.h"
#include "modeling/test_support.h"
#include "modeling/train_command.h"

namespace lumeth {
namespace {

using testing_support::head_lines;
using testing_support::run_command;
using testing_support::shared_path;
using testing_support::TempDirTest;

const std::string kTemplate = std::string(LUMETH_SOURCE_DIR) + "/models/lumeth.template";
// Counted from 1, as in the messages of lumeth-train, hence the - 1 where it indexes a vector.
constexpr size_t kBadLine = 7;

// True for a directory as well as a file; any failure of stat counts as absent.
bool exists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

// The F1 of the report line that starts with `name`.
double f1_of(const std::string& report, const std::string& name) {
  std::smatch match;
  // `name` is inserted as a regular expression, so it must not hold special characters. Of the
  // three number columns after it, the third is the one returned.
  const std::regex line(name + R"( +([0-9.]+) +([0-9.]+) +([0-9.]+))");
  // -1 lies below any real F1, so a report without the model's row fails the check against 0.99.
  if (!std::regex_search(report, match, line)) return -1;
  return std::stod(match[3]);
}

// Gives every test its own segmented file and matching plain file, with exactly one line that
// cannot be aligned when the two are used together.
class CommandsTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // 50 lines of the training split; line 7's segmentation gets a word
    // that its plain text lacks, so it cannot be aligned.
    std::vector<std::string> segmented =
        head_lines(shared_path("corpus/train.seg.sjis.txt"), 50);
    // The leading space makes the added character a word of its own. A run without --plain takes
    // its text from this segmented line itself, so there the extra word causes no mismatch.
    segmented[kBadLine - 1] += " \x82\xa0";  // あ
    seg_ = path("train.seg");
    plain_ = path("train.txt");
    testing_support::write_lines(seg_, segmented);
    testing_support::write_lines(plain_, head_lines(shared_path("corpus/train.sjis.txt"), 50));
  }

  // Runs lumeth-train in-process and returns its exit status. `args` is taken by value, so putting
  // the program name in front leaves the caller's list unchanged.
  int train(std::vector<std::string> args, std::string* out, std::string* err) {
    args.insert(args.begin(), "lumeth-train");
    return run_command(run_train, args, out, err);
  }

  std::string seg_;
  std::string plain_;
};

// Each step uses the output of an earlier one: the trained model is evaluated, then converted to
// EUC-JP, and the converted model is read back and evaluated on text it does not fit.
TEST_F(CommandsTest, TrainEvaluateAndConvert) {
  std::string out, err;
  const std::string model = path("m.model");
  ASSERT_EQ(train({"-p", "1", "--plain", plain_, kTemplate, seg_, model}, &out, &err), 0)
      << err;
  EXPECT_NE(out.find("lines: 50, used: 49, skipped (not aligned): 1"), std::string::npos) << out;
  EXPECT_NE(err.find(seg_ + ":" + std::to_string(kBadLine) + ": "), std::string::npos) << err;
  EXPECT_NE(err.find("1 line(s) could not be aligned"), std::string::npos) << err;
  // Plain training leaves no text copy beside the model; the conversion below asks for one with -t
  // and gets it.
  EXPECT_FALSE(exists(model + ".txt"));

  const std::string plot = path("calibration.svg");
  ASSERT_EQ(run_command(run_eval, {"lumeth-eval", "-m", model, "--plain", plain_, "--plot",
                                   plot, seg_},
                        &out, &err),
            0)
      << err;
  // Evaluation reads the same pair of files as training, so it has to skip the same line.
  EXPECT_NE(out.find("(skipped, not aligned: 1)"), std::string::npos) << out;
  // Scored on its own training lines, the model must beat the analyser.
  const double model_f1 = f1_of(out, "model");
  const double analyser_f1 = f1_of(out, "analyser");
  EXPECT_GT(model_f1, 0.99) << out;
  EXPECT_GT(model_f1, analyser_f1) << out;
  EXPECT_NE(out.find("ECE"), std::string::npos);
  // rfind from position 0 can match only at the very start, so this tests what the file begins
  // with, not just what it contains.
  EXPECT_EQ(testing_support::read_text(plot).rfind("<svg", 0), 0u);

  const std::string euc = path("m.euc.model");
  ASSERT_EQ(run_command(run_model, {"lumeth-model", "convert", "-i", "sjis", "-o", "euc",
                                    "-t", model, euc},
                        &out, &err),
            0)
      << err;
  // Training left messages in `err`, so this check relies on run_command replacing the string
  // rather than appending to it.
  EXPECT_EQ(err, "");
  Model converted;
  std::string error;
  EXPECT_TRUE(read_model_file(euc, &converted, &error)) << error;
  // The binary model and its text copy are both read by the same function, so either form must
  // load as a model.
  EXPECT_TRUE(read_model_file(euc + ".txt", &converted, &error)) << error;

  // The EUC-JP model on Shift-JIS text scores junk: it is scored, but not
  // without a word.
  ASSERT_EQ(run_command(run_eval, {"lumeth-eval", "-m", euc, "--plain", plain_, seg_}, &out,
                        &err),
            0)
      << err;
  // The status above is still 0: a model that seems made for another encoding brings a warning,
  // not a failure.
  EXPECT_NE(err.find("lumeth-eval: the model " + euc +
                     " looks made for EUC-JP text (-i euc), not for Shift-JIS (-i sjis)\n"),
            std::string::npos)
      << err;
}

// convert --scale, in the model's own encoding: every weight times the
// factor, so the labels (and the boundary scores) stay and only the
// probabilities, hence the calibration, change.
TEST_F(CommandsTest, ScaleKeepsTheLabelsAndMovesTheProbabilities) {
  std::string out, err;
  const std::string model = path("m.model");
  ASSERT_EQ(train({"-p", "1", "--plain", plain_, kTemplate, seg_, model}, &out, &err), 0)
      << err;
  const std::string scaled = path("half.model");
  // Input and output encoding are the same, so the factor is the only thing that can change the
  // weights.
  ASSERT_EQ(run_command(run_model, {"lumeth-model", "convert", "-i", "sjis", "-o", "sjis",
                                    "--scale", "0.5", model, scaled},
                        &out, &err),
            0)
      << err;
  Model before, after;
  std::string error;
  ASSERT_TRUE(read_model_file(model, &before, &error)) << error;
  ASSERT_TRUE(read_model_file(scaled, &after, &error)) << error;
  // Must be an ASSERT, because the loop indexes both vectors by the size of the first.
  ASSERT_EQ(after.weights.size(), before.weights.size());
  for (size_t i = 0; i < before.weights.size(); ++i) {
    // The binary model holds float32 weights: halving is exact.
    EXPECT_EQ(after.weights[i], before.weights[i] * 0.5) << i;
  }
  // Index 0 holds the report of the original model, index 1 that of the scaled one.
  std::string reports[2];
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(run_command(run_eval,
                          {"lumeth-eval", "-m", i == 0 ? model : scaled, "--plain", plain_, seg_},
                          &reports[i], &err),
              0)
        << err;
  }
  // A common positive factor keeps the order of all label paths. If two paths score 3 and 2, they
  // become 1.5 and 1: the first still wins, but its probability falls from about 0.73 to 0.62.
  EXPECT_EQ(f1_of(reports[1], "model"), f1_of(reports[0], "model"));
  const auto ece = [](const std::string& report) {
    const size_t at = report.find("ECE ");
    // The 4 skips "ECE " and stod stops at the first character that is not part of the number. If
    // both reports lacked the figure, both results would be -1 and the EXPECT_NE would fail.
    return at == std::string::npos ? -1.0 : std::stod(report.substr(at + 4));
  };
  EXPECT_NE(ece(reports[1]), ece(reports[0])) << reports[0] << reports[1];
}

// --prune-zero reaches the trainer: the L1 model keeps only its nonzero
// features and scores as the full one does.
TEST_F(CommandsTest, PruneZeroKeepsTheScores) {
  std::string out, err, report;
  // The order matters: the full model comes first and its scores become the reference for the
  // pruned one.
  for (const char* name : {"full", "pruned"}) {
    // L1 training drives many weights to exactly 0. A feature whose weights are all 0 adds nothing
    // to any score, which is why dropping it must leave the report unchanged.
    std::vector<std::string> args = {"-p", "1", "-a", "CRF-L1", "-m", "30", "--plain", plain_,
                                     kTemplate, seg_, path(name)};
    // Goes in before train() puts the program name in front, so the option ends up directly after
    // that name.
    if (std::string(name) == "pruned") args.insert(args.begin(), "--prune-zero");
    ASSERT_EQ(train(args, &out, &err), 0) << err;
    // Compares two truths: the line must appear in the pruned run and must be missing from the
    // full one.
    EXPECT_EQ(out.find("Features kept (not all zero): ") != std::string::npos,
              std::string(name) == "pruned")
        << out;
    ASSERT_EQ(run_command(run_eval, {"lumeth-eval", "-m", path(name), "--plain", plain_, seg_},
                          &out, &err),
              0)
        << err;
    // Everything after the line naming the model.
    ASSERT_NE(out.find("\nlines:"), std::string::npos) << out;
    const std::string scores = out.substr(out.find("\nlines:"));
    // Empty only on the first pass, where the ASSERT above has made sure that `scores` is not.
    if (report.empty()) {
      report = scores;
    } else {
      EXPECT_EQ(scores, report);
    }
  }
  Model full, pruned;
  std::string error;
  ASSERT_TRUE(read_model_file(path("full"), &full, &error)) << error;
  ASSERT_TRUE(read_model_file(path("pruned"), &pruned, &error)) << error;
  // Without this, equal scores would prove little, as they would also be equal if nothing had been
  // pruned.
  EXPECT_LT(pruned.features.size(), full.features.size());
}

// --features-from reaches the trainer: CRF-L2 on the features of a pruned
// CRF-L1 model keeps exactly those; a model of other templates is refused.
TEST_F(CommandsTest, FeaturesFromAnL1Model) {
  std::string out, err;
  // Pruning matters here: it leaves a reduced feature set, so the comparison below can tell a run
  // that took over those features from one that collected its own.
  ASSERT_EQ(train({"-p", "1", "-a", "CRF-L1", "-m", "30", "--prune-zero", "--plain", plain_,
                   kTemplate, seg_, path("l1")},
                  &out, &err),
            0)
      << err;
  ASSERT_EQ(train({"-p", "1", "-m", "30", "--features-from=" + path("l1"), "--plain", plain_,
                   kTemplate, seg_, path("l2")},
                  &out, &err),
            0)
      << err;
  Model l1, l2;
  std::string error;
  ASSERT_TRUE(read_model_file(path("l1"), &l1, &error)) << error;
  ASSERT_TRUE(read_model_file(path("l2"), &l2, &error)) << error;
  // Sorted because the two models may store their features in different orders. Repeated keys stay
  // in the list, so they count in the comparison too.
  const auto keys = [](const Model& model) {
    std::vector<std::string> keys;
    for (const ModelFeature& f : model.features) keys.push_back(f.key);
    std::sort(keys.begin(), keys.end());
    return keys;
  };
  EXPECT_EQ(keys(l2), keys(l1));
  // A valid but much smaller template, so the run is refused for the mismatch with the model and
  // not for a syntax error. That gives status 255, while a wrong command line gives 2.
  testing_support::write_lines(path("other.template"), {"U00:%x[0,0]", "B"});
  EXPECT_EQ(train({"--features-from=" + path("l1"), path("other.template"), seg_, path("x")},
                  &out, &err),
            255);
  EXPECT_NE(err.find("the model's feature templates differ"), std::string::npos) << err;
}

// A NUL byte is a character to lumeth, so training and evaluation take the
// line like any other instead of stopping the run.
TEST_F(CommandsTest, LineWithNulByteIsTrainedAndScored) {
  std::vector<std::string> lines = head_lines(shared_path("corpus/train.seg.sjis.txt"), 8);
  // The explicit length 2 is needed: built from the literal alone, the string would end at the NUL
  // and be empty. Inserted after the first space, the NUL becomes a word of its own, so "A B"
  // turns into "A", NUL, "B".
  lines[2].insert(lines[2].find(' ') + 1, std::string("\0 ", 2));
  const std::string seg = path("nul.seg");
  testing_support::write_lines(seg, lines);
  std::string out, err;
  const std::string model = path("nul.model");
  ASSERT_EQ(train({"-p", "1", kTemplate, seg, model}, &out, &err), 0) << err;
  // No --plain is given, so each line supplies its own text and all 8 must align, the one with the
  // NUL included.
  EXPECT_NE(out.find("lines: 8, used: 8, skipped (not aligned): 0"), std::string::npos) << out;
  ASSERT_EQ(run_command(run_eval, {"lumeth-eval", "-m", model, seg}, &out, &err), 0) << err;
  EXPECT_NE(out.find("(skipped, not aligned: 0)"), std::string::npos) << out;
}

// Reads the written data back row by row and checks its shape: tab-separated columns with the
// label last, and an empty line after each sentence.
TEST_F(CommandsTest, DataOnlyWritesLabelledRows) {
  std::string out, err;
  const std::string data = path("train.data");
  ASSERT_EQ(train({"--data-only", "--plain", plain_, seg_, data}, &out, &err), 0) << err;
  const std::string text = testing_support::read_text(data);
  size_t sentences = 0;
  bool sentence_start = true;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    // Every row, the last one too, must end in a newline. Going on without one would make `end +
    // 1` wrap to 0 and start the scan again from the top.
    ASSERT_NE(end, std::string::npos);
    const std::string row = text.substr(start, end - start);
    start = end + 1;
    if (row.empty()) {
      sentence_start = true;
      continue;
    }
    std::vector<std::string> columns;
    size_t from = 0;
    // The loop pushes the columns that end in a tab; the last column has none after it and is
    // pushed below.
    for (size_t tab; (tab = row.find('\t', from)) != std::string::npos; from = tab + 1) {
      columns.push_back(row.substr(from, tab - from));
    }
    columns.push_back(row.substr(from));
    // Four feature columns and the label. It is an ASSERT since the next check reads columns[4].
    ASSERT_EQ(columns.size(), 5u) << row;
    ASSERT_TRUE(columns[4] == "B" || columns[4] == "I") << row;
    if (sentence_start) {
      ++sentences;
      EXPECT_EQ(columns[4], "B") << "a line starts with a word";
    }
    sentence_start = false;
  }
  // One sentence for each of the 50 lines except the one that cannot be aligned. This also shows
  // that a skipped line leaves no rows behind.
  EXPECT_EQ(sentences, 49u);
}

// Runs each faulty call from a table and checks its exit status and a part of its message. Wrong
// command lines end with 2, failures met while working with the files end with 255.
TEST_F(CommandsTest, Errors) {
  std::vector<std::string> fewer = head_lines(plain_, 10);
  const std::string short_plain = path("short.txt");
  testing_support::write_lines(short_plain, fewer);
  const std::string not_a_model = path("not.model");
  testing_support::write_text(not_a_model, "version: 100\n");

  struct Case {
    const char* name;
    // The three commands share this signature, so a single table and loop can cover them all.
    int (*run)(int, char**, std::ostream&, std::ostream&);
    std::vector<std::string> args;
    std::string message;
    int status = 255;  // 2 for a wrong command line
  };
  // Shared as the output name by most cases and never created beforehand, so its existence after a
  // case means that a failed run left a model behind.
  const std::string model = path("x.model");
  const std::string sjis_model = shared_path("e2e/model.sjis");
  const std::string utf8_seg = path("utf8.seg");
  testing_support::write_lines(utf8_seg,
                               head_lines(shared_path("corpus/train.seg.utf8.txt"), 50));
  // Messages are matched as substrings, so a row needs only the telling part. Rows that use
  // path("short.seg") need just the name at this point; the file itself is written before the
  // loop.
  const Case kCases[] = {
      {"unknown encoding", run_train,
       {"lumeth-train", "-i", "latin1", kTemplate, seg_, model}, "unknown encoding 'latin1'", 2},
      {"a cost that is no number", run_train,
       {"lumeth-train", "-c", "abc", kTemplate, seg_, model}, "-c needs a number", 2},
      {"unknown option", run_train, {"lumeth-train", "-x", kTemplate, seg_, model},
       "unknown option -x", 2},
      {"unknown long option", run_train, {"lumeth-train", "--bogus", kTemplate, seg_, model},
       "unknown option --bogus", 2},
      {"option without its value", run_eval, {"lumeth-eval", seg_, "--plot"},
       "option --plot needs a value", 2},
      {"too few file names", run_train, {"lumeth-train", kTemplate, seg_}, "expected 3 file names", 2},
      {"missing template", run_train,
       {"lumeth-train", path("none.template"), seg_, model}, "cannot open"},
      {"plain file with fewer lines", run_train,
       {"lumeth-train", "--plain", short_plain, kTemplate, seg_, model}, "has fewer lines than"},
      {"plain file with more lines", run_train,
       {"lumeth-train", "--data-only", "--plain", plain_, path("short.seg"), path("d")},
       "has more lines than"},
      {"no model for lumeth-eval", run_eval, {"lumeth-eval", seg_}, "no model file"},
      {"lumeth-eval on a broken model", run_eval,
       {"lumeth-eval", "-m", not_a_model, seg_}, not_a_model},
      {"convert without -o", run_model,
       {"lumeth-model", "convert", "-i", "sjis", not_a_model, model}, "convert needs", 2},
      {"convert a broken model", run_model,
       {"lumeth-model", "convert", "-i", "sjis", "-o", "euc", not_a_model, model},
       not_a_model},
      {"UTF-8 text without -i", run_train, {"lumeth-train", kTemplate, utf8_seg, model},
       "lines could not be aligned; the text reads as UTF-8, not as Shift-JIS: try -i utf8"},
      {"text in another encoding", run_train,
       {"lumeth-train", "-i", "utf8", kTemplate, seg_, model},
       "46 of 50 lines could not be aligned; the text reads as Shift-JIS, not as "
       "UTF-8: try -i sjis"},
      {"data in another encoding", run_train,
       {"lumeth-train", "-i", "euc", "--data-only", seg_, model},
       "lines could not be aligned; the text reads as Shift-JIS, not as EUC-JP: try -i sjis"},
      {"lumeth-eval on text in another encoding", run_eval,
       {"lumeth-eval", "-m", sjis_model, "-i", "utf8", seg_},
       "lines could not be aligned; the text reads as Shift-JIS, not as UTF-8: try -i sjis"},
      {"unknown command", run_model, {"lumeth-model", "shrink"}, "unknown command 'shrink'", 2},
      {"a scale of 0", run_model,
       {"lumeth-model", "convert", "-i", "sjis", "-o", "sjis", "-s", "0", not_a_model, model},
       "--scale must be above 0", 2},
      {"a scale that is no number", run_model,
       {"lumeth-model", "convert", "-i", "sjis", "-o", "sjis", "--scale=nan", not_a_model, model},
       "option --scale needs a number, not 'nan'", 2},
      {"a scale too large", run_model,
       {"lumeth-model", "convert", "-i", "sjis", "-o", "sjis", "-s", "1e7", not_a_model, model},
       "at most 1000000", 2},
  };
  // Ten segmented lines against the 50 of the plain file, the reverse of the case with
  // `short_plain`.
  testing_support::write_lines(path("short.seg"), head_lines(seg_, 10));
  for (const Case& c : kCases) {
    // Adds the case's name to any failure below, since all cases fail at the same lines of code.
    SCOPED_TRACE(c.name);
    std::string out, err;
    EXPECT_EQ(run_command(c.run, c.args, &out, &err), c.status);
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    // Checked after every case: a file left by one case would also fail the later ones, so look at
    // the first failure.
    EXPECT_FALSE(exists(model));
  }
}

TEST_F(CommandsTest, HelpGoesToStandardOutput) {
  // The program is called "prog" here while the usage must say "lumeth-", so that name cannot come
  // from argv[0].
  for (auto run : {run_train, run_eval, run_model}) {
    std::string out, err;
    EXPECT_EQ(run_command(run, {"prog", "--help"}, &out, &err), 0);
    EXPECT_NE(out.find("Usage: lumeth-"), std::string::npos);
    EXPECT_EQ(err, "");
  }
}

}  // namespace
}  // namespace lumeth
