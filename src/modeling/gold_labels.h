// Gold word boundaries from a segmented corpus (words separated by ASCII
// spaces), aligned with the feature rows of the same line.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace lumeth {

// The segmented line with its spaces removed: the text the rows must give.
std::string join_words(std::string_view segmented);

// The line without ASCII spaces, tabs and vertical tabs: the bytes the
// analyser keeps as morphemes.
std::string strip_gaps(std::string_view plain);

// Fills `starts` with one flag per feature row of `rows` (empty lines, which
// end sentences, are skipped): true when a word of `segmented` begins at
// that row's character. `plain` is the line the rows were made from. Returns
// false, with the reason in `*why`, when the rows' characters joined differ
// from `plain` without its gaps or from `segmented` without its spaces, or
// when a word would begin inside a character.
bool align_word_starts(std::string_view rows, std::string_view plain,
                       std::string_view segmented, std::vector<bool>* starts,
                       std::string* why);

// Appends `rows` to `out` with a last column added to every non-empty row:
// "B" where `starts` is true, "I" elsewhere. `starts` holds one flag per
// non-empty row.
void append_labelled_rows(std::string_view rows,
                          const std::vector<bool>& starts, std::string* out);

}  // namespace lumeth
