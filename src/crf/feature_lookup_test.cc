// The split lookups (dense tables, shared tuple shapes, weights kept in the
// tables) against looking up whole feature strings: on templates built to
// confuse the splitting, both must tag every sentence byte for byte alike.
#include "crf/feature_lookup.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "crf/sentence_tagger.h"

namespace lumeth {
namespace {

// Tokens that contain the templates' separators, look like the edge
// strings, or are empty-looking pieces of others, so that feature strings
// split several ways.
const std::vector<std::string> kTokens = {
    "a", "b", "a/b", "/", "//", "b/", "_B-1", "_B+1", "x:y", ":", "ab", "ba"};

std::string random_rows(std::mt19937* random, size_t length, size_t columns) {
  std::uniform_int_distribution<size_t> pick(0, kTokens.size() - 1);
  std::string text;
  for (size_t i = 0; i < length; ++i) {
    for (size_t c = 0; c < columns; ++c) {
      if (c > 0) text += '\t';
      text += kTokens[pick(*random)];
    }
    text += '\n';
  }
  return text;
}

// A model whose features are every string the templates give on some random
// sentences, with random weights.
Model make_model(const std::vector<std::string>& templates, size_t labels,
                 std::mt19937* random) {
  Model model;
  model.xsize = 3;
  for (size_t y = 0; y < labels; ++y) {
    model.labels.push_back(std::string(1, static_cast<char>('A' + y)));
  }
  model.templates = templates;
  std::string text;
  for (const std::string& line : templates) text += line + "\n";
  FeatureTemplates parsed;
  std::string error;
  EXPECT_TRUE(parsed.parse(text, &error)) << error;
  std::set<std::string> keys;
  for (int sentence = 0; sentence < 30; ++sentence) {
    SentenceRows rows;
    const std::string lines = random_rows(random, 1 + sentence % 7, 3);
    size_t pos = 0;
    while (pos < lines.size()) pos = rows.add_next_line(lines, pos) + 1;
    for (TemplateKind kind : {TemplateKind::kUnigram, TemplateKind::kBigram}) {
      for (size_t i = 0; i < rows.size(); ++i) {
        ExpandedFeatures features;
        EXPECT_TRUE(parsed.expand_all(kind, rows, i, &features));
        for (size_t f = 0; f < features.size(); ++f) {
          keys.emplace(features[f]);
        }
      }
    }
  }
  std::uniform_real_distribution<double> weight(-2.0, 2.0);
  for (const std::string& key : keys) {
    model.features.push_back(
        {key, static_cast<uint32_t>(model.weights.size())});
    for (size_t k = 0; k < feature_span(key, labels); ++k) {
      model.weights.push_back(weight(*random));
    }
  }
  return model;
}

TEST(FeatureLookupTest, SplitLookupsTagLikeWholeStrings) {
  struct Case {
    const char* name;
    std::vector<std::string> templates;
    size_t labels;
    bool some_whole_strings;  // a template cannot be split
  };
  const Case kCases[] = {
      {"separators that tokens hold, one and two labels",
       {"U00:%x[-1,0]/%x[0,0]", "U01:%x[0,0]/%x[1,0]", "U02:%x[0,0]",
        "U03:%x[-2,1]/%x[-1,1]/%x[0,1]", "U99:bias", "B", "B01:%x[0,2]"},
       2, false},
      {"the same with three labels (ids, not weights, in the tables)",
       {"U00:%x[-1,0]/%x[0,0]", "U01:%x[0,0]/%x[1,0]", "U02:%x[0,0]",
        "U03:%x[-2,1]/%x[-1,1]/%x[0,1]", "U99:bias", "B", "B01:%x[0,2]"},
       3, false},
      {"no separator between two macros",
       {"U00:%x[0,0]%x[1,0]", "U02:%x[0,2]"},
       2, false},
      {"more than five macros, too many ways to split, a closing literal, "
       "prefixes that overlap",
       {"U0:%x[-2,0]/%x[-1,0]/%x[0,0]/%x[1,0]/%x[2,0]/%x[0,1]",
        "U01:%x[-1,1]%x[0,1]%x[1,1]", "U00:%x[0,0]", "U0:%x[0,0]:end",
        "U:%x[0,1]//%x[0,2]"},
       2, true},
      {"one shape shared by more templates than a slot holds",
       {"U0:%x[-3,0]/%x[-2,1]", "U1:%x[-2,0]/%x[-1,1]",
        "U2:%x[-1,0]/%x[0,1]", "U3:%x[0,0]/%x[1,1]", "U4:%x[1,0]/%x[2,1]",
        "U5:%x[2,0]/%x[3,1]", "U6:%x[3,0]/%x[4,1]", "B0:%x[-1,0]/%x[0,0]",
        "B1:%x[0,0]/%x[1,0]"},
       2, false},
      {"bigram templates only",
       {"B", "B0:%x[0,0]", "B1:%x[0,0]/%x[0,1]"},
       3,
       false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::mt19937 random(4242);
    const Model model = make_model(c.templates, c.labels, &random);
    std::string error;
    auto split = TaggingModel::build(model, &error, true);
    ASSERT_TRUE(split) << error;
    auto whole = TaggingModel::build(model, &error, false);
    ASSERT_TRUE(whole) << error;
    size_t split_plans = 0;
    size_t whole_plans = 0;
    for (TemplateKind kind : {TemplateKind::kUnigram, TemplateKind::kBigram}) {
      for (const FeatureLookup::Plan& plan : split->lookup().plans(kind)) {
        using Mode = FeatureLookup::Plan::Mode;
        split_plans += plan.mode == Mode::kDense || plan.mode == Mode::kTuple;
        whole_plans += plan.mode == Mode::kText;
      }
    }
    EXPECT_GT(split_plans, 0u);
    EXPECT_EQ(whole_plans > 0, c.some_whole_strings);
    TaggerSettings settings;
    settings.verbose = 2;
    settings.nbest = 2;
    SentenceTagger split_tagger(split, settings);
    SentenceTagger whole_tagger(whole, settings);
    for (int sentence = 0; sentence < 40; ++sentence) {
      // Unseen token pairs too: rows drawn afresh, a few with 4 columns.
      const std::string text = random_rows(&random, 1 + sentence % 9,
                                           sentence % 5 == 0 ? 4 : 3);
      std::string split_out;
      std::string whole_out;
      ASSERT_TRUE(split_tagger.tag_text(text, &split_out, &error)) << error;
      ASSERT_TRUE(whole_tagger.tag_text(text, &whole_out, &error)) << error;
      ASSERT_EQ(split_out, whole_out) << text;
    }
  }
}

TEST(FeatureLookupTest, FeaturesOfTheSameTupleInOneShapeStayApart) {
  // Two templates of one shape whose strings differ only in their
  // literals: each must find its own weight, and a template without a
  // feature for the tuple must find none.
  Model model;
  model.xsize = 1;
  model.labels = {"A", "B"};
  model.templates = {"U0:%x[0,0]/%x[1,0]", "U1:%x[-1,0]/%x[0,0]"};
  model.features = {{"U0:p/q", 0}, {"U1:p/q", 2}, {"U0:q/p", 4}};
  model.weights = {1.0, -1.0, -3.0, 3.0, 0.5, 0.25};
  std::string error;
  auto split = TaggingModel::build(model, &error, true);
  ASSERT_TRUE(split) << error;
  auto whole = TaggingModel::build(model, &error, false);
  ASSERT_TRUE(whole) << error;
  TaggerSettings settings;
  settings.verbose = 2;
  for (const char* text : {"p\nq\n", "q\np\nq\n", "p\nq\np\n", "q\nq\n"}) {
    SentenceTagger split_tagger(split, settings);
    SentenceTagger whole_tagger(whole, settings);
    std::string split_out;
    std::string whole_out;
    ASSERT_TRUE(split_tagger.tag_text(text, &split_out, &error));
    ASSERT_TRUE(whole_tagger.tag_text(text, &whole_out, &error));
    EXPECT_EQ(split_out, whole_out) << text;
  }
}

}  // namespace
}  // namespace lumeth
