// Turning one line of text into the tagger's feature rows, the way the
// lumeth program does it: analyser, then one row per character.
#pragma once
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/encoding.h"
#include "tessra/analyser.h"

namespace lumeth {

// The analyser's option vector of the lumeth program for input in
// `encoding` (and a MeCab resource file when `rc_path` is not empty),
// without the terminating null element.
std::vector<std::string> analyser_arguments(Encoding encoding,
                                            const std::string& rc_path);

// Appends the feature rows of an analysis (morpheme lines ending with "\n")
// to `rows`: the analysis is cut at every "\n", empty pieces between two
// line ends included, and each piece goes through append_morpheme_rows.
void append_analysis_rows(std::string_view analysis, Encoding encoding,
                          std::string* rows);

// An analyser configured as the lumeth program configures it.
class LineRowMaker {
 public:
  // Nothing, with the reason in `*error`, when `encoding` is kNone or the
  // analyser cannot be set up.
  static std::unique_ptr<LineRowMaker> create(Encoding encoding,
                                              const std::string& rc_path,
                                              std::string* error);

  // Appends the feature rows of `line` (no line end) to `rows`; the rows of
  // each sentence the analyser finds end with an empty line.
  void append_rows(std::string_view line, std::string* rows);

  Encoding encoding() const { return encoding_; }

 private:
  LineRowMaker(std::unique_ptr<Analyser> analyser, Encoding encoding)
      : analyser_(std::move(analyser)), encoding_(encoding) {}

  std::unique_ptr<Analyser> analyser_;
  Encoding encoding_;
};

}  // namespace lumeth
