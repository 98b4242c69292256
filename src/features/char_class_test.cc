/*
 * Pins the class table by value: its names, its two-byte, one-byte and Unicode parts, and the
 * Shift-JIS arithmetic that turns a byte pair into a row and cell. Boundary cases sit on both
 * sides of a range, so a range moved by one cell, byte or code point fails by itself. The table
 * tests read the one shared char_class_table(), which is constant once built, so they depend on no
 * order. The row and cell results that fall outside the table come back in the two-byte cases,
 * which ties the conversion to the bounds check.
 */
#include "features/char_class.h"

#include <gtest/gtest.h>

#include <string>

namespace lumeth {
namespace {

using C = CharClass;

TEST(CharClassName, NamesEveryCodeAndFallsBackToOther) {
  const std::string_view kNames[kCharClassCount] = {
      "OTHER", "KANJI", "SYMBOL", "HYPHEN", "MONEY", "ALPHANUMERIC",
      "KANJINUMERIC", "CAPALPHA", "ALPHA", "HIRAGANA", "KATAKANA", "GREEK",
      "CYRILLIC", "SPACE"};
  // The index doubles as the enum code, so kNames has to stay in code order: entry 6 must be the
  // name of kKanjiNumeric.
  for (int code = 0; code < kCharClassCount; ++code) {
    EXPECT_EQ(char_class_name(static_cast<CharClass>(code)), kNames[code]);
  }
  // 14 is the first code after kSpace and 255 the largest the uint8_t base can hold. Both casts
  // are well defined because the enum has a fixed underlying type.
  EXPECT_EQ(char_class_name(static_cast<CharClass>(14)), "OTHER");
  EXPECT_EQ(char_class_name(static_cast<CharClass>(255)), "OTHER");
}

// Cell numbers in row 3 are the ASCII code less 0x20: digits start at cell 16 (0x30), capitals at
// 33 (0x41) and small letters at 65 (0x61). The gaps between them are OTHER.
TEST(CharClassTable, TwoBytePartAtEveryBoundary) {
  struct Case {
    int row, cell;
    CharClass want;
  };
  // Rows and cells 0 and 95 are stored but hold no character. The last cases need both coordinates
  // checked separately: 1,-1 would land on index 95 and 1,96 on index 192, both inside the array
  // but belonging to other cells. The pair -32,-31 is what EUC-JP bytes 0x80 0x81 give, and 126,97
  // is Shift-JIS 0xFF 0xFF.
  const Case kCases[] = {
      {0, 0, C::kOther},     {0, 1, C::kOther},     {1, 0, C::kOther},
      {1, 1, C::kSpace},     {1, 2, C::kSymbol},    {1, 27, C::kSymbol},  // 〇
      {1, 28, C::kHyphen},   {1, 29, C::kSymbol},   {1, 78, C::kSymbol},
      {1, 79, C::kMoney},    {1, 82, C::kMoney},    {1, 83, C::kSymbol},
      {1, 94, C::kSymbol},   {1, 95, C::kOther},    {2, 1, C::kSymbol},
      {2, 84, C::kSymbol},   {2, 85, C::kOther},    {2, 94, C::kOther},
      {3, 15, C::kOther},    {3, 16, C::kAlphanumeric}, {3, 25, C::kAlphanumeric},
      {3, 26, C::kOther},    {3, 32, C::kOther},    {3, 33, C::kCapAlpha},
      {3, 58, C::kCapAlpha}, {3, 59, C::kOther},    {3, 64, C::kOther},
      {3, 65, C::kAlpha},    {3, 90, C::kAlpha},    {3, 91, C::kOther},
      {4, 0, C::kOther},     {4, 1, C::kHiragana},  {4, 83, C::kHiragana},
      {4, 84, C::kOther},    {5, 1, C::kKatakana},  {5, 86, C::kKatakana},
      {5, 87, C::kOther},    {6, 1, C::kGreek},     {6, 25, C::kGreek},
      {6, 56, C::kGreek},    {6, 57, C::kOther},    {7, 1, C::kCyrillic},
      {7, 34, C::kCyrillic}, {7, 81, C::kCyrillic}, {7, 82, C::kOther},
      {8, 1, C::kOther},     {13, 1, C::kOther},    {15, 94, C::kOther},
      {16, 0, C::kOther},    {16, 1, C::kKanji},    {16, 76, C::kKanji},  // 一
      {84, 6, C::kKanji},    {85, 1, C::kKanji},    {94, 94, C::kKanji},
      {16, 95, C::kOther},   {94, 95, C::kOther},   {95, 1, C::kOther},
      {95, 95, C::kOther},
      // No cell in the table: never read, always OTHER.
      {-1, 1, C::kOther},    {1, -1, C::kOther},    {96, 1, C::kOther},
      {1, 96, C::kOther},    {-32, -31, C::kOther}, {126, 97, C::kOther},
      {1 << 30, 1, C::kOther},
  };
  const CharClassTable& table = char_class_table();
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.row) + "-" + std::to_string(c.cell));
    EXPECT_EQ(table.two_byte(c.row, c.cell), c.want);
  }
}

