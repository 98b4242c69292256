// Where the tokens of feature rows lie in their text, recorded by the code
// that writes the rows, so that the tagger takes each row's tokens as they
// are instead of cutting the text apart again.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace lumeth {

struct RowLayout {
  // One line of the text: a row of four tokens written "a\tb\tc\td\n", none
  // empty or holding a TAB, a SPACE or a "\n" (so that the tagger's cut at
  // TAB and SPACE gives exactly these four), or, when `first` is 0, an empty
  // line (a sentence end).
  struct Line {
    uint8_t first = 0;
    uint8_t second = 0;
    // Bit c: token c equals token c of the line before, byte for byte.
    uint8_t repeats = 0;
    uint32_t third = 0;
    uint32_t fourth = 0;

    size_t bytes() const {
      return first == 0 ? 1 : size_t{first} + second + third + fourth + 4;
    }
  };

  // False once a line could not be laid out: the text must then be cut as
  // text. The lines recorded so far are kept but no longer describe it.
  bool valid = true;
  std::vector<Line> lines;
  // For the writer: the class of the last row's character (-1: none, or a
  // sentence end came after it), for the repeats of the next row's second
  // token.
  int last_class = -1;

  void clear() {
    valid = true;
    lines.clear();
    last_class = -1;
  }
  // Appends a sentence end.
  void end_sentence() {
    lines.emplace_back();
    last_class = -1;
  }
  // Appends `other`'s lines, and its fault.
  void append(const RowLayout& other) {
    valid = valid && other.valid;
    if (valid) lines.insert(lines.end(), other.lines.begin(), other.lines.end());
  }
};

}  // namespace lumeth
