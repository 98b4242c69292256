// StringList and split_string: the field splitting that every station uses.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace lumeth {

// An ordered list of strings that owns its strings.
using StringList = std::vector<std::string>;

// Empties `pieces` and fills it with the pieces of `text` cut at any byte of
// `delimiters`. Leading delimiters give no piece, a run of delimiters counts
// as one, and a text that ends with delimiters gets one empty last piece.
void split_string(std::string_view text, std::string_view delimiters,
                  StringList* pieces);

// Single-delimiter form of split_string for the hot paths; same pieces, but
// as views into `text` (valid while `text` is).
void split_views(std::string_view text, char delimiter,
                 std::vector<std::string_view>* pieces);

}  // namespace lumeth