// The two checks work together: a cell found but not listed fails inside the loop, and a listed
// cell that lost its class makes the count fall short of 14. The character 一 (16-76) is
// deliberately absent, being KANJI in the table.
TEST(CharClassTable, ExactlyTheFourteenKanjiNumerals) {
  // 億 九 五 三 四 七 十 千 兆 二 八 百 万 六
  const RowCell kNumerals[] = {
      {18, 15}, {22, 69}, {24, 62}, {27, 16}, {27, 45}, {28, 23}, {29, 29},
      {32, 73}, {35, 91}, {38, 83}, {40, 12}, {41, 20}, {43, 92}, {47, 27}};
  const CharClassTable& table = char_class_table();
  int found = 0;
  for (int row = 0; row < 96; ++row) {
    for (int cell = 0; cell < 96; ++cell) {
      if (table.two_byte(row, cell) != C::kKanjiNumeric) continue;
      ++found;
      bool listed = false;
      for (const RowCell& rc : kNumerals) {
        listed = listed || (rc.row == row && rc.cell == cell);
      }
      EXPECT_TRUE(listed) << row << "-" << cell;
    }
  }
  EXPECT_EQ(found, 14);
}

TEST(CharClassTable, OneBytePartAtEveryBoundary) {
  struct Case {
    // Held as int so that a failure prints a hex number; an unsigned char would print as a
    // character.
    int byte;
    CharClass want;
  };
  // The space 0x20 is OTHER, unlike the full-width space at 1-1. Bytes from 0x80 up are OTHER here
  // even where Shift-JIS has half-width katakana, such as 0xB1: sjis_char decides those before it
  // asks the table.
  const Case kCases[] = {
      {0x00, C::kOther},  {0x09, C::kOther},        {0x20, C::kOther},
      {0x21, C::kSymbol}, {0x23, C::kSymbol},       {0x24, C::kMoney},
      {0x25, C::kSymbol}, {0x2F, C::kSymbol},       {0x30, C::kAlphanumeric},
      {0x39, C::kAlphanumeric}, {0x3A, C::kSymbol}, {0x40, C::kSymbol},
      {0x41, C::kCapAlpha}, {0x5A, C::kCapAlpha},   {0x5B, C::kSymbol},
      {0x5C, C::kMoney},  {0x5D, C::kSymbol},       {0x60, C::kSymbol},
      {0x61, C::kAlpha},  {0x7A, C::kAlpha},        {0x7B, C::kSymbol},
      {0x7E, C::kSymbol}, {0x7F, C::kOther},        {0x80, C::kOther},
      {0xA0, C::kOther},  {0xB1, C::kOther},        {0xFF, C::kOther},
  };
  const CharClassTable& table = char_class_table();
  for (const Case& c : kCases) {
    EXPECT_EQ(table.one_byte(static_cast<unsigned char>(c.byte)), c.want)
        << std::hex << c.byte;
  }
}

