// Checks Viterbi, marginals and n-best against enumeration of every
// labelling, on random lattices and through the tagger on a small model.
#include "crf/lattice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "crf/sentence_tagger.h"

namespace lumeth {
namespace {

struct Labelling {
  std::vector<uint32_t> labels;
  double score;
};

// Every labelling of a sentence of `length` positions, scored by `score`.
template <typename ScoreFn>
std::vector<Labelling> enumerate(size_t length, size_t label_count,
                                 ScoreFn score) {
  std::vector<Labelling> all;
  // Acts as a counter with position 0 as the fastest digit: a digit that reaches label_count goes
  // back to 0 and carries into the next. Two positions with two labels give 00, 10, 01, 11. The
  // loop ends when the carry leaves the last position.
  std::vector<uint32_t> labels(length, 0);
  while (true) {
    all.push_back({labels, score(labels)});
    size_t i = 0;
    while (i < length && ++labels[i] == label_count) labels[i++] = 0;
    if (i == length) break;
  }
  return all;
}

// Subtracts the top score first so that no exponent is positive and exp() cannot overflow. Needs
// at least one labelling. It does not use log_sum_exp(), so it can serve as a check on it.
double log_sum(const std::vector<Labelling>& all) {
  double top = all[0].score;
  for (const Labelling& l : all) top = std::max(top, l.score);
  double sum = 0;
  for (const Labelling& l : all) sum += std::exp(l.score - top);
  return top + std::log(sum);
}

void sort_by_score(std::vector<Labelling>* all) {
  // Stable, so labellings with equal scores stay in the order of enumeration.
  std::stable_sort(
      all->begin(), all->end(),
      [](const Labelling& a, const Labelling& b) { return a.score > b.score; });
}

TEST(LatticeTest, MatchesEnumerationOnRandomScores) {
  std::mt19937 random(12345);
  std::uniform_real_distribution<double> value(-3.0, 3.0);
  // One lattice serves every size, and the length drops from 5 back to 1 between label counts, so
  // values left in the buffers by longer sentences would show up as errors.
  Lattice lattice;
  // One to three labels run both the two-label code and the general loops.
  for (size_t labels = 1; labels <= 3; ++labels) {
    for (size_t length = 1; length <= 5; ++length) {
      for (int edges = 0; edges < 2; ++edges) {
        SCOPED_TRACE("labels " + std::to_string(labels) + " length " +
                     std::to_string(length) + " edges " +
                     std::to_string(edges));
        lattice.reset(length, labels, edges == 1);
        for (size_t i = 0; i < length; ++i) {
          for (size_t y = 0; y < labels; ++y)
            lattice.node(i, y) = value(random);
          // edge() may not be written without a table, and no transition leads into position 0.
          if (edges == 0 || i == 0) continue;
          for (size_t a = 0; a < labels; ++a) {
            for (size_t b = 0; b < labels; ++b) {
              lattice.edge(i, a, b) = value(random);
            }
          }
        }
        auto score = [&](const std::vector<uint32_t>& path) {
          double s = 0;
          for (size_t i = 0; i < length; ++i) {
            s += lattice.node(i, path[i]);
            // transition() gives 0 without a table, so the same sum serves both cases.
            if (i > 0) s += lattice.transition(i, path[i - 1], path[i]);
          }
          return s;
        };
        std::vector<Labelling> all = enumerate(length, labels, score);
        sort_by_score(&all);

        lattice.viterbi();
        // Comparing the labels themselves works because random real scores make a tie very
        // unlikely.
        EXPECT_EQ(lattice.best_path(), all[0].labels);
        EXPECT_NEAR(lattice.best_score(), all[0].score, 1e-9);

        lattice.forward_backward();
        const double log_z = log_sum(all);
        EXPECT_NEAR(lattice.log_z(), log_z, 1e-9);
        for (size_t i = 0; i < length; ++i) {
          for (size_t y = 0; y < labels; ++y) {
            // The reference probability adds up all labellings that have label y at position i.
            double want = 0;
            for (const Labelling& l : all) {
              if (l.labels[i] == y) want += std::exp(l.score - log_z);
            }
            EXPECT_NEAR(lattice.marginal(i, y), want, 1e-9);
          }
        }

        // Relies on the viterbi() call above; forward_backward() in between leaves those values
        // alone.
        lattice.start_nbest();
        std::vector<uint32_t> path;
        double path_score;
        for (const Labelling& want : all) {
          ASSERT_TRUE(lattice.next_path(&path, &path_score));
          EXPECT_EQ(path, want.labels);
          EXPECT_NEAR(path_score, want.score, 1e-9);
        }
        // Every labelling has been listed by now, up to 3^5 = 243 of them, so the agenda must be
        // empty.
        EXPECT_FALSE(lattice.next_path(&path, &path_score));
      }
    }
  }
}

TEST(LatticeTest, TiesKeepTheSmallerLabel) {
  Lattice lattice;
  lattice.reset(3, 3, true);  // every score 0: all labellings tie
  lattice.viterbi();
  EXPECT_EQ(lattice.best_path(), (std::vector<uint32_t>{0, 0, 0}));
  // Labels 1 and 2 now tie at the last position and the smaller wins, while the earlier positions
  // still tie on 0. viterbi() runs again without a reset(), which would zero these scores.
  lattice.node(2, 1) = 1.0;
  lattice.node(2, 2) = 1.0;
  lattice.viterbi();
  EXPECT_EQ(lattice.best_path(), (std::vector<uint32_t>{0, 0, 1}));
}

TEST(LatticeTest, LogSumExpCutsOffFarSmallerTerms) {
  // The terms differ by 51, just over the limit, so the larger must come back exactly, whichever
  // argument it is.
  EXPECT_EQ(log_sum_exp(100.0, 49.0), 100.0);
  EXPECT_EQ(log_sum_exp(49.0, 100.0), 100.0);
  EXPECT_DOUBLE_EQ(log_sum_exp(0.0, 0.0), std::log(2.0));
  EXPECT_DOUBLE_EQ(log_sum_exp(1.0, 2.0),
                   std::log(std::exp(1.0) + std::exp(2.0)));
}

// A small model with three labels whose feature strings the test builds by
// its own code, to score labellings independently of the engine.
class SmallModelTest : public ::testing::Test {
 protected:
  // Must match the number of labels in the model below, since slots are computed from it.
  static constexpr size_t kLabels = 3;

