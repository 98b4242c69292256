// The word list's candidates worked out the plain way, for the tests to
// compare the real ones with.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

namespace lumeth::testing_candidates {

// One character of a sentence with its label probabilities.
struct Row {
  std::string text;
  double begin, inside;
};

// Calls add(word, q) for every stretch of up to `max_length` rows of the
// sentence, in the word list's order, q being the product of the stretch's
// label probabilities and of a word beginning right after it.
template <class Add>
void for_each_candidate(const std::vector<Row>& sentence, size_t max_length, Add add) {
  const size_t n = sentence.size();
  for (size_t i = 0; i < n; ++i) {
    std::string word;
    double product = 1.0;
    for (size_t j = 0; j < max_length && i + j < n; ++j) {
      word += sentence[i + j].text;
      product *= j == 0 ? sentence[i + j].begin : sentence[i + j].inside;
      const double w = i + j + 1 == n ? 1.0 : sentence[i + j + 1].begin;
      add(word, w * product);
    }
  }
}

}  // namespace lumeth::testing_candidates
