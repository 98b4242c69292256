// Feature rows for the tagger: one row per character of every morpheme line
// the analyser writes.
#pragma once
#include <string>
#include <string_view>

#include "common/encoding.h"

namespace lumeth {

struct RowLayout;

// Appends one feature row to `rows`: character, class name, surface form
// and part of speech, the last two each followed by "-" and `tag`, the four
// columns joined by tabs and ended by "\n".
void append_feature_row(std::string_view character, std::string_view class_name,
                        std::string_view surface, std::string_view part_of_speech,
                        std::string_view tag, std::string* rows);

// Appends the feature rows of one morpheme line (no line end) to `rows`.
// The line's tab-separated columns are those of split_string: a line of one
// column (no tab, or a lone tab) ends a sentence and appends "\n"; a line of
// no column (the empty line) appends nothing. Otherwise column 0 is the
// surface form and column 3 (column 1 when there are only two or three) the
// part of speech, and every character of the surface form gets one row,
// tagged S (the only character), B, I or E. Encoding::kNone selects no
// splitter: the morpheme has no characters and appends nothing.
void append_morpheme_rows(std::string_view line, Encoding encoding,
                          std::string* rows);

// The same for a line already cut, whose column 0 is `surface` and whose
// part-of-speech column (as above) is `part_of_speech`.
void append_surface_rows(std::string_view surface, std::string_view part_of_speech,
                         Encoding encoding, std::string* rows);

// The same two, recording the layout of every row (and sentence end) they
// append in `layout` (may be null), or marking it invalid where the tagger
// could not take a row's tokens as written (see common/row_layout.h).
void append_morpheme_rows(std::string_view line, Encoding encoding,
                          std::string* rows, RowLayout* layout);
void append_surface_rows(std::string_view surface, std::string_view part_of_speech,
                         Encoding encoding, std::string* rows, RowLayout* layout);

// The same with the -i keyword ("sjis", "euc", "utf8", compared exactly);
// for repeated calls, choose the Encoding once with encoding_from_name.
void append_morpheme_rows(std::string_view line, std::string* rows,
                          std::string_view encoding_name);

}  // namespace lumeth