  void SetUp() override {
    std::mt19937 random(777);
    std::uniform_real_distribution<double> value(-2.0, 2.0);
    model_.xsize = 2;
    model_.labels = {"A", "B", "C"};
    model_.templates = {"U00:%x[0,0]", "U01:%x[-1,0]/%x[0,1]",
                        "U02:%x[1,1]", "U99:bias",
                        "B",           "B01:%x[0,1]"};
    // These keys and the eight U01 combinations below make 15 known features. Each U01 string that
    // the test rows can produce is among them.
    std::vector<std::string> keys = {"U00:a", "U00:b",    "U99:bias", "B",
                                     "B01:x", "U02:_B+1", "U02:y"};
    // "U00:c", "U02:x" and "B01:y" stay unknown on purpose.
    for (const char* left : {"_B-1", "a", "b", "c"}) {
      for (const char* right : {"x", "y"}) {
        keys.push_back(std::string("U01:") + left + "/" + right);
      }
    }
    for (const std::string& key : keys) {
      size_t span = feature_span(key, kLabels);
      // The feature records where its weights begin, so it has to be added before they are.
      model_.features.push_back(
          {key, static_cast<uint32_t>(model_.weights.size())});
      for (size_t k = 0; k < span; ++k) {
        double w = value(random);
        model_.weights.push_back(w);
        // Kept as float because score() adds the weights of a position in float32.
        weight_of_[key].push_back(static_cast<float>(w));
      }
    }
    std::string error;
    tagging_ = TaggingModel::build(model_, &error);
    // A fatal failure in SetUp() keeps the test body from running, so the body can use the model
    // without checking it.
    ASSERT_TRUE(tagging_) << error;
  }

