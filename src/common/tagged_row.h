// The tagged row: one character's feature row as the tagger gives it back,
// with the label field after the feature columns. The feature rows, the
// writer, the word list and the evaluation all read rows through this.
#pragma once
#include <cstddef>
#include <string_view>
#include <vector>

#include "common/string_list.h"

namespace lumeth {

// Columns of every feature row: character, class name, surface form with
// its tag, part of speech with its tag.
constexpr size_t kFeatureColumns = 4;
// The surface form's column: the morpheme, "-", and the character's place
// in it (S alone, B first, I inside, E last).
constexpr size_t kSurfaceColumn = 2;
// The tagger's label field ("B/0.98": label, "/", probability) follows
// them; at -v2 and above every label's field follows it.
constexpr size_t kLabelColumn = kFeatureColumns;

// A label field cut as split_string cuts it at "/": the label is the first
// piece, the probability text the second; a missing piece is empty.
struct LabelField {
  std::string_view name;
  std::string_view probability;
};

inline LabelField split_label_field(std::string_view field,
                                    std::vector<std::string_view>* parts) {
  split_views(field, '/', parts);
  LabelField label;
  if (!parts->empty()) label.name = (*parts)[0];
  if (parts->size() > 1) label.probability = (*parts)[1];
  return label;
}

// The label field of a row cut into columns; empty when the row is short.
inline std::string_view label_field(const std::vector<std::string_view>& columns) {
  return columns.size() > kLabelColumn ? columns[kLabelColumn]
                                       : std::string_view();
}

}  // namespace lumeth
