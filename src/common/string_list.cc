/*
 * Cuts text into fields by alternately skipping a run of delimiters and taking the bytes up to the
 * next one. Both functions run the same loop, one copying the pieces and one pointing into the
 * text, so a change to the cutting rules must be made in both.
 */
#include "common/string_list.h"

namespace lumeth {

void split_string(std::string_view text, std::string_view delimiters,
                  StringList* pieces) {
  pieces->clear();
  if (text.empty()) return;
  bool is_delimiter[256] = {};
  for (char c : delimiters) is_delimiter[static_cast<unsigned char>(c)] = true;
  auto delim = [&](size_t i) {
    return is_delimiter[static_cast<unsigned char>(text[i])];
  };
  size_t pos = 0;
  while (true) {
    while (pos < text.size() && delim(pos)) ++pos;
    if (pos == text.size()) {
      // "a/" stores "a" and stops at the slash; the next round skips to the end and lands here.
      // Plain "a" returns after its piece instead.
      pieces->emplace_back();
      return;
    }
    size_t start = pos;
    while (pos < text.size() && !delim(pos)) ++pos;
    pieces->emplace_back(text.substr(start, pos - start));
    if (pos == text.size()) return;
  }
}

void split_views(std::string_view text, char delimiter,
                 std::vector<std::string_view>* pieces) {
  pieces->clear();
  if (text.empty()) return;
  size_t pos = 0;
  while (true) {
    while (pos < text.size() && text[pos] == delimiter) ++pos;
    if (pos == text.size()) {
      pieces->emplace_back();
      return;
    }
    size_t end = text.find(delimiter, pos);
    if (end == std::string_view::npos) end = text.size();
    pieces->push_back(text.substr(pos, end - pos));
    if (end == text.size()) return;
    pos = end;
  }
}

}  // namespace lumeth
