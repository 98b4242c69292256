// Telling which encoding a text or a model was made for, so that a run on
// text in the wrong encoding, or with a model for another one, says so
// instead of giving junk without a word.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "common/encoding.h"

namespace lumeth {

// "Shift-JIS", "EUC-JP", "UTF-8"; "none" for kNone.
const char* encoding_display_name(Encoding encoding);

// True when `text` reads as Japanese text in `encoding`: every character is
// well-formed, and half-width katakana are not more common than the other
// characters beyond ASCII (EUC-JP read as Shift-JIS is mostly well-formed,
// but as half-width katakana). ASCII text reads in every encoding.
bool reads_as(std::string_view text, Encoding encoding);

// The encoding in which `text` reads when it does not read in `chosen`
// (tried in the order UTF-8, EUC-JP, Shift-JIS); kNone when it reads in
// `chosen` or in none of them. `cut`: the text may end inside a character,
// which is then not held against it.
Encoding better_encoding(std::string_view text, Encoding chosen, bool cut);

// The encoding most of `strings` (a model's feature strings) read as when
// they do not read as `chosen`; kNone when they do, when they read as no
// encoding, or when there are too few of them to tell.
Encoding better_model_encoding(const std::vector<std::string>& strings,
                               Encoding chosen);

// "the text reads as UTF-8, not as Shift-JIS: try -i utf8", with `what`
// for "the text"; the -i value `chosen_name` may name no encoding.
std::string misread_message(std::string_view what, std::string_view chosen_name,
                            Encoding better);

// Gathers the start of an input, line by line, up to kBytes.
class TextStart {
 public:
  static constexpr size_t kBytes = 64 << 10;

  // False once the start is complete.
  bool add_line(std::string_view line);
  const std::string& text() const { return text_; }
  // A line was cut short.
  bool cut() const { return cut_; }

 private:
  std::string text_;
  bool cut_ = false;
};

// One line for standard error when the start of the input does not read in
// the encoding the -i value `chosen_name` names but reads in another;
// "" otherwise. `program` starts the line.
std::string input_encoding_hint(std::string_view program, const TextStart& start,
                                 std::string_view chosen_name);

// One line for standard error when the model's feature strings (`sample`,
// see CRFPP::Model::textSample) are not in the input's encoding, saying
// which encoding the model looks made for; "" otherwise.
std::string model_encoding_hint(std::string_view program,
                                std::string_view model_path,
                                const std::vector<std::string>& sample,
                                std::string_view chosen_name);

}  // namespace lumeth
