// The lattice of one sentence: node and transition scores, the Viterbi
// path, forward-backward marginals and the n-best paths in score order.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace lumeth {

// Scores are "larger is better" log-potentials. Buffers are kept across
// reset() calls, so one Lattice serves sentence after sentence without
// allocating once it has seen the longest of them.
class Lattice {
 public:
  // Prepares a lattice of `length` positions and `labels` labels with all
  // scores 0. Without `has_edges` every transition scores 0 and no
  // transition table is kept (edge() must then not be written).
  void reset(size_t length, size_t labels, bool has_edges);

  size_t length() const { return length_; }
  size_t labels() const { return labels_; }
  bool has_edges() const { return has_edges_; }

  // Score of label `y` at position `i`.
  double& node(size_t i, size_t y) { return node_[i * labels_ + y]; }
  double node(size_t i, size_t y) const { return node_[i * labels_ + y]; }
  // Score of the transition from label `a` at i - 1 to label `b` at i
  // (1 <= i < length).
  double& edge(size_t i, size_t a, size_t b) {
    return edge_[(i * labels_ + a) * labels_ + b];
  }
  // The same for reading; 0 without a transition table.
  double transition(size_t i, size_t a, size_t b) const {
    return has_edges_ ? edge_[(i * labels_ + a) * labels_ + b] : 0.0;
  }

  // Finds the best labelling; ties keep the smaller label. Needs length > 0.
  void viterbi();
  // The labels of the best path and its score (after viterbi()).
  const std::vector<uint32_t>& best_path() const { return path_; }
  double best_score() const { return best_score_; }

  // Computes the forward and backward sums and log Z. Needs length > 0.
  void forward_backward();
  double log_z() const { return log_z_; }
  // Probability of label `y` at position `i` over all labellings (after
  // forward_backward()).
  double marginal(size_t i, size_t y) const;

  // Starts listing labellings in order of decreasing score (after
  // viterbi()); each next_path() gives the next one, until none is left.
  void start_nbest();
  bool next_path(std::vector<uint32_t>* path, double* score);
  // Bytes the listing holds so far; it grows with every path listed.
  size_t nbest_bytes() const {
    return partials_.capacity() * sizeof(Partial) + agenda_.capacity() * sizeof(Entry);
  }

 private:
  struct Partial {
    uint32_t position;
    uint32_t label;
    int32_t parent;  // the partial path it extends (position + 1), or -1
    double suffix;   // score of positions after this one, with the edges
    double priority;
  };
  struct Entry {
    double priority;
    uint64_t order;  // earlier entries first among equal priorities
    uint32_t partial;
  };

  const double* transitions(size_t i) const;
  void forward_backward_two();

  size_t length_ = 0;
  size_t labels_ = 0;
  bool has_edges_ = false;
  std::vector<double> node_;
  std::vector<double> edge_;
  std::vector<double> zeros_;  // the transitions without a table
  std::vector<double> best_;    // Viterbi values
  std::vector<uint32_t> back_;  // Viterbi back-pointers
  std::vector<uint32_t> path_;
  double best_score_ = 0.0;
  std::vector<double> alpha_;
  std::vector<double> beta_;
  double log_z_ = 0.0;
  std::vector<Partial> partials_;
  std::vector<Entry> agenda_;
  uint64_t pushed_ = 0;
};

// log(exp(x) + exp(y)), taking the larger alone when the two differ by more
// than 50.
double log_sum_exp(double x, double y);

}  // namespace lumeth
