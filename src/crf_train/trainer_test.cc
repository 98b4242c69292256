#include "crf_train/trainer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <regex>
#include <sstream>

#include "crf/crfpp.h"
#include "crf/model_reader.h"
#include "crf_train/test_util.h"

namespace lumeth {
namespace {

using testing::fixture;
using testing::read_bytes;

// Tags `text` with the model file `path` through the real tagger.
std::string tag(const std::string& path, const std::string& text, std::string verbose = "-v0") {
  std::string model_option = "-m";
  std::string program = "test";
  std::vector<char*> argv = {&program[0], &model_option[0], const_cast<char*>(path.c_str()),
                             &verbose[0]};
  std::unique_ptr<CRFPP::Tagger> tagger(CRFPP::createTagger(4, argv.data()));
  if (!tagger) return std::string("no tagger: ") + CRFPP::getTaggerError();
  const char* out = tagger->parse(text.c_str(), text.size());
  return out ? out : std::string("no result: ") + tagger->what();
}

// Rows of -v0 output whose label (last column) equals the answer column
// before it.
int correct_rows(const std::string& tagged) {
  int correct = 0;
  std::istringstream lines(tagged);
  std::string line;
  while (std::getline(lines, line)) {
    size_t last = line.rfind('\t');
    if (last == std::string::npos || last == 0) continue;
    size_t before = line.rfind('\t', last - 1);
    std::string answer = line.substr(before + 1, last - before - 1);
    correct += answer == line.substr(last + 1);
  }
  return correct;
}

TrainingData build(const std::string& template_text, const std::string& rows) {
  FeatureTemplates templates;
  std::string error;
  EXPECT_TRUE(templates.parse(template_text, &error)) << error;
  TrainingDataBuilder builder(templates, template_text, "t", "r");
  EXPECT_TRUE(builder.add_text(rows, &error)) << error;
  TrainingData data;
  EXPECT_TRUE(builder.finish(1, &data, &error)) << error;
  return data;
}

// A TextSource that hands out `text` in pieces of `size` bytes and counts
// its calls.
TextSource pieces(const std::string& text, size_t size, int* calls) {
  size_t at = 0;
  return [text, size, calls, at](std::string* piece, std::string*) mutable {
    ++*calls;
    if (at >= text.size()) return false;
    piece->assign(text, at, size);
    at += size;
    return true;
  };
}

TEST(Trainer, FixtureModelTagsAsWellAsTheReferenceAndBothLayoutsAgree) {
  testing::ScratchDir dir;
  const std::string model = dir.file("model");
  std::ostringstream log;
  TrainOptions options;
  options.threads = 1;
  options.log = &log;
  int calls = 0;
  std::string error;
  ASSERT_TRUE(train(options, read_bytes(fixture("template")),
                    pieces(read_bytes(fixture("train.data")), 1000, &calls), model,
                    model + ".txt", &error))
      << error;

  const std::string test = read_bytes(fixture("test.data"));
  const std::string binary_output = tag(model, test);
  EXPECT_EQ(binary_output, tag(model + ".txt", test));
  // Probabilities too, although the binary model holds float32 weights.
  EXPECT_EQ(tag(model, test, "-v2"), tag(model + ".txt", test, "-v2"));
  // The reference model gets 806 of the 981 rows right.
  const int correct = correct_rows(binary_output);
  EXPECT_NEAR(correct / 981.0, 806 / 981.0, 0.005) << correct << " rows right";

  // One progress line per evaluation, numbered from 0.
  std::regex iteration(R"(iter=(\d+) terr=\d\.\d{5} serr=\d\.\d{5} act=11090 obj=\d+\.\d{5} diff=\d\.\d{5})");
  std::istringstream lines(log.str());
  std::string line;
  int expected = 0;
  while (std::getline(lines, line)) {
    std::smatch match;
    if (!std::regex_match(line, match, iteration)) continue;
    EXPECT_EQ(std::stoi(match[1]), expected++);
  }
  EXPECT_GT(expected, 10);
  EXPECT_NE(log.str().find("Number of features:  11090\n"), std::string::npos);
}

TEST(Trainer, SameThreadCountSameModel) {
  testing::ScratchDir dir;
  TrainOptions options;
  options.threads = 2;
  options.min_freq = 3;
  std::string error;
  for (const char* name : {"a", "b"}) {
    ASSERT_TRUE(train(options, read_bytes(fixture("template")),
                      text_source(read_bytes(fixture("train.data"))), dir.file(name), "", &error))
        << error;
  }
  EXPECT_TRUE(read_bytes(dir.file("a")) == read_bytes(dir.file("b")));
}

// Two one-row sentences, a as B and b as I, and one unigram template: the
// optimum of each algorithm is known in closed form or nearly.
const char kTinyTemplate[] = "U00:%x[0,0]\n";
const char kTinyRows[] = "a B\n\nb I\n";

std::vector<double> tiny_weights(Algorithm algorithm, double cost,
                                 const std::string& template_text = kTinyTemplate) {
  TrainingData data = build(template_text, kTinyRows);
  TrainOptions options;
  options.algorithm = algorithm;
  options.cost = cost;
  options.eta = 1e-12;
  options.threads = 1;
  std::vector<double> weights;
  std::string error;
  bool ok = algorithm == Algorithm::kMira ? train_mira_weights(data, options, &weights, &error)
                                          : train_crf_weights(data, options, &weights, &error);
  EXPECT_TRUE(ok) << error;
  // In the model's order.
  std::vector<double> by_base(weights.size());
  const size_t y = data.num_labels();
  for (const TrainingFeature& f : data.features) {
    const size_t width = f.text[0] == 'U' ? y : y * y;
    for (size_t k = 0; k < width; ++k) by_base[f.base_id + k] = weights[f.weight_id + k];
  }
  return by_base;
}

TEST(Trainer, CrfL2ReachesTheKnownOptimum) {
  // By symmetry w(a,B) = -w(a,I) = t, where t = C / (1 + e^(2t)).
  for (double c : {0.5, 1.0, 4.0}) {
    SCOPED_TRACE(c);
    double low = 0, high = c;
    for (int i = 0; i < 200; ++i) {
      double t = (low + high) / 2;
      (t < c / (1 + std::exp(2 * t)) ? low : high) = t;
    }
    std::vector<double> w = tiny_weights(Algorithm::kCrfL2, c);
    ASSERT_EQ(w.size(), 4u);
    EXPECT_NEAR(w[0], low, 1e-5);
    EXPECT_NEAR(w[1], -low, 1e-5);
    EXPECT_NEAR(w[2], -low, 1e-5);
    EXPECT_NEAR(w[3], low, 1e-5);
  }
}

TEST(Trainer, CrfL1ReachesTheKnownOptimum) {
  // Only the difference d of a feature's two weights matters to the loss,
  // and with opposite signs |w| sums to d: the optimum has d = log(C - 1)
  // for C > 2, and every weight exactly zero for C <= 2.
  std::vector<double> w = tiny_weights(Algorithm::kCrfL1, 5.0);
  ASSERT_EQ(w.size(), 4u);
  EXPECT_NEAR(w[0] - w[1], std::log(4.0), 1e-3);
  EXPECT_NEAR(w[3] - w[2], std::log(4.0), 1e-3);
  EXPECT_GE(w[0], 0);
  EXPECT_LE(w[1], 0);
  EXPECT_EQ(tiny_weights(Algorithm::kCrfL1, 1.5), std::vector<double>(4, 0.0));
}

TEST(Trainer, MiraTakesTheExpectedSteps) {
  // All weights start at 0, so "a" is tagged B (ties go to the first label)
  // and only "b" is wrong: one step of 1 / |df|^2 = 0.5 fixes it, unless C
  // caps the step.
  EXPECT_EQ(tiny_weights(Algorithm::kMira, 1.0), (std::vector<double>{0, 0, -0.5, 0.5}));
  EXPECT_EQ(tiny_weights(Algorithm::kMira, 0.2), (std::vector<double>{0, 0, -0.2, 0.2}));

  // With a shared bias feature c, fixing "b" (step 1/4) makes "a" wrong by
  // a score gap of 0.5. The step must grow with that gap:
  // (1 wrong label + 0.5) / |df|^2 = 0.375, which leaves "a" ahead by
  // exactly one; a step that shrank with the gap would be 0.125.
  // Weights: U00:a B, I; U01:c B, I; U00:b B, I.
  EXPECT_EQ(tiny_weights(Algorithm::kMira, 1.0, "U00:%x[0,0]\nU01:c\n"),
            (std::vector<double>{0.375, -0.375, 0.125, -0.125, -0.25, 0.25}));
}

TEST(Trainer, ConvergenceAtTheStartStillWritesAModel) {
  // With one label the loss is zero and so is the gradient at the start.
  testing::ScratchDir dir;
  for (Algorithm algorithm : {Algorithm::kCrfL2, Algorithm::kCrfL1, Algorithm::kMira}) {
    SCOPED_TRACE(algorithm_name(algorithm));
    TrainOptions options;
    options.algorithm = algorithm;
    std::string error;
    const std::string path = dir.file(algorithm_name(algorithm));
    ASSERT_TRUE(train(options, "U00:%x[0,0]\nB\n", text_source("a B\nb B\n\nc B\n"), path, "",
                      &error))
        << error;
    EXPECT_EQ(tag(path, "a\nz\n"), "a\tB\nz\tB\n\n");
  }
}

TEST(Trainer, EveryAlgorithmFitsASeparableSet) {
  // Word starts (B) after a space-like "_" and inside words (I), with a
  // bigram template: all three learners must tag their training set right.
  const std::string kTemplate = "U00:%x[0,0]\nU01:%x[-1,0]\nB\n";
  const std::string kRows = "_ B\nx I\ny I\n_ B\nz I\n\nx B\ny I\n_ B\n\n_ B\nz I\n";
  testing::ScratchDir dir;
  for (Algorithm algorithm : {Algorithm::kCrfL2, Algorithm::kCrfL1, Algorithm::kMira}) {
    SCOPED_TRACE(algorithm_name(algorithm));
    TrainOptions options;
    options.algorithm = algorithm;
    options.cost = 10;
    options.threads = 1;
    std::string error;
    const std::string path = dir.file(algorithm_name(algorithm));
    ASSERT_TRUE(train(options, kTemplate, text_source(kRows), path, "", &error)) << error;
    std::string input = kRows;
    EXPECT_EQ(correct_rows(tag(path, input)), 10);
  }
}

TEST(Trainer, PruningZeroFeaturesKeepsEveryScore) {
  // CRF-L1 zeroes most features of the fixture; the pruned model must give
  // the same labels and probabilities, through both layouts, with only
  // the features that have a nonzero weight.
  testing::ScratchDir dir;
  const std::string test = read_bytes(fixture("test.data"));
  TrainOptions options;
  options.algorithm = Algorithm::kCrfL1;
  options.threads = 1;
  std::string error;
  Model full, pruned;
  for (bool prune : {false, true}) {
    options.prune_zero = prune;
    const std::string path = dir.file(prune ? "pruned" : "full");
    ASSERT_TRUE(train(options, read_bytes(fixture("template")),
                      text_source(read_bytes(fixture("train.data"))), path, path + ".txt", &error))
        << error;
    ASSERT_TRUE(read_model_file(path, prune ? &pruned : &full, &error)) << error;
  }
  const std::string full_path = dir.file("full");
  const std::string pruned_path = dir.file("pruned");
  for (const char* verbose : {"-v0", "-v2"}) {
    const std::string expected = tag(full_path, test, verbose);
    EXPECT_EQ(tag(pruned_path, test, verbose), expected);
    EXPECT_EQ(tag(pruned_path + ".txt", test, verbose), tag(full_path + ".txt", test, verbose));
  }
  EXPECT_EQ(full.features.size(), 5544u);
  EXPECT_LT(pruned.features.size(), full.features.size() / 2);
  EXPECT_LT(read_bytes(pruned_path).size(), read_bytes(full_path).size());
  size_t nonzero_features = 0;
  for (const ModelFeature& f : full.features) {
    const size_t span = feature_span(f.key, full.labels.size());
    bool nonzero = false;
    for (size_t k = 0; k < span; ++k) nonzero = nonzero || full.weights[f.base_id + k] != 0;
    nonzero_features += nonzero;
  }
  EXPECT_EQ(pruned.features.size(), nonzero_features);

  // L2 leaves no weight at zero: nothing to prune, and the same file.
  options.algorithm = Algorithm::kCrfL2;
  for (bool prune : {false, true}) {
    options.prune_zero = prune;
    ASSERT_TRUE(train(options, read_bytes(fixture("template")),
                      text_source(read_bytes(fixture("train.data"))),
                      dir.file(prune ? "l2_pruned" : "l2"), "", &error))
        << error;
  }
  EXPECT_TRUE(read_bytes(dir.file("l2")) == read_bytes(dir.file("l2_pruned")));
}

TEST(Trainer, PruningEveryFeatureLeavesAModelThatTags) {
  // So strong an L1 penalty zeroes every weight: the model keeps its labels
  // and templates and no feature, and still tags.
  testing::ScratchDir dir;
  const std::string path = dir.file("model");
  TrainOptions options;
  options.algorithm = Algorithm::kCrfL1;
  options.cost = 1e-6;
  options.threads = 1;
  options.prune_zero = true;
  std::string error;
  ASSERT_TRUE(train(options, "U00:%x[0,0]\nB\n", text_source("a B\nb I\n\nb B\n"), path,
                    path + ".txt", &error))
      << error;
  Model model;
  ASSERT_TRUE(read_model_file(path, &model, &error)) << error;
  EXPECT_TRUE(model.features.empty());
  EXPECT_EQ(model.max_id(), 0u);
  EXPECT_EQ(model.labels, (std::vector<std::string>{"B", "I"}));
  const std::string tagged = tag(path, "a\nb\n");
  EXPECT_EQ(tagged.substr(0, 2), "a\t") << tagged;
  EXPECT_EQ(tagged, tag(path + ".txt", "a\nb\n"));
}

TEST(Trainer, OptionsAreChecked) {
  struct Case {
    const char* name;
    void (*set)(TrainOptions*);
    const char* message;
  };
  const Case kCases[] = {
      {"C zero", [](TrainOptions* o) { o->cost = 0; }, "C must be"},
      {"C negative", [](TrainOptions* o) { o->cost = -1; }, "C must be"},
      {"C not a number", [](TrainOptions* o) { o->cost = std::nan(""); }, "C must be"},
      {"eta zero", [](TrainOptions* o) { o->eta = 0; }, "eta must be"},
      {"freq negative", [](TrainOptions* o) { o->min_freq = -1; }, "freq must be"},
      {"maxiter zero", [](TrainOptions* o) { o->max_iterations = 0; }, "maxiter must be"},
      {"threads negative", [](TrainOptions* o) { o->threads = -2; }, "thread must be"},
      {"shrinking zero", [](TrainOptions* o) { o->shrinking_size = 0; }, "shrinking-size must be"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TrainOptions options;
    c.set(&options);
    std::string error;
    EXPECT_FALSE(check_train_options(options, &error));
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
}

TEST(Trainer, UnwritableModelFailsBeforeReadingAnyRow) {
  testing::ScratchDir dir;
  int calls = 0;
  std::string error;
  EXPECT_FALSE(train(TrainOptions(), kTinyTemplate, pieces(kTinyRows, 4, &calls),
                     dir.file("missing/model"), "", &error));
  EXPECT_NE(error.find("missing/model"), std::string::npos) << error;
  EXPECT_EQ(calls, 0);
}

TEST(Trainer, FailuresLeaveNoModel) {
  struct Case {
    const char* name;
    std::string template_text;
    std::string rows;
    std::string message;
  };
  const Case kCases[] = {
      {"no templates", "# nothing\n", kTinyRows, "tmpl: no feature template"},
      {"bad macro", "U00:%x[0]\n", kTinyRows, "tmpl: "},
      {"inconsistent columns", kTinyTemplate, "a B\nb x I\n", "rows:2: row has 3 columns"},
      {"empty rows", kTinyTemplate, "", "rows: no training rows"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::ScratchDir dir;
    TrainOptions options;
    options.template_name = "tmpl";
    options.rows_name = "rows";
    std::string error;
    EXPECT_FALSE(train(options, c.template_text, text_source(c.rows), dir.file("model"),
                       dir.file("model.txt"), &error));
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  }
}

TEST(Trainer, ReadErrorsOfTheSourceAreReported) {
  testing::ScratchDir dir;
  std::string error;
  TextSource failing = [](std::string*, std::string* message) {
    *message = "disk on fire";
    return false;
  };
  EXPECT_FALSE(train(TrainOptions(), kTinyTemplate, failing, dir.file("model"), "", &error));
  EXPECT_EQ(error, "disk on fire");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
}  // namespace lumeth
