#include "station/line_reader.h"

#include <cstring>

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

}  // namespace lumeth
