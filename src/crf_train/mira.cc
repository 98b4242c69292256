// MIRA: passive-aggressive updates towards the answer of each sentence
// that Viterbi gets wrong, each sentence's total step bounded by C.
#include <algorithm>
#include <cstdio>
#include <utility>

#include "crf_train/crf_objective.h"
#include "crf_train/trainer.h"

namespace lumeth {
namespace {

// Adds the feature counts of `labels` over sentence `s` to `out`, each
// entry (weight index, sign).
void add_counts(const TrainingData& data, size_t s, const uint32_t* labels,
                double sign, std::vector<std::pair<uint64_t, double>>* out) {
  // The id lists of a sentence's positions lie back to back, so both pointers run on through the
  // loop and are never reset; each count says how many ids belong to the current position.
  const size_t y_count = data.num_labels();
  const size_t first = data.sentence_begin[s];
  const size_t n = data.sentence_begin[s + 1] - first;
  const uint32_t* unigram_ids = data.unigram_ids(s);
  const uint32_t* bigram_ids = data.bigram_ids(s);
  for (size_t i = 0; i < n; ++i) {
    const size_t pos = first + i;
    for (const uint32_t* end = unigram_ids + data.unigram_count[pos]; unigram_ids < end;
         ++unigram_ids) {
      out->emplace_back(*unigram_ids + labels[i], sign);
    }
    // The first position has no previous label, so no bigram id is consumed for it.
    if (i == 0) continue;
    // Offset of the label pair inside a bigram feature's block of y_count * y_count weights: with
    // 3 labels, previous 2 and current 1 give 2 * 3 + 1 = 7.
    const uint64_t t = labels[i - 1] * y_count + labels[i];
    for (const uint32_t* end = bigram_ids + data.bigram_count[pos]; bigram_ids < end;
         ++bigram_ids) {
      out->emplace_back(*bigram_ids + t, sign);
    }
  }
}

}  // namespace

bool train_mira_weights(const TrainingData& data, const TrainOptions& options,
                        std::vector<double>* weights, std::string* error) {
  if (!check_train_options(options, error)) return false;
  const size_t y_count = data.num_labels();
  const size_t yy = y_count * y_count;
  const size_t sentences = data.num_sentences();
  const double c = options.cost;
  std::vector<double>& w = *weights;
  w.assign(data.max_id, 0.0);
  std::vector<double> spent(sentences, 0.0);   // each sentence's total step
  std::vector<int> right_streak(sentences, 0);
  std::vector<uint32_t> prediction;
  std::vector<std::pair<uint64_t, double>> delta;
  TrainingLattice lattice;
  int quiet_passes = 0;

  for (int pass = 0; pass < options.max_iterations; ++pass) {
    size_t visited = 0;
    uint64_t wrong_labels = 0;
    uint64_t wrong_sentences = 0;
    double worst = 0;
    for (size_t s = 0; s < sentences; ++s) {
      // A skipped sentence never has its streak reset, so once it has been right shrinking_size
      // times running it stays out for the rest of the run.
      if (right_streak[s] >= options.shrinking_size) continue;
      ++visited;
      const size_t first = data.sentence_begin[s];
      const size_t n = data.sentence_begin[s + 1] - first;
      // Scored with the weights as they stand now, so updates made for earlier sentences of the
      // same pass already count. The Viterbi call then leaves its labelling in lattice.path.
      score_sentence(data, s, w.data(), &lattice);
      const double predicted_score = viterbi(data, s, &lattice);
      size_t errors = 0;
      for (size_t i = 0; i < n; ++i) errors += lattice.path[i] != data.answers[first + i];
      if (errors == 0) {
        ++right_streak[s];
        continue;
      }
      right_streak[s] = 0;
      wrong_labels += errors;
      ++wrong_sentences;
      // A sentence that has used up its bound still counts as wrong in the log, but no longer
      // raises `worst`.
      if (spent[s] >= c) continue;

      double answer_score = 0;
      for (size_t i = 0; i < n; ++i) {
        const uint32_t y = data.answers[first + i];
        answer_score += lattice.node[i * y_count + y];
        if (i > 0) answer_score += lattice.edge[i * yy + data.answers[first + i - 1] * y_count + y];
      }
      // The answer must beat the prediction by its number of wrong labels.
      const double violation = static_cast<double>(errors) + predicted_score - answer_score;
      worst = std::max(worst, violation);

      prediction.assign(lattice.path.begin(), lattice.path.begin() + n);
      delta.clear();
      add_counts(data, s, data.answers.data() + first, 1.0, &delta);
      add_counts(data, s, prediction.data(), -1.0, &delta);
      // Sorting brings equal weight indices together so that they can be summed in place. A
      // feature that fires in both labellings gets +1 and -1 and ends at 0, leaving its weight
      // alone.
      std::sort(delta.begin(), delta.end());
      size_t merged = 0;
      for (size_t k = 0; k < delta.size(); ++k) {
        if (merged > 0 && delta[merged - 1].first == delta[k].first) {
          delta[merged - 1].second += delta[k].second;
        } else {
          delta[merged++] = delta[k];
        }
      }
      delta.resize(merged);
      double norm = 0;
      for (const auto& d : delta) norm += d.second * d.second;
      if (norm <= 0) continue;  // the features cannot tell the labellings apart
      // A step t raises the answer's lead over the prediction by t * norm, so violation / norm
      // just closes the gap: 3 / 6 = 0.5. With c = 1 and 0.8 already spent, only 0.2 is taken.
      const double step = std::min(violation / norm, c - spent[s]);
      if (step <= 0) continue;
      spent[s] += step;
      for (const auto& d : delta) w[d.first] += step * d.second;
    }

    // These sums feed only the log line: obj is the plain sum of squared weights, and kkt is the
    // pass's largest violation, measured before each update.
    size_t at_bound = 0;
    for (double t : spent) at_bound += t >= c;
    double squares = 0;
    for (double v : w) squares += v * v;
    if (options.log) {
      char line[256];
      std::snprintf(line, sizeof(line),
                    "iter=%d terr=%.5f serr=%.5f act=%zu uact=%zu obj=%.5f kkt=%.5f\n", pass,
                    static_cast<double>(wrong_labels) /
                        static_cast<double>(std::max<size_t>(1, data.num_positions())),
                    static_cast<double>(wrong_sentences) /
                        static_cast<double>(std::max<size_t>(1, sentences)),
                    visited, at_bound, squares, worst);
      *options.log << line << std::flush;
    }
    quiet_passes = worst <= 0 ? quiet_passes + 1 : 0;
    // One quiet pass is not enough; the second must follow directly, as a pass with any violation
    // sets the count back to 0. Running out of passes is no error either: the weights reached so
    // far are returned.
    if (quiet_passes == 2) break;
  }
  return true;
}

}  // namespace lumeth
