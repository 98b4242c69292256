// Reading a text file line by line as the lumeth program reads its input:
// a line ends at "\n", and a "\r" just before it is not part of the line.
#pragma once
#include <cstddef>
#include <cstdio>
#include <string>

namespace lumeth {

class LineInput {
 public:
  LineInput() = default;
  ~LineInput();
  LineInput(const LineInput&) = delete;
  LineInput& operator=(const LineInput&) = delete;

  // False, with the reason in `*error`, when `path` cannot be opened.
  bool open(const std::string& path, std::string* error);

  // The next line; false at the end of the file or on a read error, which
  // failed() then tells. A last line without "\n" is a line; a "\n" at the
  // very end starts none.
  bool next(std::string* line);

  bool failed() const { return failed_; }
  // Lines read so far: the number of the line next() gave last.
  size_t line_number() const { return line_number_; }

 private:
  std::FILE* file_ = nullptr;
  bool failed_ = false;
  size_t line_number_ = 0;
};

// Reads the whole file at `path` into `*text`; false with the reason in
// `*error`.
bool read_file(const std::string& path, std::string* text, std::string* error);

}  // namespace lumeth
