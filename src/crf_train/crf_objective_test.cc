/*
 * Checks the training loss, its gradient and the Viterbi decoder against slow but direct
 * calculations on tiny data sets. The helpers build random tagged text and weights, score one
 * labelling by adding up its weights, and enumerate every labelling, which yields a reference
 * partition sum and best path. Gradients are compared with central differences of that reference
 * loss. The last two tests concern rounding: a repeated thread count must reproduce its bits, and
 * one thread must match a plain loop over sentence_loss.
 */
#include "crf_train/crf_objective.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace lumeth {
namespace {

// Random sentences over a small alphabet with `labels` labels, 2 feature
// columns, unigram and bigram templates that read both.
TrainingData random_data(int labels, int sentences, unsigned seed) {
  // The standard fixes the output sequence of mt19937, so a given seed draws the same raw numbers
  // with every standard library.
  std::mt19937 random(seed);
  std::string text;
  for (int s = 0; s < sentences; ++s) {
    // Lengths run from 1 to 5 because the reference enumerates every labelling: with 5 labels the
    // longest sentence already has 5^5 = 3125 of them.
    int n = 1 + static_cast<int>(random() % 5);
    for (int i = 0; i < n; ++i) {
      text += static_cast<char>('a' + random() % 4);
      text += ' ';
      text += static_cast<char>('x' + random() % 2);
      text += ' ';
      text += static_cast<char>('A' + random() % labels);
      text += '\n';
    }
    // The blank line ends the sentence; without it all the tokens would run together into one
    // sequence too long to enumerate.
    text += '\n';
  }
  const std::string kTemplate = "U00:%x[0,0]\nU01:%x[-1,0]/%x[0,1]\nU02:c\nB\nB01:%x[0,1]\n";
  FeatureTemplates templates;
  std::string error;
  EXPECT_TRUE(templates.parse(kTemplate, &error)) << error;
  TrainingDataBuilder builder(templates, kTemplate, "t", "r");
  EXPECT_TRUE(builder.add_text(text, &error)) << error;
  TrainingData data;
  EXPECT_TRUE(builder.finish(1, &data, &error)) << error;
  return data;
}

std::vector<double> random_weights(const TrainingData& data, double scale, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> uniform(-scale, scale);
  // Weight ids run from 0 to max_id - 1, so this gives each feature and label combination its own
  // value.
  std::vector<double> w(data.max_id);
  for (double& v : w) v = uniform(random);
  return w;
}

// Score of one labelling of sentence `s`, straight from the feature ids.
double labelling_score(const TrainingData& data, size_t s, const std::vector<double>& w,
                       const std::vector<uint32_t>& y) {
  const size_t labels = data.num_labels();
  const size_t first = data.sentence_begin[s];
  double score = 0;
  // Both id lists are read strictly in position order: the pointers advance once per feature and
  // are never reset, so each position must consume exactly its own count.
  const uint32_t* u = data.unigram_ids(s);
  const uint32_t* b = data.bigram_ids(s);
  for (size_t i = 0; i < y.size(); ++i) {
    const size_t p = first + i;
    // An id names the first weight of its feature, and the label is the offset from it.
    for (uint16_t k = 0; k < data.unigram_count[p]; ++k) score += w[*u++ + y[i]];
    for (uint16_t k = 0; k < data.bigram_count[p]; ++k) {
      // Transition weights are laid out by previous label, then current: with 2 labels, going from
      // 1 to 0 uses offset 1 * 2 + 0 = 2. The first position must have a bigram count of 0, since
      // y[i - 1] would be out of range there.
      score += w[*b++ + y[i - 1] * labels + y[i]];
    }
  }
  return score;
}

// Every labelling of sentence `s`, in order; calls visit(labelling).
template <typename Visit>
void each_labelling(const TrainingData& data, size_t s, Visit visit) {
  const size_t n = data.sentence_begin[s + 1] - data.sentence_begin[s];
  std::vector<uint32_t> y(n, 0);
  for (;;) {
    visit(y);
    // Counts like an odometer whose last position turns fastest: with 2 labels and 2 positions the
    // order is 00, 01, 10, 11. A digit that reaches the label count goes back to 0 and carries to
    // the left; a carry past the first position leaves i at 0 and ends the loop.
    size_t i = n;
    while (i > 0 && ++y[i - 1] == data.num_labels()) y[--i] = 0;
    if (i == 0) return;
  }
}

double brute_force_loss(const TrainingData& data, const std::vector<double>& w) {
  double total = 0;
  for (size_t s = 0; s < data.num_sentences(); ++s) {
    std::vector<double> scores;
    each_labelling(data, s, [&](const std::vector<uint32_t>& y) {
      scores.push_back(labelling_score(data, s, w, y));
    });
    // Taking out the largest score first keeps each exponential at or below 1 and the sum at or
    // above 1. Exponentiating directly would overflow for scores above about 709, which weights of
    // scale 300 can reach.
    double top = *std::max_element(scores.begin(), scores.end());
    double sum = 0;
    for (double v : scores) sum += std::exp(v - top);
    // Answers are stored for the whole training set by global position, so the sentence's bounds
    // cut out its own labels.
    std::vector<uint32_t> answer(data.answers.begin() + data.sentence_begin[s],
                                 data.answers.begin() + data.sentence_begin[s + 1]);
    total += top + std::log(sum) - labelling_score(data, s, w, answer);
  }
  return total;
}

TEST(CrfObjective, LossAndGradientMatchBruteForce) {
  // 2, 3 and 4 labels take unrolled paths, 5 the general one; weights of
  // scale 300 overflow the scaled forward-backward and take the log path.
  struct Case {
    int labels;
    double scale;
  };
  const Case kCases[] = {{2, 1.0}, {3, 1.0}, {4, 0.5}, {5, 1.0}, {3, 300.0}};
  for (const Case& c : kCases) {
    SCOPED_TRACE("labels " + std::to_string(c.labels) + " scale " + std::to_string(c.scale));
    TrainingData data = random_data(c.labels, 8, 7 + c.labels);
    // Labels are drawn at random, so one might not occur in the text; the case would then exercise
    // a smaller label count than it names.
    ASSERT_EQ(data.num_labels(), static_cast<size_t>(c.labels));
    std::vector<double> w = random_weights(data, c.scale, 11);
    CrfObjective objective(data, 1);
    std::vector<double> gradient(data.max_id);
    TagErrors errors;
    const double loss = objective.evaluate(w.data(), gradient.data(), &errors);
    const double expected = brute_force_loss(data, w);
    // The tolerance is relative for large losses and absolute below 1: a loss of 5000 may differ
    // by 5e-6.
    EXPECT_NEAR(loss, expected, 1e-9 * std::max(1.0, std::fabs(expected)));
    if (c.scale > 10) continue;  // finite differences are meaningless there
    const double h = 1e-5;
    for (size_t k = 0; k < data.max_id; ++k) {
      std::vector<double> plus = w, minus = w;
      plus[k] += h;
      minus[k] -= h;
      // The central difference cancels the second-order term, leaving an error of order h squared,
      // far below the 1e-6 allowed.
      const double numeric = (brute_force_loss(data, plus) - brute_force_loss(data, minus)) / (2 * h);
      ASSERT_NEAR(gradient[k], numeric, 1e-6) << "weight " << k;
    }
  }
}

TEST(CrfObjective, ScoresBeyondTheDoubleRangeStayExact) {
  // Position 0 is all but surely label 0, and every transition out of
  // label 0 costs 1000: the scaled forward pass underflows to zero here.
  const std::string kTemplate = "U00:%x[0,0]\nB\n";
  FeatureTemplates templates;
  std::string error;
  ASSERT_TRUE(templates.parse(kTemplate, &error));
  TrainingDataBuilder builder(templates, kTemplate, "t", "r");
  ASSERT_TRUE(builder.add_text("a B\nb I\n", &error));
  TrainingData data;
  ASSERT_TRUE(builder.finish(1, &data, &error)) << error;
  ASSERT_EQ(data.max_id, 8u);  // U00:a 0-1, U00:b 2-3, B 4-7
  std::vector<double> w(8, 0.0);
  w[1] = -1000;          // U00:a with label I
  w[4] = w[5] = -1000;   // B from label B
  w[3] = 2;              // U00:b with label I
  CrfObjective objective(data, 1);
  std::vector<double> gradient(8);
  TagErrors errors;
  const double loss = objective.evaluate(w.data(), gradient.data(), &errors);
  EXPECT_TRUE(std::isfinite(loss));
  EXPECT_NEAR(loss, brute_force_loss(data, w), 1e-9);
  const double h = 1e-4;
  for (size_t k = 0; k < 8; ++k) {
    std::vector<double> plus = w, minus = w;
    plus[k] += h;
    minus[k] -= h;
    EXPECT_NEAR(gradient[k], (brute_force_loss(data, plus) - brute_force_loss(data, minus)) / (2 * h),
                1e-4)
        << "weight " << k;
  }
}

TEST(CrfObjective, ViterbiAndErrorCountsMatchBruteForce) {
  TrainingData data = random_data(3, 12, 5);
  std::vector<double> w = random_weights(data, 1.0, 3);
  TrainingLattice lattice;
  uint64_t wrong_labels = 0, wrong_sentences = 0;
  for (size_t s = 0; s < data.num_sentences(); ++s) {
    double best = -std::numeric_limits<double>::infinity();
    std::vector<uint32_t> best_path;
    each_labelling(data, s, [&](const std::vector<uint32_t>& y) {
      double v = labelling_score(data, s, w, y);
      // The strict comparison keeps the first labelling in enumeration order when scores tie.
      if (v > best) {
        best = v;
        best_path = y;
      }
    });
    // The scores must be filled in before viterbi runs, because it reads them from the lattice.
    score_sentence(data, s, w.data(), &lattice);
    EXPECT_NEAR(viterbi(data, s, &lattice), best, 1e-9);
    // The lattice is reused from sentence to sentence, so its path buffer may be longer than this
    // sentence; only the leading entries are compared.
    std::vector<uint32_t> path(lattice.path.begin(), lattice.path.begin() + best_path.size());
    EXPECT_EQ(path, best_path) << "sentence " << s;
    uint64_t wrong = 0;
    for (size_t i = 0; i < path.size(); ++i) wrong += path[i] != data.answers[data.sentence_begin[s] + i];
    wrong_labels += wrong;
    wrong_sentences += wrong != 0;
  }
  CrfObjective objective(data, 1);
  std::vector<double> gradient(data.max_id);
  TagErrors errors;
  objective.evaluate(w.data(), gradient.data(), &errors);
  EXPECT_EQ(errors.wrong_labels, wrong_labels);
  EXPECT_EQ(errors.wrong_sentences, wrong_sentences);
}

TEST(CrfObjective, ThreadCountsAgreeAndEachIsReproducible) {
  TrainingData data = random_data(2, 40, 9);
  std::vector<double> w = random_weights(data, 1.0, 4);
  std::vector<double> one(data.max_id);
  TagErrors errors_one;
  const double loss_one = CrfObjective(data, 1).evaluate(w.data(), one.data(), &errors_one);
  // With 40 sentences, 64 threads also covers having more threads than sentences.
  for (int threads : {2, 3, 64}) {
    SCOPED_TRACE(threads);
    CrfObjective objective(data, threads);
    std::vector<double> first(data.max_id), second(data.max_id);
    TagErrors errors;
    const double loss = objective.evaluate(w.data(), first.data(), &errors);
    EXPECT_NEAR(loss, loss_one, 1e-9);
    EXPECT_EQ(errors.wrong_labels, errors_one.wrong_labels);
    // Different thread counts group the additions differently, and floating-point addition is not
    // associative, so these values agree only within a tolerance. The error counts are integers
    // and must match exactly.
    for (size_t k = 0; k < data.max_id; ++k) ASSERT_NEAR(first[k], one[k], 1e-9);
    // The same thread count gives the same bits, in a fresh objective too.
    EXPECT_EQ(objective.evaluate(w.data(), second.data(), &errors), loss);
    EXPECT_EQ(first, second);
    CrfObjective again(data, threads);
    EXPECT_EQ(again.evaluate(w.data(), second.data(), &errors), loss);
    EXPECT_EQ(first, second);
  }
}

TEST(CrfObjective, OneThreadGivesTheBitsOfSentenceBySentenceSums) {
  // The objective keeps its own copy of the weights beside the gradient;
  // every sum must still be taken in the order of the plain per-sentence
  // pass, or trained models change.
  for (int labels : {2, 3}) {
    SCOPED_TRACE(labels);
    TrainingData data = random_data(labels, 30, 21 + labels);
    std::vector<double> w = random_weights(data, 1.0, 8);
    // It has to start at zero because sentence_loss adds to the gradient instead of setting it.
    std::vector<double> expected_gradient(data.max_id, 0.0);
    TrainingLattice lattice;
    TagErrors expected_errors;
    double expected_loss = 0;
    for (size_t s = 0; s < data.num_sentences(); ++s) {
      expected_loss += sentence_loss(data, s, w.data(), expected_gradient.data(), &lattice,
                                     &expected_errors);
    }
    const double inverse_c = 0.5;
    double penalty = 0;
    for (size_t k = 0; k < data.max_id; ++k) {
      // The squares are summed apart from the loss and scaled once at the end, since adding each
      // term to the loss directly could round differently. A weight of 0.8 adds 0.64 here, which
      // becomes 0.16 of penalty, and 0.4 to its gradient.
      penalty += w[k] * w[k];
      expected_gradient[k] += w[k] * inverse_c;
    }
    expected_loss += penalty * inverse_c / 2;
    std::vector<double> gradient(data.max_id);
    TagErrors errors;
    CrfObjective objective(data, 1);
    // Exact equality is intended here and for the gradient; a tolerance would hide a changed order
    // of summation.
    EXPECT_EQ(objective.evaluate(w.data(), gradient.data(), &errors, inverse_c), expected_loss);
    EXPECT_EQ(gradient, expected_gradient);
    EXPECT_EQ(errors.wrong_labels, expected_errors.wrong_labels);
  }
}

}  // namespace
}  // namespace lumeth
