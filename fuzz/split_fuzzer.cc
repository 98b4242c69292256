// Field splitting on any text and delimiter set. Input: one byte n, then n
// % 4 delimiter bytes, then the text.
#include <string>
#include <vector>

#include "common/string_list.h"
#include "fuzz/fuzz_support.h"

namespace lumeth::fuzz {
namespace {

// The rules, written out the plain way: leading delimiters give no piece,
// a run of them separates like one, trailing ones give one empty piece.
StringList reference_split(std::string_view text, std::string_view delimiters) {
  auto is_delimiter = [&](char c) {
    return delimiters.find(c) != std::string_view::npos;
  };
  StringList pieces;
  std::string piece;
  bool in_piece = false;
  bool trailing = false;
  for (char c : text) {
    if (is_delimiter(c)) {
      if (in_piece) pieces.push_back(piece);
      piece.clear();
      in_piece = false;
      trailing = true;
    } else {
      piece.push_back(c);
      in_piece = true;
      trailing = false;
    }
  }
  if (in_piece) pieces.push_back(piece);
  if (trailing) pieces.emplace_back();
  return pieces;
}

}  // namespace
}  // namespace lumeth::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lumeth;
  using namespace lumeth::fuzz;
  std::string_view text = as_text(data, size);
  const size_t count = std::min<size_t>(take_byte(&text) % 4, text.size());
  const std::string_view delimiters = text.substr(0, count);
  text.remove_prefix(count);

  StringList pieces = {"left", "over"};
  split_string(text, delimiters, &pieces);
  expect(pieces == reference_split(text, delimiters),
         "split_string follows its rules");

  if (delimiters.size() == 1) {
    std::vector<std::string_view> views = {"left over"};
    split_views(text, delimiters[0], &views);
    expect(views.size() == pieces.size(), "split_views gives as many pieces");
    for (size_t i = 0; i < views.size(); ++i) {
      expect(views[i] == pieces[i], "split_views gives the same pieces");
      expect(views[i].empty() ||
                 (views[i].data() >= text.data() &&
                  views[i].data() + views[i].size() <= text.data() + text.size()),
             "a view points into the text");
    }
  }
  return 0;
}
