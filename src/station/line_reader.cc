#include "station/line_reader.h"

#include <algorithm>
#include <cstring>

#include "common/charset.h"

namespace lumeth {

constexpr size_t kBlockBytes = 1 << 16;

bool LineReader::fill() {
  if (eof_) return false;
  buffer_.erase(0, pos_);
  pos_ = 0;
  size_t old_size = buffer_.size();
  buffer_.resize(old_size + kBlockBytes);
  size_t got = std::fread(&buffer_[old_size], 1, kBlockBytes, file_);
  buffer_.resize(old_size + got);
  if (got < kBlockBytes) {
    eof_ = true;
    error_ = std::ferror(file_) != 0;
  }
  return got > 0;
}

bool LineReader::next(std::string* line) {
  size_t scanned = pos_;
  while (true) {
    const char* start = buffer_.data() + scanned;
    const void* nl = std::memchr(start, '\n', buffer_.size() - scanned);
    if (nl != nullptr) {
      size_t end = static_cast<const char*>(nl) - buffer_.data();
      size_t stop = end;
      if (stop > pos_ && buffer_[stop - 1] == '\r') --stop;
      line->assign(buffer_, pos_, stop - pos_);
      pos_ = end + 1;
      return true;
    }
    scanned = buffer_.size() - pos_;  // offset after fill() moves the data
    if (!fill()) {
      if (pos_ >= buffer_.size()) return false;
      size_t stop = buffer_.size();
      line->assign(buffer_, pos_, stop - pos_);
      pos_ = buffer_.size();
      return true;
    }
    scanned += pos_;
  }
}

bool LineReader::next_piece(std::string* piece, size_t max_bytes, Encoding encoding,
                            bool* line_ends) {
  // Past max_bytes + 4 bytes without a line end, the line is surely longer
  // than max_bytes + 3, and every character that may end at the cut is
  // whole in the buffer (none is longer than 4 bytes).
  const size_t window = max_bytes + 5;
  size_t scanned = 0;  // bytes after pos_ known to hold no "\n"
  while (true) {
    const size_t have = buffer_.size() - pos_;
    const size_t look = std::min(have, window);
    if (look > scanned) {
      const char* start = buffer_.data() + pos_;
      const void* nl = std::memchr(start + scanned, '\n', look - scanned);
      if (nl != nullptr) {
        size_t end = static_cast<const char*>(nl) - buffer_.data();
        size_t stop = end;
        if (stop > pos_ && buffer_[stop - 1] == '\r') --stop;
        piece->assign(buffer_, pos_, stop - pos_);
        pos_ = end + 1;
        *line_ends = true;
        return true;
      }
      scanned = look;
    }
    if (have >= window) {
      // Whole characters as far as they fit; the byte after the cut is no
      // "\n", so a "\r" before it stays part of the line.
      const std::string_view rest(buffer_.data() + pos_, have);
      size_t cut = 0;
      while (true) {
        const size_t n = char_length(rest, cut, encoding);
        if (n == 0 || cut + n > max_bytes) break;
        cut += n;
      }
      piece->assign(buffer_, pos_, cut);
      pos_ += cut;
      *line_ends = false;
      return true;
    }
    if (!fill()) {  // fill() keeps the bytes after pos_, now from 0
      if (pos_ >= buffer_.size()) return false;
      piece->assign(buffer_, pos_, buffer_.size() - pos_);
      pos_ = buffer_.size();
      *line_ends = true;
      return true;
    }
  }
}

}  // namespace lumeth
