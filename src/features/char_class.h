// Character classes: the class table that names every character's class in
// the feature rows, for Shift-JIS, EUC-JP and UTF-8 text alike.
#pragma once
#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/charset.h"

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
