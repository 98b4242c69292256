#include "features/char_class.h"

#include <cstddef>

namespace lumeth {
namespace {

constexpr std::string_view kClassNames[kCharClassCount] = {
    "OTHER",    "KANJI",        "SYMBOL",   "HYPHEN", "MONEY",
    "ALPHANUMERIC", "KANJINUMERIC", "CAPALPHA", "ALPHA", "HIRAGANA",
    "KATAKANA", "GREEK",        "CYRILLIC", "SPACE",
};

struct Span {
  int first;
  int last;  // included
  CharClass char_class;
};

// The two-byte part by JIS X 0208 row; a later span overrides an earlier one
// and every cell not named stays OTHER.
struct RowSpan {
  int row;
  Span cells;
};
constexpr RowSpan kRowSpans[] = {
    {1, {2, 94, CharClass::kSymbol}},
    {1, {1, 1, CharClass::kSpace}},   // ideographic space
    {1, {28, 28, CharClass::kHyphen}},  // prolonged sound mark
    {1, {79, 82, CharClass::kMoney}},  // yen, dollar, cent, pound
    {2, {1, 84, CharClass::kSymbol}},
    {3, {16, 25, CharClass::kAlphanumeric}},
    {3, {33, 58, CharClass::kCapAlpha}},
    {3, {65, 90, CharClass::kAlpha}},
    {4, {1, 83, CharClass::kHiragana}},
    {5, {1, 86, CharClass::kKatakana}},
    {6, {1, 56, CharClass::kGreek}},     // unassigned 25 to 32 included
    {7, {1, 81, CharClass::kCyrillic}},  // unassigned 34 to 48 included
};
constexpr int kFirstKanjiRow = 16;
constexpr int kLastKanjiRow = 94;  // the unassigned rows 85 to 94 included

// 億 九 五 三 四 七 十 千 兆 二 八 百 万 六; 一 is plain KANJI, 〇 a SYMBOL.
constexpr RowCell kKanjiNumerals[] = {
    {18, 15}, {22, 69}, {24, 62}, {27, 16}, {27, 45}, {28, 23}, {29, 29},
    {32, 73}, {35, 91}, {38, 83}, {40, 12}, {41, 20}, {43, 92}, {47, 27},
};

// The one-byte part; a later span overrides an earlier one.
constexpr Span kByteSpans[] = {
    {0x21, 0x2F, CharClass::kSymbol},
    {0x24, 0x24, CharClass::kMoney},  // $
    {0x30, 0x39, CharClass::kAlphanumeric},
    {0x3A, 0x40, CharClass::kSymbol},
    {0x41, 0x5A, CharClass::kCapAlpha},
    {0x5B, 0x60, CharClass::kSymbol},
    {0x5C, 0x5C, CharClass::kMoney},  // the yen sign of JIS-Roman
    {0x61, 0x7A, CharClass::kAlpha},
    {0x7B, 0x7E, CharClass::kSymbol},
};

// Unicode code points above 0x7F, in the order applied:
//   1. a JIS X 0208 character: the class of its row and cell;
//   2. a code point in kSameAs: the class of its JIS X 0208 counterpart;
//   3. otherwise the last span of kUnicodeSpans that holds it;
//   4. otherwise OTHER.
// (Below 0x80 the one-byte part applies.)
constexpr Span kUnicodeSpans[] = {
    {0x3040, 0x309F, CharClass::kHiragana},  // hiragana
    {0x30A0, 0x30FF, CharClass::kKatakana},  // katakana
    {0x31F0, 0x31FF, CharClass::kKatakana},  // katakana phonetic extensions
    {0x3400, 0x4DBF, CharClass::kKanji},     // CJK extension A
    {0x4E00, 0x9FFF, CharClass::kKanji},     // CJK unified ideographs
    {0xF900, 0xFAFF, CharClass::kKanji},     // CJK compatibility ideographs
    {0xFF01, 0xFF60, CharClass::kSymbol},    // full-width punctuation
    {0xFF10, 0xFF19, CharClass::kAlphanumeric},  // full-width digits
    {0xFF21, 0xFF3A, CharClass::kCapAlpha},  // full-width capital letters
    {0xFF41, 0xFF5A, CharClass::kAlpha},     // full-width small letters
    {0xFF61, 0xFF9F, CharClass::kKatakana},  // half-width katakana
    {0xFFE0, 0xFFE6, CharClass::kSymbol},    // full-width signs
    {0xFFE0, 0xFFE1, CharClass::kMoney},     // ￠ ￡
    {0xFFE5, 0xFFE6, CharClass::kMoney},     // ￥ ￦
    {0x20000, 0x2A6DF, CharClass::kKanji},   // CJK extension B
    {0x2A700, 0x2EE5F, CharClass::kKanji},   // CJK extensions C to F and I
    {0x2F800, 0x2FA1F, CharClass::kKanji},   // CJK compatibility supplement
    {0x30000, 0x323AF, CharClass::kKanji},   // CJK extensions G and H
};

// Code points that other converters (Windows code page 932 above all) give
// to JIS X 0208 characters, with the code point glibc gives them.
struct SameAs {
  char16_t code_point;
  char16_t jis_code_point;
};
constexpr SameAs kSameAs[] = {
    {0xFF5E, 0x301C},  // ～ as 〜
    {0x2225, 0x2016},  // ∥ as ‖
    {0xFF0D, 0x2212},  // － as −
    {0xFFE0, 0x00A2},  // ￠ as ¢
    {0xFFE1, 0x00A3},  // ￡ as £
    {0xFFE2, 0x00AC},  // ￢ as ¬
    {0x2014, 0x2015},  // — as ―
    {0x00A5, 0xFFE5},  // ¥ (JIS-Roman 0x5C elsewhere) as ￥
    {0x203E, 0xFFE3},  // ‾ (JIS-Roman 0x7E elsewhere) as ￣
};

}  // namespace

std::string_view char_class_name(CharClass char_class) {
  const auto code = static_cast<size_t>(char_class);
  return code < kCharClassCount ? kClassNames[code] : kClassNames[0];
}

CharClassTable::CharClassTable() : bmp_(0x10000, 0) {
  two_byte_.fill(static_cast<uint8_t>(CharClass::kOther));
  for (int row = kFirstKanjiRow; row <= kLastKanjiRow; ++row) {
    for (int cell = 1; cell <= 94; ++cell) {
      two_byte_[row * kRowCells + cell] = static_cast<uint8_t>(CharClass::kKanji);
    }
  }
  for (const RowSpan& span : kRowSpans) {
    for (int cell = span.cells.first; cell <= span.cells.last; ++cell) {
      two_byte_[span.row * kRowCells + cell] =
          static_cast<uint8_t>(span.cells.char_class);
    }
  }
  for (const RowCell& rc : kKanjiNumerals) {
    two_byte_[rc.row * kRowCells + rc.cell] =
        static_cast<uint8_t>(CharClass::kKanjiNumeric);
  }

  one_byte_.fill(static_cast<uint8_t>(CharClass::kOther));
  for (const Span& span : kByteSpans) {
    for (int byte = span.first; byte <= span.last; ++byte) {
      one_byte_[byte] = static_cast<uint8_t>(span.char_class);
    }
  }

  for (const Span& span : kUnicodeSpans) {
    for (int cp = span.first; cp <= span.last && cp < 0x10000; ++cp) {
      bmp_[cp] = static_cast<uint8_t>(span.char_class);
    }
  }
  for (int row = 1; row <= 94; ++row) {
    for (int cell = 1; cell <= 94; ++cell) {
      const char32_t cp = jis0208_code_point(row, cell);
      if (cp != 0) bmp_[cp] = static_cast<uint8_t>(two_byte(row, cell));
    }
  }
  for (const SameAs& same : kSameAs) {
    bmp_[same.code_point] = bmp_[same.jis_code_point];
  }
}

CharClass CharClassTable::supplementary_class(char32_t code_point) {
  CharClass found = CharClass::kOther;
  for (const Span& span : kUnicodeSpans) {
    if (span.first <= static_cast<int>(code_point) &&
        static_cast<int>(code_point) <= span.last) {
      found = span.char_class;
    }
  }
  return found;
}

const CharClassTable& char_class_table() {
  static const CharClassTable table;
  return table;
}

}  // namespace lumeth
