// How the "word" format reads one input line's tagged rows, shared by the
// writer and by callers that want the words themselves.
#pragma once
#include <string_view>
#include <vector>

#include "common/number.h"
#include "common/string_list.h"
#include "common/tagged_row.h"

namespace lumeth {

// Walks `rows` (the tagger's summary line, one row per character and the
// empty row of each sentence) as the "word" format does and tells `sink`:
//   sink.line(text)     a row of one column (the summary line), printed as is;
//   sink.piece(text)    the next character of the word being built;
//   sink.word_end(p)    the word ends here, with the probability printed
//                       after it: the product of its characters' label
//                       probabilities.
// A word ends before every "B" character but the line's first and at each
// empty row, so a sentence after the line's first opens with an empty word.
// Where the walk stands between the parts of one line given in turn.
struct WordReadState {
  double p = 1.0;
  bool first = true;
};

// Walks `rows` as a continuation of the rows `state` has seen: a line given
// in parts reads as if its rows had come at once.
template <typename Rows, typename Sink>
void read_words(const Rows& rows, Sink& sink, WordReadState* state) {
  std::vector<std::string_view> columns;
  std::vector<std::string_view> parts;
  double& p = state->p;
  bool& first = state->first;
  for (const auto& row : rows) {
    split_views(row, '\t', &columns);
    if (columns.empty()) {
      sink.word_end(p);
      continue;
    }
    if (columns.size() == 1) {
      sink.line(columns[0]);
      continue;
    }
    const LabelField label = split_label_field(label_field(columns), &parts);
    const double x = parse_double(label.probability);
    p = x * p;
    if (label.name != "B") {
      sink.piece(columns[0]);
    } else if (first) {
      sink.piece(columns[0]);
      first = false;
      p = x;
    } else {
      sink.word_end(p);
      sink.piece(columns[0]);
      p = x;
    }
  }
}

template <typename Rows, typename Sink>
void read_words(const Rows& rows, Sink& sink) {
  WordReadState state;
  read_words(rows, sink, &state);
}

}  // namespace lumeth
