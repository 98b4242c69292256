// The CRF training loss over a whole training set, with its gradient,
// computed by forward-backward on several threads.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "crf_train/training_data.h"

namespace lumeth {

// Viterbi mistakes under the weights of one evaluation.
struct TagErrors {
  uint64_t wrong_labels = 0;
  uint64_t wrong_sentences = 0;
};

// Reusable per-thread buffers for one sentence's lattice.
struct TrainingLattice {
  std::vector<double> node;   // score of label y at position i: [i * Y + y]
  std::vector<double> edge;   // score of a -> b into position i: [i * Y * Y + a * Y + b]
  std::vector<double> phi;    // exp(node) shifted per position
  std::vector<double> psi;    // exp(edge) shifted per position
  std::vector<double> alpha;
  std::vector<double> beta;
  std::vector<double> scale;
  std::vector<double> best;
  std::vector<uint32_t> back;
  std::vector<uint32_t> path;
};

// Fills the node and edge scores of sentence `s` under `weights`.
void score_sentence(const TrainingData& data, size_t s, const double* weights,
                    TrainingLattice* lattice);

// Viterbi labels of sentence `s` from the scores in `lattice` into
// lattice->path; ties keep the smaller label. Returns the path's score.
double viterbi(const TrainingData& data, size_t s, TrainingLattice* lattice);

// The loss of one sentence (log Z minus the answer's score) under
// `weights`; adds its gradient (expected minus observed feature counts) to
// `gradient` and its Viterbi mistakes to `errors`.
double sentence_loss(const TrainingData& data, size_t s, const double* weights,
                     double* gradient, TrainingLattice* lattice, TagErrors* errors);

// Sums the sentence losses over the training set. Sentences are split
// into fixed contiguous blocks, one per thread, and the per-thread sums
// are added in thread order, so a given thread count always gives the
// same bits.
class CrfObjective {
 public:
  CrfObjective(const TrainingData& data, int threads);
  CrfObjective(const CrfObjective&) = delete;
  CrfObjective& operator=(const CrfObjective&) = delete;

  // Sets `gradient` (max_id values) to the gradient of the summed loss at
  // `weights` and returns the sum; sets `errors`. With `inverse_c` > 0 the
  // L2 penalty |w|^2 * inverse_c / 2 is added to both, by the same threads.
  double evaluate(const double* weights, double* gradient, TagErrors* errors,
                  double inverse_c = 0);

  int threads() const { return static_cast<int>(blocks_.size()); }

 private:
  struct Block {
    size_t first_sentence = 0;
    size_t end_sentence = 0;
    // Each feature's weights and then its gradient, from twice its weight
    // id: the block's own copy of the weights beside its gradient.
    std::unique_ptr<double[], void (*)(void*)> packed{nullptr, &std::free};
    TrainingLattice lattice;
    double loss = 0;
    TagErrors errors;
  };
  // A feature's weights: weight ids first .. first + width - 1.
  struct Span {
    uint32_t first;
    uint32_t width;
  };

  void run_block(size_t b, const double* weights);

  const TrainingData& data_;
  std::vector<Block> blocks_;
  std::vector<Span> spans_;  // by weight id
};

}  // namespace lumeth
