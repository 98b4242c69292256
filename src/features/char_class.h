// Character classes: the class table that names every character's class in
// the feature rows, for Shift-JIS, EUC-JP and UTF-8 text alike.
#pragma once
#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace lumeth {

// The codes are fixed: tables and tests refer to them by value.
enum class CharClass : uint8_t {
  kOther = 0,
  kKanji = 1,
  kSymbol = 2,
  kHyphen = 3,
  kMoney = 4,
  kAlphanumeric = 5,
  kKanjiNumeric = 6,
  kCapAlpha = 7,
  kAlpha = 8,
  kHiragana = 9,
  kKatakana = 10,
  kGreek = 11,
  kCyrillic = 12,
  kSpace = 13,
};

constexpr int kCharClassCount = 14;

// The name written into feature rows, such as "KANJI". A code outside the
// fourteen gives "OTHER".
std::string_view char_class_name(CharClass char_class);

// A JIS X 0208 row (ku) and cell (ten). Out-of-range values are possible for
// malformed input; CharClassTable::two_byte answers OTHER for them.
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

// The class of every JIS X 0208 row and cell, of every byte, and of every
// Unicode code point. Constant once built; use the shared char_class_table().
class CharClassTable {
 public:
  static constexpr int kRowCells = 96;

  CharClassTable();
  CharClassTable(const CharClassTable&) = delete;
  CharClassTable& operator=(const CharClassTable&) = delete;

  CharClass one_byte(unsigned char byte) const {
    return static_cast<CharClass>(one_byte_[byte]);
  }

  // OTHER for a row or cell outside 0 to 95: the table holds no such cell.
  CharClass two_byte(int row, int cell) const {
    if (static_cast<unsigned>(row) >= kRowCells ||
        static_cast<unsigned>(cell) >= kRowCells) {
      return CharClass::kOther;
    }
    return static_cast<CharClass>(two_byte_[row * kRowCells + cell]);
  }

  // The class of a Unicode code point above 0x7F (below it, one_byte); a
  // JIS X 0208 character gets the class of its row and cell.
  CharClass unicode(char32_t code_point) const {
    if (code_point < 0x10000) return static_cast<CharClass>(bmp_[code_point]);
    return supplementary_class(code_point);
  }

 private:
  static CharClass supplementary_class(char32_t code_point);

  std::array<uint8_t, kRowCells * kRowCells> two_byte_;
  std::array<uint8_t, 256> one_byte_;
  std::vector<uint8_t> bmp_;  // one code per code point below 0x10000
};

// The table shared by the whole process, built on first use.
const CharClassTable& char_class_table();

}  // namespace lumeth
