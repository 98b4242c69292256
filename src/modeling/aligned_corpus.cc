/*
 * Reads a segmented text, with a plain text beside it when one is given, and aligns the words of
 * each line with the rows made from its plain form. open() comes first, then next() until it
 * returns kEnd or kError; a kSkipped line is counted and reading can go on. check_corpus judges
 * the counts that next() has built up.
 */
#include "modeling/aligned_corpus.h"

#include "modeling/gold_labels.h"

namespace lumeth {

bool AlignedCorpus::open(const std::string& segmented_path,
                         const std::string& plain_path, LineStation* station,
                         std::string* error) {
  segmented_path_ = segmented_path;
  plain_path_ = plain_path;
  has_plain_ = !plain_path.empty();
  // Kept for next(), so the station must outlive the reading.
  station_ = station;
  lines_ = 0;
  skipped_ = 0;
  start_ = TextStart();
  if (!segmented_.open(segmented_path, error)) return false;
  return !has_plain_ || plain_.open(plain_path, error);
}

AlignedCorpus::Step AlignedCorpus::next(AlignedLine* line, std::string* message) {
  if (!segmented_.next(&line->segmented)) {
    if (segmented_.failed()) {
      *message = "cannot read " + segmented_path_;
      return Step::kError;
    }
    // Trying one more plain line at the end of the segmented text is how a longer plain text is
    // noticed.
    if (has_plain_ && plain_.next(&line->plain)) {
      *message = plain_path_ + " has more lines than " + segmented_path_;
      return Step::kError;
    }
    return Step::kEnd;
  }
  ++lines_;
  start_.add_line(line->segmented);
  line->number = segmented_.line_number();
  if (has_plain_) {
    if (!plain_.next(&line->plain)) {
      *message = plain_.failed() ? "cannot read " + plain_path_
                                 : plain_path_ + " has fewer lines than " +
                                       segmented_path_;
      return Step::kError;
    }
  } else {
    line->plain = join_words(line->segmented);
  }
  line->rows.clear();
  station_->append_rows(line->plain, &line->rows);
  if (!align_word_starts(line->rows, line->plain, line->segmented,
                         &line->starts, message)) {
    ++skipped_;
    return Step::kSkipped;
  }
  return Step::kLine;
}

bool check_corpus(const AlignedCorpus& corpus, Encoding encoding,
                        std::string* error) {
  // Text in another encoding may still align in places, as junk.
  const Encoding better =
      better_encoding(corpus.start().text(), encoding, corpus.start().cut());
  // Up to half the lines may be skipped: 5 of 10 passes, 6 does not. A better encoding fails the
  // corpus even when no line was skipped.
  if (corpus.skipped() * 2 <= corpus.lines() && better == Encoding::kNone) return true;
  *error = std::to_string(corpus.skipped()) + " of " + std::to_string(corpus.lines()) +
           " lines could not be aligned";
  if (better != Encoding::kNone) {
    *error += "; " + misread_message("the text", encoding_name(encoding), better);
  }
  return false;
}

}  // namespace lumeth
