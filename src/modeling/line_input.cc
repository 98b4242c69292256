/*
 * Reads files in binary mode, either line by line through LineInput, which owns its stream, or
 * whole through read_file.
 */
#include "modeling/line_input.h"

#include <cerrno>
#include <cstring>

namespace lumeth {

LineInput::~LineInput() {
  if (file_ != nullptr) std::fclose(file_);
}

bool LineInput::open(const std::string& path, std::string* error) {
  // Opening again drops the earlier file and starts the count and the error flag afresh.
  if (file_ != nullptr) std::fclose(file_);
  file_ = std::fopen(path.c_str(), "rb");
  failed_ = false;
  line_number_ = 0;
  if (file_ == nullptr) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool LineInput::next(std::string* line) {
  line->clear();
  if (file_ == nullptr) return false;
  int c;
  // Tells an empty line, where a "\n" was read, from the end of the file, where nothing was.
  bool any = false;
  while ((c = std::getc(file_)) != EOF) {
    any = true;
    if (c == '\n') break;
    line->push_back(static_cast<char>(c));
  }
  if (c == EOF && std::ferror(file_)) {
    failed_ = true;
    return false;
  }
  if (!any) return false;
  // A "\r" at the end of a last line without "\n" stays.
  if (!line->empty() && line->back() == '\r' && c == '\n') line->pop_back();
  ++line_number_;
  return true;
}

bool read_file(const std::string& path, std::string* text, std::string* error) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  text->clear();
  char buffer[65536];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
    text->append(buffer, got);
  }
  // Must be asked before fclose, after which the stream is gone.
  const bool bad = std::ferror(file) != 0;
  std::fclose(file);
  if (bad) {
    *error = "cannot read " + path;
    return false;
  }
  return true;
}

}  // namespace lumeth
