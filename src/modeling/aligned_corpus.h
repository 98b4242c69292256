// A segmented corpus read line by line, each line with its feature rows (the
// line station's, as lumeth tags them) and the gold word start of every row.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "common/encoding_guess.h"
#include "modeling/line_input.h"
#include "station/line_station.h"

namespace lumeth {

struct AlignedLine {
  size_t number = 0;       // 1-based, in the segmented file
  std::string plain;       // the text the rows were made from
  std::string segmented;
  std::string rows;        // feature rows; sentences end with an empty line
  std::vector<bool> starts;  // per non-empty row: a gold word begins there
};

class AlignedCorpus {
 public:
  enum class Step { kLine, kSkipped, kEnd, kError };

  // `plain_path` empty: each segmented line without its spaces is the text.
  // Otherwise line n of `plain_path` is the text of line n, keeping its own
  // spaces. The rows come from `station`, which must outlive the corpus.
  bool open(const std::string& segmented_path, const std::string& plain_path,
            LineStation* station, std::string* error);

  // Reads the next line into `*line`. kLine: aligned; kSkipped: the line
  // cannot be aligned, `*message` says why; kEnd: no line left; kError: a
  // file cannot be read, or the plain file has fewer or more lines than the
  // segmented one, `*message` says which.
  Step next(AlignedLine* line, std::string* message);

  size_t lines() const { return lines_; }
  size_t skipped() const { return skipped_; }
  // The start of the segmented file, for telling its encoding.
  const TextStart& start() const { return start_; }

 private:
  LineInput segmented_;
  LineInput plain_;
  std::string segmented_path_;
  std::string plain_path_;
  bool has_plain_ = false;
  LineStation* station_ = nullptr;
  size_t lines_ = 0;
  size_t skipped_ = 0;
  TextStart start_;
};

// False, with a message, when more than half of the lines read so far
// could not be aligned, or when the text does not read in `encoding` but in
// another; the message then names the -i value that fits.
bool check_corpus(const AlignedCorpus& corpus, Encoding encoding,
                        std::string* error);

}  // namespace lumeth
