/*
 * Checks the JIS X 0208 table against iconv and the Shift-JIS arithmetic against its own inverse,
 * over the full 94 by 94 grid, then a few codes and out-of-range cells by value.
 */
#include "common/charset.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <string>

namespace lumeth {
namespace {

// The generated table against glibc's converter itself, cell by cell.
TEST(Charset, Jis0208TableMatchesIconv) {
  iconv_t cd = iconv_open("UTF-32LE", "EUC-JP");
  ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
  int characters = 0;
  for (int row = 1; row <= 94; ++row) {
    for (int cell = 1; cell <= 94; ++cell) {
      // EUC-JP writes a row and a cell as 0xA0 plus the number, so 16-1 is B0 A1.
      char in[2] = {static_cast<char>(0xA0 + row), static_cast<char>(0xA0 + cell)};
      unsigned char out[8];
      char* in_ptr = in;
      char* out_ptr = reinterpret_cast<char*>(out);
      size_t in_left = 2, out_left = sizeof(out);
      // Puts the converter back in its initial state, so that a cell that failed cannot affect the
      // next one.
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
      char32_t expected = 0;
      // A failed conversion, or output other than one 4-byte unit, leaves 0, the table's mark for
      // an empty cell.
      if (iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left) != static_cast<size_t>(-1) &&
          sizeof(out) - out_left == 4) {
        expected = out[0] | out[1] << 8 | out[2] << 16 | char32_t{out[3]} << 24;
      }
      ASSERT_EQ(jis0208_code_point(row, cell), expected) << row << "-" << cell;
      characters += expected != 0;
    }
  }
  iconv_close(cd);
  EXPECT_EQ(characters, 6879);  // the characters of JIS X 0208
  for (const auto& [row, cell] : {std::pair{0, 1}, {1, 0}, {95, 1}, {1, 95}, {-1, -1}}) {
    EXPECT_EQ(jis0208_code_point(row, cell), 0u) << row << "-" << cell;
  }
}

// Every row and cell goes to Shift-JIS and back.
TEST(Charset, ShiftJisRowCellRoundTrip) {
  for (int row = 1; row <= 94; ++row) {
    for (int cell = 1; cell <= 94; ++cell) {
      const unsigned code = sjis_of_row_cell(row, cell);
      const auto lead = static_cast<unsigned char>(code >> 8);
      const auto trail = static_cast<unsigned char>(code & 0xFF);
      ASSERT_TRUE(is_sjis_trail(trail)) << row << "-" << cell;
      ASSERT_FALSE(is_sjis_single(lead)) << row << "-" << cell;
      const RowCell rc = sjis_to_row_cell(lead, trail);
      ASSERT_EQ(rc.row, row);
      ASSERT_EQ(rc.cell, cell);
    }
  }
  // Row 4 is even: the lead is 2 + 0x80 = 0x82, the trail 2 + 93 + 0x40 = 0x9F, and one more for
  // the skipped 0x7F gives 0xA0.
  EXPECT_EQ(sjis_of_row_cell(4, 2), 0x82A0u);   // あ
  EXPECT_EQ(sjis_of_row_cell(16, 1), 0x889Fu);  // 亜
  EXPECT_EQ(sjis_of_row_cell(84, 6), 0xEAA4u);  // the last kanji
}

}  // namespace
}  // namespace lumeth
