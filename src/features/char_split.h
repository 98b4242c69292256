// Cutting text into characters: the one place that knows how many bytes a
// character takes in Shift-JIS, EUC-JP and UTF-8, and what class it is.
#pragma once
#include <cstddef>
#include <string_view>

#include "common/encoding.h"
#include "common/string_list.h"
#include "features/char_class.h"

namespace lumeth {

// The length in bytes (1 to 4) of the character that starts at `pos`, cut as
// the splitters below cut it; 0 when `pos` is at or past the end. Every byte
// sequence is cut, valid or not. Encoding::kNone cuts single bytes.
size_t char_length(std::string_view text, size_t pos, Encoding encoding);

// The length of the character at `pos` (which must lie inside `text`), with
// its class in `*char_class`. One function per encoding for the hot path;
// char_length and the split_* functions cut the same way.
inline size_t sjis_char(std::string_view text, size_t pos,
                        const CharClassTable& table, CharClass* char_class) {
  const unsigned char b0 = static_cast<unsigned char>(text[pos]);
  if (b0 <= 0x80) {
    *char_class = table.one_byte(b0);
    return 1;
  }
  if (b0 >= 0xA0 && b0 <= 0xDF) {  // half-width katakana, 0xA0 included
    *char_class = CharClass::kKatakana;
    return 1;
  }
  if (text.size() - pos >= 2) {  // the trail byte is taken whatever it is
    const RowCell rc =
        sjis_to_row_cell(b0, static_cast<unsigned char>(text[pos + 1]));
    *char_class = table.two_byte(rc.row, rc.cell);
    return 2;
  }
  *char_class = table.one_byte(b0);  // a lead byte at the end
  return 1;
}

inline size_t euc_char(std::string_view text, size_t pos,
                       const CharClassTable& table, CharClass* char_class) {
  const size_t left = text.size() - pos;
  const unsigned char b0 = static_cast<unsigned char>(text[pos]);
  if (b0 >= 0x80 && left >= 2) {
    const unsigned char b1 = static_cast<unsigned char>(text[pos + 1]);
    if (b0 == 0x8F && left >= 3 && b1 >= 0x80 &&
        static_cast<unsigned char>(text[pos + 2]) >= 0x80) {
      *char_class = CharClass::kKanji;  // JIS X 0212, whatever the bytes
      return 3;
    }
    if (b1 >= 0x80) {
      if (b0 == 0x8E && b1 >= 0xA6 && b1 <= 0xDE) {
        *char_class = CharClass::kKatakana;
      } else {
        // Lead bytes 0x80 to 0x9F give negative rows: two_byte says OTHER.
        *char_class = table.two_byte(b0 - 0xA0, b1 - 0xA0);
      }
      return 2;
    }
  }
  *char_class = table.one_byte(b0);
  return 1;
}

// The length of the well-formed UTF-8 sequence at `pos`, 0 when the byte
// there starts none (stray continuation byte, overlong form, surrogate,
// code point above U+10FFFF, truncated sequence).
inline size_t utf8_sequence_length(std::string_view text, size_t pos,
                                   char32_t* code_point) {
  const size_t left = text.size() - pos;
  const auto byte = [&](size_t i) {
    return static_cast<unsigned char>(text[pos + i]);
  };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) {
    *code_point = b0;
    return 1;
  }
  const auto cont = [&](size_t i) { return (byte(i) & 0xC0) == 0x80; };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (left < 2 || !cont(1)) return 0;
    *code_point = (char32_t{b0} & 0x1F) << 6 | (byte(1) & 0x3F);
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (left < 3 || !cont(1) || !cont(2)) return 0;
    const unsigned char b1 = byte(1);
    if (b0 == 0xE0 && b1 < 0xA0) return 0;  // overlong
    if (b0 == 0xED && b1 > 0x9F) return 0;  // surrogate
    *code_point = (char32_t{b0} & 0x0F) << 12 | (char32_t{b1} & 0x3F) << 6 |
                  (byte(2) & 0x3F);
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
    const unsigned char b1 = byte(1);
    if (b0 == 0xF0 && b1 < 0x90) return 0;  // overlong
    if (b0 == 0xF4 && b1 > 0x8F) return 0;  // above U+10FFFF
    *code_point = (char32_t{b0} & 0x07) << 18 | (char32_t{b1} & 0x3F) << 12 |
                  (char32_t{byte(2)} & 0x3F) << 6 | (byte(3) & 0x3F);
    return 4;
  }
  return 0;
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