  // A feature the model does not know contributes nothing, whatever the slot.
  float weight(const std::string& key, size_t slot) const {
    auto it = weight_of_.find(key);
    return it == weight_of_.end() ? 0.0f : it->second[slot];
  }

  // Score of a labelling, from the template definitions written out here.
  double score(const std::vector<std::pair<char, char>>& rows,
               const std::vector<uint32_t>& labels) const {
    const size_t n = rows.size();
    double total = 0;
    for (size_t i = 0; i < n; ++i) {
      const uint32_t y = labels[i];
      // Outside the sentence the edge strings stand in for a token. A sentence of one row uses
      // both of them.
      std::string left = i == 0 ? "_B-1" : std::string(1, rows[i - 1].first);
      std::string next =
          i + 1 == n ? "_B+1" : std::string(1, rows[i + 1].second);
      // Weights add up in float32 per position, in template order.
      float node = 0.0f;
      node += weight(std::string("U00:") + rows[i].first, y);
      node += weight("U01:" + left + "/" + rows[i].second, y);
      node += weight("U02:" + next, y);
      node += weight("U99:bias", y);
      total += node;
      if (i == 0) continue;
      // Transition weights are laid out with the previous label as the slow index: from label 1 to
      // label 2 is slot 1 * 3 + 2 = 5.
      const size_t pair = labels[i - 1] * kLabels + y;
      float edge = 0.0f;
      edge += weight("B", pair);
      edge += weight(std::string("B01:") + rows[i].second, pair);
      total += edge;
    }
    return total;
  }

