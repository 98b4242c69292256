// Reads a file line by line in large blocks, as the program's input loop does.
#pragma once
#include <cstdio>
#include <string>
#include <string_view>

#include "common/encoding.h"

namespace lumeth {

// A line ends at "\n", which is not part of it, nor is a "\r" right before
// it. A last line without "\n" is a line too; a "\n" at the very end of the
// file starts none. NUL bytes are ordinary bytes.
class LineReader {
 public:
  explicit LineReader(std::FILE* file) : file_(file) {}
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Fills `line` with the next line; false at the end of the file or on a
  // read error (see error()).
  bool next(std::string* line);
  // Same, but a line longer than `max_bytes` + 3 bytes (`max_bytes` at
  // least 4) may come in pieces of at most `max_bytes` (the last one up to
  // `max_bytes` + 4), each cut after a whole character of `encoding` as the
  // splitters cut it; `*line_ends` says whether the piece is the last of
  // its line. The pieces put together are the line.
  bool next_piece(std::string* piece, size_t max_bytes, Encoding encoding,
                  bool* line_ends);
  bool error() const { return error_; }

 private:
  bool fill();

  std::FILE* file_;
  std::string buffer_;
  size_t pos_ = 0;
  bool eof_ = false;
  bool error_ = false;
};

}  // namespace lumeth
