/*
 * Finds the best labelling, the label probabilities and the ranked list of labellings for one
 * sentence by dynamic programming over its positions. reset() sizes and zeroes the score tables,
 * the caller then fills them in, and the passes read them. viterbi() leaves prefix scores in
 * best_, which the n-best search uses to rank unfinished paths, so it must have run on the same
 * scores before start_nbest(). forward_backward() is independent of that and fills the sums that
 * marginal() reads.
 */
#include "crf/lattice.h"

#include <algorithm>
#include <cmath>

#include "crf/grow_buffer.h"

namespace lumeth {
namespace {

// Heap order for the agenda, where "before" means "comes out later". Among equal priorities the
// larger order number ranks lower: of (2.0, order 3) and (2.0, order 5), order 3 is popped first.
bool entry_before(double priority_a, uint64_t order_a, double priority_b,
                  uint64_t order_b) {
  if (priority_a != priority_b) return priority_a < priority_b;
  return order_a > order_b;
}

}  // namespace

double log_sum_exp(double x, double y) {
  const double larger = std::max(x, y);
  const double smaller = std::min(x, y);
  // At a difference of 50 the smaller term adds about 2e-22 relative to 1, far below double
  // precision, so the long form would give the same result. The exponent below is never positive,
  // so exp() cannot overflow.
  if (larger > smaller + 50.0) return larger;
  // Written as log(exp(d) + 1), not log1p: the last bit can decide a
  // printed digit, and existing outputs were made with this form.
  return larger + std::log(std::exp(smaller - larger) + 1.0);
}

void Lattice::reset(size_t length, size_t labels, bool has_edges) {
  length_ = length;
  labels_ = labels;
  has_edges_ = has_edges;
  // assign() overwrites each cell, so no score of the previous sentence is left, and it keeps the
  // capacity already there.
  node_.assign(length * labels, 0.0);
  if (has_edges) {
    // The block for position 0 has no transition into it and stays unused; it keeps the index a
    // plain i * labels * labels.
    edge_.assign(length * labels * labels, 0.0);
  } else {
    edge_.clear();
    // One block of zeros serves all positions, so the passes can read transitions through a
    // pointer without testing for a table in their inner loops.
    zeros_.assign(labels * labels, 0.0);
  }
}

// The scores of the transitions into position i (labels * labels, from
// label a to label b at [a * labels + b]); all 0 without a table.
const double* Lattice::transitions(size_t i) const {
  return has_edges_ ? &edge_[i * labels_ * labels_] : zeros_.data();
}

// best_ holds, for position i and label y, the score of the best labelling of positions 0 to i
// that ends in y, with the node score of i included. back_ holds the label before y on that
// labelling.
void Lattice::viterbi() {
  const size_t n = length_;
  const size_t y_count = labels_;
  // These buffers may be longer than this sentence needs and hold old values, so the loops are
  // bounded by n, and each cell is written before it is read.
  grow(&best_, n * y_count);
  grow(&back_, n * y_count);
  for (size_t y = 0; y < y_count; ++y) {
    best_[y] = node(0, y);
    // The trace at the end also reads this row, after the last label is stored, so it must hold
    // something; the value is not used.
    back_[y] = 0;
  }
  // Two labels, the common case, without the loops over labels: the same
  // sums in the same order.
  for (size_t i = 1; i < n && y_count == 2; ++i) {
    const double* previous = &best_[(i - 1) * 2];
    const double* t = transitions(i);
    const double* s = &node_[i * 2];
    for (size_t y = 0; y < 2; ++y) {
      // t[y] is the step from label 0 to y, and t[2 + y] the step from label 1 to y.
      const double from_0 = previous[0] + t[y] + s[y];
      const double from_1 = previous[1] + t[2 + y] + s[y];
      best_[i * 2 + y] = from_1 > from_0 ? from_1 : from_0;
      back_[i * 2 + y] = from_1 > from_0 ? 1 : 0;
    }
  }
  for (size_t i = 1; i < n && y_count != 2; ++i) {
    const double* previous = &best_[(i - 1) * y_count];
    const double* t = transitions(i);
    const double* s = &node_[i * y_count];
    double* best_here = &best_[i * y_count];
    uint32_t* back_here = &back_[i * y_count];
    for (size_t y = 0; y < y_count; ++y) {
      double best = previous[0] + t[y] + s[y];
      uint32_t best_a = 0;
      for (size_t a = 1; a < y_count; ++a) {
        const double value = previous[a] + t[a * y_count + y] + s[y];
        // The strict comparison keeps the smaller previous label on a tie.
        if (value > best) {
          best = value;
          best_a = static_cast<uint32_t>(a);
        }
      }
      best_here[y] = best;
      back_here[y] = best_a;
    }
  }
  const double* last = &best_[(n - 1) * y_count];
  uint32_t label = 0;
  for (size_t y = 1; y < y_count; ++y) {
    if (last[y] > last[label]) label = static_cast<uint32_t>(y);
  }
  best_score_ = last[label];
  path_.resize(n);
  // Walks from the last position to the first, storing a label before following its back-pointer.
  // The decrement inside the condition lets the unsigned index stop at 0.
  for (size_t i = n; i-- > 0;) {
    path_[i] = label;
    label = back_[i * y_count + label];
  }
}

// alpha_ sums over all labellings of positions 0 to i that end in y, beta_ over all those of
// positions i to the end that start with y, both as logarithms and both with the node score of i
// included.
void Lattice::forward_backward() {
  const size_t n = length_;
  const size_t y_count = labels_;
  grow(&alpha_, n * y_count);
  grow(&beta_, n * y_count);
  for (size_t y = 0; y < y_count; ++y) alpha_[y] = node(0, y);
  // The two-label version relies on the first alpha row and the buffer sizes set up above.
  if (y_count == 2) {
    forward_backward_two();
    return;
  }
  for (size_t i = 1; i < n; ++i) {
    const double* previous = &alpha_[(i - 1) * y_count];
    const double* t = transitions(i);
    const double* s = &node_[i * y_count];
    double* here = &alpha_[i * y_count];
    for (size_t y = 0; y < y_count; ++y) {
      double sum = t[y] + previous[0];
      for (size_t a = 1; a < y_count; ++a) {
        sum = log_sum_exp(sum, t[a * y_count + y] + previous[a]);
      }
      here[y] = sum + s[y];
    }
  }
  for (size_t y = 0; y < y_count; ++y) {
    beta_[(n - 1) * y_count + y] = node(n - 1, y);
  }
  // Starts at n - 2 and makes no turn for a single position.
  for (size_t i = n - 1; i-- > 0;) {
    const double* next = &beta_[(i + 1) * y_count];
    // A transition is stored under the position it arrives at, so the step from i to i + 1 is in
    // block i + 1.
    const double* t = transitions(i + 1);
    const double* s = &node_[i * y_count];
    double* here = &beta_[i * y_count];
    for (size_t y = 0; y < y_count; ++y) {
      const double* from_y = t + y * y_count;
      double sum = from_y[0] + next[0];
      for (size_t b = 1; b < y_count; ++b) {
        sum = log_sum_exp(sum, from_y[b] + next[b]);
      }
      here[y] = sum + s[y];
    }
  }
  // beta_ at position 0 already covers the whole sentence, so summing that row gives log Z. One
  // position with two labels scoring 0 gives log 2.
  double z = beta_[0];
  for (size_t y = 1; y < y_count; ++y) z = log_sum_exp(z, beta_[y]);
  log_z_ = z;
}

// forward_backward() for two labels: the same operations in the same order,
// without the loops over labels.
void Lattice::forward_backward_two() {
  const size_t n = length_;
  double* alpha = alpha_.data();
  double* beta = beta_.data();
  const double* node = node_.data();
  for (size_t i = 1; i < n; ++i) {
    const double* previous = alpha + (i - 1) * 2;
    const double* t = transitions(i);
    const double* s = node + i * 2;
    // The table holds 0 to 0, 0 to 1, 1 to 0 and 1 to 1 in that order. The forward pass sums over
    // the label it comes from (entries 0 and 2), the backward pass over the label it goes to
    // (entries 0 and 1).
    const double sum_0 = log_sum_exp(t[0] + previous[0], t[2] + previous[1]);
    const double sum_1 = log_sum_exp(t[1] + previous[0], t[3] + previous[1]);
    alpha[i * 2] = sum_0 + s[0];
    alpha[i * 2 + 1] = sum_1 + s[1];
  }
  beta[(n - 1) * 2] = node[(n - 1) * 2];
  beta[(n - 1) * 2 + 1] = node[(n - 1) * 2 + 1];
  for (size_t i = n - 1; i-- > 0;) {
    const double* next = beta + (i + 1) * 2;
    const double* t = transitions(i + 1);
    const double* s = node + i * 2;
    const double sum_0 = log_sum_exp(t[0] + next[0], t[1] + next[1]);
    const double sum_1 = log_sum_exp(t[2] + next[0], t[3] + next[1]);
    beta[i * 2] = sum_0 + s[0];
    beta[i * 2 + 1] = sum_1 + s[1];
  }
  log_z_ = log_sum_exp(beta[0], beta[1]);
}

// The node score is in both alpha_ and beta_, so it is subtracted once. With one position and two
// labels scoring 0 this is exp(0 + 0 - 0 - log 2) = 0.5.
double Lattice::marginal(size_t i, size_t y) const {
  const size_t k = i * labels_ + y;
  return std::exp(alpha_[k] + beta_[k] - node_[k] - log_z_);
}

// Seeds a best-first search that builds labellings from the last position backwards, with one
// partial path for each last label. An empty sentence leaves the agenda empty, so next_path()
// returns false at once.
void Lattice::start_nbest() {
  partials_.clear();
  agenda_.clear();
  pushed_ = 0;
  if (length_ == 0) return;
  const size_t last = length_ - 1;
  for (size_t y = 0; y < labels_; ++y) {
    const double priority = best_[last * labels_ + y];
    partials_.push_back({static_cast<uint32_t>(last), static_cast<uint32_t>(y),
                         -1, 0.0, priority});
    agenda_.push_back(
        {priority, pushed_++, static_cast<uint32_t>(partials_.size() - 1)});
    std::push_heap(
        agenda_.begin(), agenda_.end(), [](const Entry& a, const Entry& b) {
          return entry_before(a.priority, a.order, b.priority, b.order);
        });
  }
}

// A priority is the score of the best full labelling that the partial path can still become, so
// the first complete path popped is the next best one. With nodes {1, 0} and {0, 2} and no edges,
// the seeds have priorities 1 and 3; popping 3 adds partials of 3 and 2, and the 3 is returned as
// labels 0, 1. The agenda stays in place for the next call.
bool Lattice::next_path(std::vector<uint32_t>* path, double* score) {
  auto before = [](const Entry& a, const Entry& b) {
    return entry_before(a.priority, a.order, b.priority, b.order);
  };
  while (!agenda_.empty()) {
    std::pop_heap(agenda_.begin(), agenda_.end(), before);
    const uint32_t index = agenda_.back().partial;
    agenda_.pop_back();
    // A copy, because the push_back below may move the partials.
    const Partial top = partials_[index];
    if (top.position == 0) {
      // A complete labelling: its priority is its exact score.
      path->resize(length_);
      // Parents lie one position later, so following them from position 0 yields the labels from
      // left to right.
      int32_t at = static_cast<int32_t>(index);
      for (size_t i = 0; i < length_; ++i) {
        (*path)[i] = partials_[at].label;
        at = partials_[at].parent;
      }
      *score = top.priority;
      return true;
    }
    const size_t i = top.position;
    // The suffix leaves out the node score of its own position, because best_ already counts it in
    // the priority; it is added only when the path grows past that position.
    const double through = top.suffix + node(i, top.label);
    for (size_t a = 0; a < labels_; ++a) {
      const double suffix = through + transition(i, a, top.label);
      const double priority = best_[(i - 1) * labels_ + a] + suffix;
      partials_.push_back({static_cast<uint32_t>(i - 1),
                           static_cast<uint32_t>(a),
                           static_cast<int32_t>(index), suffix, priority});
      agenda_.push_back(
          {priority, pushed_++, static_cast<uint32_t>(partials_.size() - 1)});
      std::push_heap(agenda_.begin(), agenda_.end(), before);
    }
  }
  return false;
}

}  // namespace lumeth