  Model model_;
  std::map<std::string, std::vector<float>> weight_of_;
  std::shared_ptr<const TaggingModel> tagging_;
};

// Keeps empty pieces, so "a\n" split at newlines gives "a" and "". The line counts below include
// that last empty piece.
std::vector<std::string> split(const std::string& text, char delimiter) {
  std::vector<std::string> pieces;
  size_t begin = 0;
  while (true) {
    size_t end = text.find(delimiter, begin);
    // At the last piece end is npos and the count is far too large, which substr() cuts to the
    // rest of the string.
    pieces.push_back(text.substr(begin, end - begin));
    if (end == std::string::npos) break;
    begin = end + 1;
  }
  return pieces;
}

TEST_F(SmallModelTest, TaggerAgreesWithEnumeration) {
  std::mt19937 random(99);
  std::uniform_int_distribution<int> pick(0, 5);
  const double kPrinted = 5e-7 + 1e-9;  // rounding to six decimals
  for (size_t length = 1; length <= 5; ++length) {
    for (int trial = 0; trial < 4; ++trial) {
      std::vector<std::pair<char, char>> rows;
      std::string text;
      for (size_t i = 0; i < length; ++i) {
        int k = pick(random);
        // Six equally likely rows: a, b or c with x for 0 to 2 and with y for 3 to 5. A draw of 4
        // gives the row "b\ty".
        rows.push_back({static_cast<char>('a' + k % 3), k < 3 ? 'x' : 'y'});
        text += std::string(1, rows.back().first) + "\t" + rows.back().second +
                "\n";
      }
      SCOPED_TRACE(text);
      std::vector<Labelling> all =
          enumerate(length, kLabels, [&](const std::vector<uint32_t>& labels) {
            return score(rows, labels);
          });
      sort_by_score(&all);
      const double log_z = log_sum(all);
      // Reference marginals come from the enumeration, so they do not depend on the lattice code.
      auto marginal = [&](size_t i, size_t y) {
        double sum = 0;
        for (const Labelling& l : all) {
          if (l.labels[i] == y) sum += std::exp(l.score - log_z);
        }
        return sum;
      };

      TaggerSettings settings;
      // At this level each row carries the chosen label with its probability and then every label
      // with its own.
      settings.verbose = 2;
      settings.nbest = all.size() + 3;  // more than there are
      SentenceTagger tagger(tagging_, settings);
      std::string out;
      std::string error;
      ASSERT_TRUE(tagger.tag_text(text, &out, &error)) << error;
      std::vector<std::string> lines = split(out, '\n');
      // Blocks of "# k p", the rows and an empty line; then the final "".
      ASSERT_EQ(lines.size(), all.size() * (length + 2) + 1);
      // Equal rows can make labellings tie exactly; among ties any order is
      // right, so each block's labelling is checked by its own score.
      std::map<std::vector<uint32_t>, double> score_of;
      for (const Labelling& l : all) score_of[l.labels] = l.score;
      for (size_t k = 0; k < all.size(); ++k) {
        const size_t at = k * (length + 2);
        std::vector<std::string> head = split(lines[at], ' ');
        ASSERT_EQ(head.size(), 3u) << lines[at];
        EXPECT_EQ(head[1], std::to_string(k));
        // The printed value is the probability of the whole labelling, its score less log Z,
        // exponentiated.
        EXPECT_NEAR(std::stod(head[2]), std::exp(all[k].score - log_z),
                    kPrinted);
        std::vector<uint32_t> labels;
        for (size_t i = 0; i < length; ++i) {
          std::vector<std::string> columns = split(lines[at + 1 + i], '\t');
          // Two input columns, the chosen label and one column for each of the three labels.
          ASSERT_EQ(columns.size(), 2 + 1 + kLabels);
          ASSERT_EQ(columns[2][1], '/');
          // The label names are single letters from 'A' on, so the distance from 'A' is the label
          // index.
          const uint32_t y = static_cast<uint32_t>(columns[2][0] - 'A');
          labels.push_back(y);
          // The probability beside a label belongs to that position over all labellings, so it
          // does not depend on which listed path the row is in.
          EXPECT_NEAR(std::stod(columns[2].substr(2)), marginal(i, y),
                      kPrinted);
          for (size_t j = 0; j < kLabels; ++j) {
            EXPECT_EQ(columns[3 + j].substr(0, 2), model_.labels[j] + "/");
            EXPECT_NEAR(std::stod(columns[3 + j].substr(2)), marginal(i, j),
                        kPrinted);
          }
        }
        ASSERT_EQ(score_of.count(labels), 1u) << "labelling listed twice";
        EXPECT_NEAR(score_of[labels], all[k].score, 1e-9);
        // Removing each labelling once seen makes a repeat fail the count above. With the number
        // of blocks already checked, this means each labelling is listed exactly once.
        score_of.erase(labels);
        EXPECT_EQ(lines[at + length + 1], "");
      }

      settings.nbest = 0;
      settings.verbose = 1;
      tagger.set_settings(settings);
      // The string still holds the n-best text, and the line count below holds only if the call
      // replaces it.
      ASSERT_TRUE(tagger.tag_text(text, &out, &error)) << error;
      lines = split(out, '\n');
      // A head line with the probability, the rows, an empty line and the final empty piece.
      ASSERT_EQ(lines.size(), length + 3);
      EXPECT_NEAR(std::stod(lines[0].substr(2)), std::exp(all[0].score - log_z),
                  kPrinted);
      std::vector<uint32_t> best;
      for (size_t i = 0; i < length; ++i) {
        std::vector<std::string> columns = split(lines[1 + i], '\t');
        ASSERT_EQ(columns.size(), 3u);
        best.push_back(static_cast<uint32_t>(columns[2][0] - 'A'));
      }
      // Compares scores and not labels, since equal rows can make several labellings equally good.
      double best_score = score(rows, best);
      EXPECT_NEAR(best_score, all[0].score, 1e-9);
    }
  }
}

}  // namespace
}  // namespace lumeth
