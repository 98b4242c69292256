/*
 * Runs the command inside the test process through run_learn, with string streams for its output,
 * and checks the exit status, the text and the model files. The helper learn builds argv from a
 * list of strings and collects the results. Tests write to a ScratchDir of their own and take
 * shared inputs from fixture. Models are compared byte for byte, or by their sorted feature keys
 * where only the choice of features matters.
 */
#include "crf_train/learn_command.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <sstream>

#include "crf/model_reader.h"

#include "crf_train/test_util.h"

namespace lumeth {
namespace {

using testing::file_exists;
using testing::fixture;
using testing::read_bytes;
using testing::write_bytes;

// Keeps the two streams apart, so a test can tell progress from error messages.
struct LearnRun {
  int status;
  std::string out;
  std::string err;
};

// Takes the arguments by value because argv needs writable strings that live through the call.
LearnRun learn(std::vector<std::string> args) {
  // Has to come before the pointers are taken: inserting moves the strings and would leave argv
  // dangling.
  args.insert(args.begin(), "lumeth-learn");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  // argv[argc] is null by convention; argc comes from args.size() and does not count it.
  argv.push_back(nullptr);
  std::ostringstream out, err;
  int status = run_learn(static_cast<int>(args.size()), argv.data(), out, err);
  return LearnRun{status, out.str(), err.str()};
}

TEST(LearnCommand, TrainsTheFixtureWithTextModel) {
  testing::ScratchDir dir;
  const std::string model = dir.file("model");
  // "-p 1" fixes the thread count that the log prints; the default depends on the machine's CPUs.
  LearnRun run = learn({"-p", "1", "-t", fixture("template"), fixture("train.data"), model});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(run.out.rfind("lumeth-learn ", 0), 0u) << run.out;
  // Apart from the thread count, the settings listed here are the defaults, since no option
  // changes them.
  EXPECT_NE(run.out.find("Number of sentences: 36\nNumber of features:  11090\n"
                         "Number of thread(s): 1\nFreq:                1\n"
                         "eta:                 0.00010\nC:                   1.00000\n"
                         "shrinking size:      20\niter=0 "),
            std::string::npos)
      << run.out;
  EXPECT_TRUE(file_exists(model));
  EXPECT_TRUE(file_exists(model + ".txt"));
  // Short and long spellings, and any case of the algorithm name, agree.
  LearnRun short_form = learn({"-p1", "-f", "3", "-c", "4.0", "-a", "crf-l2", fixture("template"),
                          fixture("train.data"), dir.file("short")});
  // Between them the two runs cover a value joined to its letter, after "=", and as the next word.
  LearnRun long_form = learn({"--thread=1", "--freq=3", "--cost", "4.0", "--algorithm=CRF",
                         fixture("template"), fixture("train.data"), dir.file("long")});
  ASSERT_EQ(short_form.status, 0) << short_form.err;
  ASSERT_EQ(long_form.status, 0) << long_form.err;
  EXPECT_TRUE(read_bytes(dir.file("short")) == read_bytes(dir.file("long")));
  EXPECT_NE(long_form.out.find("Freq:                3\n"), std::string::npos);
}

TEST(LearnCommand, ConvertsATextModelToTheReferenceBinary) {
  testing::ScratchDir dir;
  LearnRun run = learn({"-C", fixture("model.txt"), dir.file("model")});
  ASSERT_EQ(run.status, 0) << run.err;
  // A conversion prints nothing on success; run_learn writes its heading only when it trains.
  EXPECT_EQ(run.out, "");
  // Compares whole files, so any change in the layout of the binary model shows up here.
  EXPECT_TRUE(read_bytes(dir.file("model")) == read_bytes(fixture("model")));
}

// A token of 100 KB makes feature strings of that length: training, the
// binary model's trie and converting the text model back must all hold.
TEST(LearnCommand, PruneZeroWhenTrainingAndConverting) {
  testing::ScratchDir dir;
  const std::string full = dir.file("full");
  const std::string pruned = dir.file("pruned");
  LearnRun run = learn({"-p", "1", "-a", "CRF-L1", "-t", fixture("template"),
                        fixture("train.data"), full});
  ASSERT_EQ(run.status, 0) << run.err;
  // Without --prune-zero the log must not mention pruning. This run also leaves the unpruned model
  // and its text form for the steps below.
  EXPECT_EQ(run.out.find("Features kept"), std::string::npos);
  run = learn({"-p", "1", "-a", "CRF-L1", "-t", "--prune-zero", fixture("template"),
               fixture("train.data"), pruned});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("Features kept (not all zero): "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(" of 5544, "), std::string::npos) << run.out;
  // Strictly smaller, which shows that pruning did remove something.
  EXPECT_LT(read_bytes(pruned).size(), read_bytes(full).size());

  // -C --prune-zero over the full text model gives what -C makes of the
  // pruned one.
  ASSERT_EQ(learn({"-C", "--prune-zero", full + ".txt", dir.file("a")}).status, 0);
  ASSERT_EQ(learn({"-C", pruned + ".txt", dir.file("b")}).status, 0);
  // Pruning during training and pruning during conversion must come to the same model.
  EXPECT_TRUE(read_bytes(dir.file("a")) == read_bytes(dir.file("b")));
  // --prune-zero is a flag, so "=1" makes the command line wrong. The run stops while parsing
  // options, before it opens a file.
  EXPECT_EQ(learn({"--prune-zero=1", fixture("template"), fixture("train.data"), full}).status, 2);
}

// Sorted so that the order in the model file does not matter, and because set_intersection below
// needs sorted input. EXPECT_TRUE is used since gtest's ASSERT macros work only in functions that
// return void.
std::vector<std::string> feature_keys(const std::string& path) {
  Model model;
  std::string error;
  EXPECT_TRUE(read_model_file(path, &model, &error)) << error;
  std::vector<std::string> keys;
  for (const ModelFeature& f : model.features) keys.push_back(f.key);
  std::sort(keys.begin(), keys.end());
  return keys;
}

// CRF-L2 on the features a CRF-L1 run kept: the model holds exactly those,
// and with a cut-off only those that also pass it.
TEST(LearnCommand, FeaturesFromAModel) {
  testing::ScratchDir dir;
  const std::string l1 = dir.file("l1");
  LearnRun run = learn({"-p", "1", "-a", "CRF-L1", "--prune-zero", fixture("template"),
                        fixture("train.data"), l1});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<std::string> chosen = feature_keys(l1);
  // Guards the comparisons below against passing on an almost empty selection.
  ASSERT_GT(chosen.size(), 10u);

  const std::string l2 = dir.file("l2");
  run = learn({"-p", "2", "--features-from=" + l1, fixture("template"), fixture("train.data"), l2});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string count = std::to_string(chosen.size());
  // Both numbers are the size of the chosen set: training on the same data must meet each chosen
  // feature again.
  EXPECT_NE(run.out.find("Features kept from " + l1 + ": " + count + " of " + count + "\n"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(feature_keys(l2), chosen);

  run = learn({"-p", "1", "-f", "3", "--features-from", l1, fixture("template"),
               fixture("train.data"), dir.file("l2f3")});
  ASSERT_EQ(run.status, 0) << run.err;
  // The keys of model_f3 serve as the set that passes "-f 3", so the expected result is what it
  // shares with the chosen features.
  const std::vector<std::string> frequent = feature_keys(fixture("model_f3"));
  std::vector<std::string> both;
  std::set_intersection(chosen.begin(), chosen.end(), frequent.begin(), frequent.end(),
                        std::back_inserter(both));
  ASSERT_FALSE(both.empty());
  // If the cut-off dropped none of the chosen features, the last check would pass even with -f
  // ignored.
  EXPECT_LT(both.size(), chosen.size());
  EXPECT_EQ(feature_keys(dir.file("l2f3")), both);
}

TEST(LearnCommand, TrainsAndConvertsWithA100KilobyteToken) {
  testing::ScratchDir dir;
  const std::string token(100 * 1024, 'x');
  std::string data;
  for (const char* next : {"b", "c"}) {
    // Gives two sentences, "a", the long token, then "b" or "c", each closed by an empty line. The
    // long token sits in the middle so that features can join it with a neighbour on either side.
    data += "a\tk\tB\n" + token + "\tk\tI\n" + next + "\tk\tB\n\n";
  }
  write_bytes(dir.file("train.data"), data);
  const std::string model = dir.file("model");
  // Three iterations are enough, as the test is about the length of the strings and not the
  // quality of the weights.
  LearnRun run = learn({"-p", "1", "-m", "3", "-t", fixture("template"), dir.file("train.data"), model});
  ASSERT_EQ(run.status, 0) << run.err;
  // The slashes on both sides show that the token reached the text model uncut, inside a feature
  // that joins several tokens.
  EXPECT_NE(read_bytes(model + ".txt").find("/" + token + "/"), std::string::npos);
  LearnRun convert = learn({"-C", model + ".txt", dir.file("converted")});
  ASSERT_EQ(convert.status, 0) << convert.err;
  // The round trip must hold: converting the text model gives the same bytes that training wrote
  // directly.
  EXPECT_TRUE(read_bytes(dir.file("converted")) == read_bytes(model));
}

TEST(LearnCommand, HelpAndVersionSucceed) {
  for (const char* option : {"-h", "--help"}) {
    LearnRun run = learn({option});
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.out.find("Usage: lumeth-learn [options] TEMPLATE TRAIN MODEL"), std::string::npos);
    EXPECT_NE(run.out.find("--shrinking-size=INT"), std::string::npos);
    // The line starts with six spaces, so no short form is offered, and the space after the name
    // shows that the flag takes no value. The next check expects "=MODEL" instead.
    EXPECT_NE(run.out.find("\n      --prune-zero "), std::string::npos);
    EXPECT_NE(run.out.find("\n      --features-from=MODEL "), std::string::npos);
  }
  LearnRun run = learn({"--version"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out.rfind("lumeth-learn ", 0), 0u);
}

TEST(LearnCommand, BadInvocationsFailWithAClearMessageAndNoModel) {
  testing::ScratchDir dir;
  const std::string model = dir.file("model");
  const std::string tmpl = fixture("template");
  const std::string train = fixture("train.data");
  write_bytes(dir.file("uneven.data"), "a k B\nb k I\n\nc I\n");
  write_bytes(dir.file("empty.data"), "");
  write_bytes(dir.file("wide.template"), "# comment\nU00:%x[0,0]\nU01:%x[0,2]\n");
  write_bytes(dir.file("other.template"), "U00:%x[0,0]\nB\n");
  write_bytes(dir.file("relabelled.data"), "a k X\nb k Y\n");
  write_bytes(dir.file("garbage.model"), "not a model\n");
  const std::string from = "--features-from=" + fixture("model");
  // `message` needs to be only a part of the error output. Rows without a status expect 255, a
  // failure past the command line check.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string message;
    int status = 255;  // 2 for a wrong command line
  };
  // The "missing value" rows put the option last, because anywhere else the next word would be
  // taken as its value.
  const Case kCases[] = {
      {"no file names", {}, "expected three file names", 2},
      {"two file names", {tmpl, train}, "expected three file names", 2},
      {"convert with three names", {"-C", tmpl, train, model}, "-C needs two file names", 2},
      {"unknown option", {"-x", tmpl, train, model}, "unrecognized option -x", 2},
      {"unknown long option", {"--bogus", tmpl, train, model}, "unrecognized option --bogus", 2},
      {"missing value", {tmpl, train, model, "-c"}, "option -c requires a value", 2},
      {"missing long value", {tmpl, train, model, "--cost"}, "option --cost requires a value", 2},
      {"value not a number", {"-c", "abc", tmpl, train, model}, "invalid value for -c: abc", 2},
      {"value with junk", {"-f", "3x", tmpl, train, model}, "invalid value for -f: 3x", 2},
      {"C zero", {"-c", "0", tmpl, train, model}, "C must be a positive number", 2},
      {"eta zero", {"-e", "0", tmpl, train, model}, "eta must be a positive number", 2},
      {"negative freq", {"-f", "-1", tmpl, train, model}, "freq must be >= 0", 2},
      {"unknown algorithm", {"-a", "SVM", tmpl, train, model}, "unknown algorithm: SVM", 2},
      {"missing template", {dir.file("none"), train, model}, "cannot open " + dir.file("none")},
      {"missing training file", {tmpl, dir.file("none"), model}, "cannot open " + dir.file("none")},
      {"training file is a directory", {tmpl, dir.path(), model}, "it is a directory"},
      {"inconsistent columns", {tmpl, dir.file("uneven.data"), model},
       dir.file("uneven.data") + ":4: row has 2 columns, but the first row (line 1) has 3"},
      {"template column out of range", {dir.file("wide.template"), train, model},
       dir.file("wide.template") + ":3: template \"U01:%x[0,2]\" names column 2"},
      {"empty training file", {tmpl, dir.file("empty.data"), model},
       dir.file("empty.data") + ": no training rows"},
      {"unwritable model", {tmpl, train, dir.file("no/such/dir/model")},
       "cannot write " + dir.file("no/such/dir/model")},
      {"unreadable text model", {"-C", dir.file("none"), model}, dir.file("none")},
      {"missing feature model", {"--features-from=" + dir.file("none"), tmpl, train, model},
       dir.file("none")},
      {"feature model not a model",
       {"--features-from=" + dir.file("garbage.model"), tmpl, train, model},
       dir.file("garbage.model")},
      {"feature model of other templates", {from, dir.file("other.template"), train, model},
       fixture("model") + ": the model's feature templates differ from " +
           dir.file("other.template") + "'s"},
      {"feature model of other labels", {from, tmpl, dir.file("relabelled.data"), model},
       fixture("model") + ": the model's labels differ from those of " +
           dir.file("relabelled.data")},
      {"feature model when converting", {"-C", from, fixture("model.txt"), model},
       "--features-from applies to training, not to -C", 2},
  };
  for (const Case& c : kCases) {
    // Names the row in each failure; the checks are EXPECTs, so one bad row does not hide the
    // others.
    SCOPED_TRACE(c.name);
    LearnRun run = learn(c.args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    // Holds also where the help is printed before the message, since the help starts with the
    // program name too.
    EXPECT_EQ(run.err.rfind("lumeth-learn", 0), 0u) << run.err;
    // Nearly all rows that name an output share this path, so a file left behind by one row also
    // fails the rows after it.
    EXPECT_FALSE(file_exists(model));
  }
}

}  // namespace
}  // namespace lumeth
