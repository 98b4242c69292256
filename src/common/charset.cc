/*
 * Cuts characters by the byte rules of the given encoding and looks up JIS X 0208 code points in
 * one flat table.
 */
#include "common/charset.h"

namespace lumeth {
namespace {

// The code point of every JIS X 0208 row 1..94 and cell 1..94, 0 if none.
constexpr char16_t kJis0208Unicode[94 * 94] = {
#include "common/jis0208_unicode.inc"
};

}  // namespace

size_t char_length(std::string_view text, size_t pos, Encoding encoding) {
  if (pos >= text.size()) return 0;
  switch (encoding) {
    case Encoding::kSjis:
      return sjis_cut(text, pos);
    case Encoding::kEuc:
      return euc_cut(text, pos);
    case Encoding::kUtf8: {
      char32_t code_point;
      const size_t length = utf8_sequence_length(text, pos, &code_point);
      // A malformed byte counts as one character, so a caller that advances by the result still
      // moves on.
      return length == 0 ? 1 : length;
    }
    case Encoding::kNone:
      break;
  }
  return 1;
}

char32_t jis0208_code_point(int row, int cell) {
  if (row < 1 || row > 94 || cell < 1 || cell > 94) return 0;
  // Rows lie end to end: row 16, cell 1 is at 15 * 94 + 0 = 1410.
  return kJis0208Unicode[(row - 1) * 94 + (cell - 1)];
}

}  // namespace lumeth
