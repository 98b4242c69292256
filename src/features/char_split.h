// Cutting text into characters with their classes, for Shift-JIS, EUC-JP
// and UTF-8; where a character ends is common/charset.h's rule.
#pragma once
#include <cstddef>
#include <string_view>

#include "common/charset.h"
#include "common/encoding.h"
#include "common/string_list.h"
#include "features/char_class.h"

namespace lumeth {

// The length of the character at `pos` (which must lie inside `text`), with
// its class in `*char_class`: the cut of common/charset.h (char_length cuts
// the same way), and the class from the table. One function per encoding
// for the hot path.
inline size_t sjis_char(std::string_view text, size_t pos,
                        const CharClassTable& table, CharClass* char_class) {
  const unsigned char b0 = static_cast<unsigned char>(text[pos]);
  const size_t length = sjis_cut(text, pos);
  if (length == 2) {
    const RowCell rc =
        sjis_to_row_cell(b0, static_cast<unsigned char>(text[pos + 1]));
    *char_class = table.two_byte(rc.row, rc.cell);
  } else if (b0 >= 0xA0 && b0 <= 0xDF) {  // half-width katakana, 0xA0 included
    *char_class = CharClass::kKatakana;
  } else {
    *char_class = table.one_byte(b0);  // a lead byte at the end too
  }
  return length;
}

inline size_t euc_char(std::string_view text, size_t pos,
                       const CharClassTable& table, CharClass* char_class) {
  const unsigned char b0 = static_cast<unsigned char>(text[pos]);
  const size_t length = euc_cut(text, pos);
  if (length == 3) {
    *char_class = CharClass::kKanji;  // JIS X 0212, whatever the bytes
  } else if (length == 2) {
    const unsigned char b1 = static_cast<unsigned char>(text[pos + 1]);
    if (b0 == 0x8E && b1 >= 0xA6 && b1 <= 0xDE) {
      *char_class = CharClass::kKatakana;
    } else {
      // Lead bytes 0x80 to 0x9F give negative rows: two_byte says OTHER.
      *char_class = table.two_byte(b0 - 0xA0, b1 - 0xA0);
    }
  } else {
    *char_class = table.one_byte(b0);
  }
  return length;
}

inline size_t utf8_char(std::string_view text, size_t pos,
                        const CharClassTable& table, CharClass* char_class) {
  char32_t code_point;
  const size_t length = utf8_sequence_length(text, pos, &code_point);
  if (length == 0) {
    *char_class = CharClass::kOther;
    return 1;
  }
  *char_class = code_point < 0x80
                    ? table.one_byte(static_cast<unsigned char>(code_point))
                    : table.unicode(code_point);
  return length;
}

namespace internal {
template <typename Next, typename Visit>
void for_each_char_with(std::string_view text, const CharClassTable& table,
                        Next next, Visit& visit) {
  CharClass char_class;
  for (size_t pos = 0; pos < text.size();) {
    const size_t length = next(text, pos, table, &char_class);
    visit(text.substr(pos, length), char_class);
    pos += length;
  }
}
}  // namespace internal

// Calls visit(character, char_class) for every character of `text` in order,
// the character as a view into `text`. Encoding::kNone visits nothing: no
// splitter is selected.
template <typename Visit>
void for_each_char(std::string_view text, Encoding encoding,
                   const CharClassTable& table, Visit&& visit) {
  switch (encoding) {
    case Encoding::kSjis:
      internal::for_each_char_with(text, table, sjis_char, visit);
      break;
    case Encoding::kEuc:
      internal::for_each_char_with(text, table, euc_char, visit);
      break;
    case Encoding::kUtf8:
      internal::for_each_char_with(text, table, utf8_char, visit);
      break;
    case Encoding::kNone:
      break;
  }
}

// Empty `characters` and `class_names` and fill them with the characters of
// `surface` and their class names, at the same indexes; return the count.
// The characters joined give `surface` back byte for byte.
int split_sjis(std::string_view surface, StringList* characters,
               StringList* class_names);
int split_euc(std::string_view surface, StringList* characters,
              StringList* class_names);
int split_utf8(std::string_view surface, StringList* characters,
               StringList* class_names);

}  // namespace lumeth
