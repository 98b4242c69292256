// The byte rules of the three input charsets, in one place for the splitters,
// the class table, the transcoder and the analyser: where a character ends
// in Shift-JIS, EUC-JP and UTF-8, the JIS X 0208 row and cell of a
// two-byte character, and the code point of a row and cell.
#pragma once
#include <cstddef>
#include <string_view>

#include "common/encoding.h"

namespace lumeth {

// A JIS X 0208 row (ku) and cell (ten). Out-of-range values are possible for
// malformed input; readers check them.
struct RowCell {
  int row;
  int cell;
};

// The row and cell of the Shift-JIS two-byte character `lead` `trail`, by
// the standard conversion; lead bytes 0xF0 and above give rows beyond 94.
inline RowCell sjis_to_row_cell(unsigned char lead, unsigned char trail) {
  const int d = trail < 0x9F ? 1 : 0;
  const int row = lead < 0xA0 ? 2 * (lead - 0x70) - 0x20 - d
                              : 2 * (lead - 0xB0) - 0x20 - d;
  int cell;
  if (trail <= 0x7F) {
    cell = trail - 0x1F - 0x20;
  } else if (trail <= 0x9E) {
    cell = trail - 0x20 - 0x20;
  } else {
    cell = trail - 0x7E - 0x20;
  }
  return {row, cell};
}

// The Shift-JIS code (lead << 8 | trail) of JIS X 0208 row and cell, 1-94 each.
inline unsigned sjis_of_row_cell(int row, int cell) {
  const int lead = (row + 1) / 2 + (row <= 62 ? 0x80 : 0xC0);
  int trail = (row % 2 == 1 ? cell - 1 : cell + 93) + 0x40;
  if (trail >= 0x7F) ++trail;
  return static_cast<unsigned>(lead << 8 | trail);
}

// True for a byte that can follow a Shift-JIS lead byte.
inline bool is_sjis_trail(unsigned char byte) {
  return (byte >= 0x40 && byte <= 0x7E) || (byte >= 0x80 && byte <= 0xFC);
}

// A Shift-JIS byte that is a character by itself: ASCII, 0x80, and the
// half-width katakana block 0xA0-0xDF (0xA0 included).
inline bool is_sjis_single(unsigned char byte) {
  return byte <= 0x80 || (byte >= 0xA0 && byte <= 0xDF);
}

// How the splitters cut Shift-JIS: every other byte leads, and takes the
// next byte whatever it is; a lead byte at the end stands alone.
inline size_t sjis_cut(std::string_view text, size_t pos) {
  return is_sjis_single(static_cast<unsigned char>(text[pos])) ||
                 text.size() - pos < 2
             ? 1
             : 2;
}

// How the splitters cut EUC-JP: 0x8F and two high bytes, or two high bytes,
// make one character; any other byte stands alone.
inline size_t euc_cut(std::string_view text, size_t pos) {
  const size_t left = text.size() - pos;
  const auto high = [&](size_t i) {
    return static_cast<unsigned char>(text[pos + i]) >= 0x80;
  };
  if (!high(0) || left < 2 || !high(1)) return 1;
  if (static_cast<unsigned char>(text[pos]) == 0x8F && left >= 3 && high(2)) {
    return 3;
  }
  return 2;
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

// The length in bytes (1 to 4) of the character that starts at `pos`, cut as
// the splitters cut it; 0 when `pos` is at or past the end. Every byte
// sequence is cut, valid or not: a byte that starts no UTF-8 sequence stands
// alone. Encoding::kNone cuts single bytes.
size_t char_length(std::string_view text, size_t pos, Encoding encoding);

// The code point of JIS X 0208 row and cell (1-94 each) as glibc's EUC-JP
// converter gives it; 0 for a cell that holds no character or lies outside.
char32_t jis0208_code_point(int row, int cell);

}  // namespace lumeth