TEST(SjisToRowCell, StandardConversionAndRowsBeyondTheSet) {
  struct Case {
    int lead, trail, row, cell;
  };
  // A lead byte covers two rows and the trail picks one. For 0x88 0x9F the lead gives rows 15 and
  // 16, a trail from 0x9F up takes the second, and the cell is 0x9F - 0x9E = 1. Leads from 0xE0
  // carry on at row 63. Bad trails are not clamped: 0x00 gives cell -63, which two_byte later
  // turns into OTHER.
  const Case kCases[] = {
      {0x81, 0x40, 1, 1},    // 　
      {0x81, 0x7E, 1, 63},   // ×
      {0x81, 0x80, 1, 64},   // ÷ (0x7F is skipped)
      {0x81, 0x9E, 1, 94},
      {0x81, 0x9F, 2, 1},
      {0x81, 0xFC, 2, 94},
      {0x88, 0x9F, 16, 1},   // 亜
      {0x9F, 0xFC, 62, 94},
      {0xE0, 0x40, 63, 1},
      {0xEA, 0xA4, 84, 6},   // 熙
      {0xEF, 0xFC, 94, 94},
      {0xF0, 0x40, 95, 1},
      {0xF0, 0x9F, 96, 1},
      {0xFF, 0xFF, 126, 97},
      {0x81, 0x00, 1, -63},
      {0x81, 0x3F, 1, 0},
  };
  for (const Case& c : kCases) {
    const RowCell got = sjis_to_row_cell(static_cast<unsigned char>(c.lead),
                                         static_cast<unsigned char>(c.trail));
    EXPECT_EQ(got.row, c.row) << std::hex << c.lead << " " << c.trail;
    EXPECT_EQ(got.cell, c.cell) << std::hex << c.lead << " " << c.trail;
  }
}

TEST(CharClassTable, UnicodeByJisCounterpartAndBlock) {
  struct Case {
    char32_t code_point;
    CharClass want;
  };
  // A character of the set takes the class of its cell even against its block: U+30FB lies among
  // the katakana but is SYMBOL, while U+3094, outside the set, falls back to HIRAGANA. U+FFFF
  // reads the last entry of the stored plane, and from U+10000 the class is computed instead. Code
  // points below 0x80 are left out because utf8_char sends them to one_byte.
  const Case kCases[] = {
      {0x3000, C::kSpace},     {0x30FC, C::kHyphen},    {0x3007, C::kSymbol},
      {0x4E00, C::kKanji},     {0x4E8C, C::kKanjiNumeric}, {0x5104, C::kKanjiNumeric},
      {0xFFE5, C::kMoney},     {0xFF04, C::kMoney},     {0x00A2, C::kMoney},
      {0x00A3, C::kMoney},     {0x00AC, C::kSymbol},    {0x00D7, C::kSymbol},
      {0x3042, C::kHiragana},  {0x3094, C::kHiragana /* ゔ, not in the set */},
      {0x309B, C::kSymbol},    {0x309F, C::kHiragana},  {0x30A2, C::kKatakana},
      {0x30FB, C::kSymbol},    {0x30FF, C::kKatakana},  {0x31F0, C::kKatakana},
      {0x03B1, C::kGreek},     {0x0416, C::kCyrillic},  {0x00E9, C::kOther},
      {0x3400, C::kKanji},     {0x9FFF, C::kKanji},     {0xF900, C::kKanji},
      {0xFF10, C::kAlphanumeric}, {0xFF21, C::kCapAlpha}, {0xFF41, C::kAlpha},
      {0xFF02, C::kSymbol},    {0xFF5F, C::kSymbol},    {0xFF60, C::kSymbol},
      {0xFF61, C::kKatakana},  {0xFF71, C::kKatakana},  {0xFF9F, C::kKatakana},
      {0xFFA0, C::kOther},     {0xFFE6, C::kMoney},     {0xFFE4, C::kSymbol},
      {0xFFE8, C::kOther},     {0xFFFF, C::kOther},
      // Other converters' code points for characters of the set.
      {0xFF5E, C::kSymbol},    {0x2225, C::kSymbol},    {0xFF0D, C::kSymbol},
      {0xFFE0, C::kMoney},     {0xFFE1, C::kMoney},     {0xFFE2, C::kSymbol},
      {0x2014, C::kSymbol},    {0x00A5, C::kMoney},     {0x203E, C::kSymbol},
      // Beyond the basic plane only ideographs have a class.
      {0x20000, C::kKanji},    {0x2A6DF, C::kKanji},    {0x2A6E0, C::kOther},
      {0x2B740, C::kKanji},    {0x2EE5F, C::kKanji},    {0x2F800, C::kKanji},
      {0x2FA1F, C::kKanji},    {0x30000, C::kKanji},    {0x323AF, C::kKanji},
      {0x323B0, C::kOther},    {0x1F600, C::kOther},    {0x10FFFF, C::kOther},
      {0x1B001, C::kOther},
  };
  const CharClassTable& table = char_class_table();
  for (const Case& c : kCases) {
    EXPECT_EQ(table.unicode(c.code_point), c.want)
        << "U+" << std::hex << static_cast<uint32_t>(c.code_point);
  }
}

}  // namespace
}  // namespace lumeth
