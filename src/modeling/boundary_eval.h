// Scoring word boundaries against a gold segmentation: precision, recall
// and F1 of the boundaries, and the calibration of boundary probabilities.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace lumeth {

// Boundaries are word starts at any character of a line but the first.
struct BoundaryCounts {
  uint64_t gold = 0;       // boundaries in the gold segmentation
  uint64_t predicted = 0;  // boundaries the system put
  uint64_t correct = 0;    // put where the gold has one

  // Each is 0 when its denominator is 0.
  double precision() const;
  double recall() const;
  double f1() const;
};

// Adds the boundaries of one line: `gold` and `predicted` hold one flag per
// character (a word begins there), the same number of each; the first
// character is not a boundary.
void count_boundaries(const std::vector<bool>& gold,
                      const std::vector<bool>& predicted,
                      BoundaryCounts* counts);

// Predicted probabilities of word starts against what the gold says, in
// equal-width bins over [0, 1].
class Calibration {
 public:
  struct Bin {
    uint64_t count = 0;
    double probability_sum = 0;  // of the predicted P(B)
    uint64_t starts = 0;         // gold word starts among them
  };

  explicit Calibration(int bins = 10);

  // One character: the predicted probability that a word begins there
  // (clamped to [0, 1]) and whether one does.
  void add(double probability, bool word_start);

  // Sum over the bins of (bin count / all) x |mean P(B) - share of starts|;
  // 0 when nothing was added.
  double expected_error() const;

  const std::vector<Bin>& bins() const { return bins_; }
  uint64_t total() const { return total_; }

 private:
  std::vector<Bin> bins_;
  uint64_t total_ = 0;
};

// A reliability diagram as a standalone SVG document: the mean predicted
// P(B) of every non-empty bin against its share of word starts, the
// diagonal, and the bins' counts as a histogram below. `title` is plain
// text (escaped here).
std::string calibration_svg(const Calibration& calibration,
                            const std::string& title);

}  // namespace lumeth
