/*
 * Checks the three splitters against hand-written tables of bytes, characters and class names, and
 * then against properties: nothing is lost from arbitrary bytes, and one character gets one class
 * in whichever encoding it is written. Table cases go through check_cases, which also replays the
 * expected cuts with char_length, since that function and the splitters must cut alike. The
 * cross-encoding tests start from generated bytes, convert them with iconv and split the results
 * separately. They need an iconv that knows the named encodings and stop at once without it.
 */
#include "features/char_split.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>

namespace lumeth {
namespace {

// `characters` and `classes` run in parallel, and the characters joined must equal `bytes`, or the
// closing check in check_cases fails. `bytes` is a std::string so that a case can hold zero bytes,
// which takes an explicit length.
struct Case {
  const char* name;
  std::string bytes;
  StringList characters;
  StringList classes;
};

// The one-byte part is shared by all three encodings.
const Case kAsciiCases[] = {
    {"empty", "", {}, {}},
    {"letters, digits, signs and space", "Az09$\\% ",
     {"A", "z", "0", "9", "$", "\\", "%", " "},
     {"CAPALPHA", "ALPHA", "ALPHANUMERIC", "ALPHANUMERIC", "MONEY", "MONEY",
      "SYMBOL", "OTHER"}},
    {"controls and delete", std::string("\0\t\x7f", 3),
     {std::string(1, '\0'), "\t", "\x7f"}, {"OTHER", "OTHER", "OTHER"}},
};

// Two-byte classes follow from the row and cell: 0xEB 0x40 is 85-1 and so KANJI, 0x87 0x40 is 13-1
// and so OTHER. Invalid trails still make a pair: 0x82 0x41 is 3-2, in the gap before the digits,
// and 0x81 0x20 gives cell -31. The byte 0xA0 is KATAKANA although one_byte(0xA0) is OTHER,
// because sjis_char tests that range first.
const Case kSjisCases[] = {
    {"full-width digit and letters", "\x82\x4f\x82\x60\x82\x81",  // ０Ａａ
     {"\x82\x4f", "\x82\x60", "\x82\x81"},
     {"ALPHANUMERIC", "CAPALPHA", "ALPHA"}},
    {"numerals", "\x93\xf1\x88\xea\x81\x5a\x89\xad\x96\x9c",  // 二一〇億万
     {"\x93\xf1", "\x88\xea", "\x81\x5a", "\x89\xad", "\x96\x9c"},
     {"KANJINUMERIC", "KANJI", "SYMBOL", "KANJINUMERIC", "KANJINUMERIC"}},
    {"marks of row 1", "\x81\x5b\x81\x40\x81\x8f\x81\x90\x81\x41",  // ー　￥＄、
     {"\x81\x5b", "\x81\x40", "\x81\x8f", "\x81\x90", "\x81\x41"},
     {"HYPHEN", "SPACE", "MONEY", "MONEY", "SYMBOL"}},
    {"kana, Greek, Cyrillic, kanji", "\x82\xa0\x83\x41\x83\xbf\x84\x40\x8a\xbf",
     // あアαА漢
     {"\x82\xa0", "\x83\x41", "\x83\xbf", "\x84\x40", "\x8a\xbf"},
     {"HIRAGANA", "KATAKANA", "GREEK", "CYRILLIC", "KANJI"}},
    {"vendor row 13 and the unassigned rows", "\x87\x40\xeb\x40\xea\xa4",
     // ① (row 13), row 85 cell 1, 熙 (row 84)
     {"\x87\x40", "\xeb\x40", "\xea\xa4"}, {"OTHER", "KANJI", "KANJI"}},
    {"half-width katakana and 0xA0", "\xa0\xa1\xa5\xb1\xdf",  // ｡･ｱﾟ
     {"\xa0", "\xa1", "\xa5", "\xb1", "\xdf"},
     {"KATAKANA", "KATAKANA", "KATAKANA", "KATAKANA", "KATAKANA"}},
    {"0x80 stands alone", "\x80\x41", {"\x80", "A"}, {"OTHER", "CAPALPHA"}},
    {"the trail byte is taken whatever it is", "\x82\x41\x81\x20\x81",
     {"\x82\x41", "\x81\x20", "\x81"}, {"OTHER", "OTHER", "OTHER"}},
    {"row 95 and beyond", std::string("\xf0\x40\xf0\x9f\xff\xff\xfc\x00", 8),
     {"\xf0\x40", "\xf0\x9f", "\xff\xff", std::string("\xfc\x00", 2)},
     {"OTHER", "OTHER", "OTHER", "OTHER"}},
    {"lead byte at the end", "A\x88", {"A", "\x88"}, {"CAPALPHA", "OTHER"}},
    {"EUC kanji bytes are two katakana", "\xb0\xa1", {"\xb0", "\xa1"},
     {"KATAKANA", "KATAKANA"}},
};

// Here a pair needs a high second byte, so 0x8E before "A" stands alone. Outside the katakana
// range 0x8E is treated as an ordinary lead: 0x8E - 0xA0 is row -18, hence OTHER for 0x8E 0xA1 and
// 0x8E 0xDF. With two high bytes after it 0x8F makes a three-byte KANJI; with one it makes a pair
// in row -17, again OTHER.
const Case kEucCases[] = {
    {"full-width digit and letters", "\xa3\xb0\xa3\xc1\xa3\xe1",  // ０Ａａ
     {"\xa3\xb0", "\xa3\xc1", "\xa3\xe1"},
     {"ALPHANUMERIC", "CAPALPHA", "ALPHA"}},
    {"numerals", "\xc6\xf3\xb0\xec\xa1\xbb\xb2\xaf\xcb\xfc",  // 二一〇億万
     {"\xc6\xf3", "\xb0\xec", "\xa1\xbb", "\xb2\xaf", "\xcb\xfc"},
     {"KANJINUMERIC", "KANJI", "SYMBOL", "KANJINUMERIC", "KANJINUMERIC"}},
    {"marks of row 1", "\xa1\xbc\xa1\xa1\xa1\xef\xa1\xf0\xa1\xa2",  // ー　￥＄、
     {"\xa1\xbc", "\xa1\xa1", "\xa1\xef", "\xa1\xf0", "\xa1\xa2"},
     {"HYPHEN", "SPACE", "MONEY", "MONEY", "SYMBOL"}},
    {"kana, Greek, Cyrillic, kanji", "\xa4\xa2\xa5\xa2\xa6\xc1\xa7\xa1\xb4\xc1",
     // あアαА漢
     {"\xa4\xa2", "\xa5\xa2", "\xa6\xc1", "\xa7\xa1", "\xb4\xc1"},
     {"HIRAGANA", "KATAKANA", "GREEK", "CYRILLIC", "KANJI"}},
    {"unassigned rows and beyond", "\xf5\xa1\xfe\xfe\xff\xa1\xa1\xff",
     // row 85 cell 1, row 94 cell 94, row 95, cell 95
     {"\xf5\xa1", "\xfe\xfe", "\xff\xa1", "\xa1\xff"},
     {"KANJI", "KANJI", "OTHER", "OTHER"}},
    {"half-width katakana", "\x8e\xa6\x8e\xb1\x8e\xde",  // ｦｱﾞ
     {"\x8e\xa6", "\x8e\xb1", "\x8e\xde"}, {"KATAKANA", "KATAKANA", "KATAKANA"}},
    {"half-width punctuation and semi-voiced mark", "\x8e\xa1\x8e\xa5\x8e\xdf",
     // ｡･ﾟ
     {"\x8e\xa1", "\x8e\xa5", "\x8e\xdf"}, {"OTHER", "OTHER", "OTHER"}},
    {"lead bytes 0x80 to 0x9F", "\x80\x80\x9f\xa1\x8e\x41",
     {"\x80\x80", "\x9f\xa1", "\x8e", "A"},
     {"OTHER", "OTHER", "OTHER", "CAPALPHA"}},
    {"three-byte supplementary kanji", "\x8f\xb0\xa1\x8f\x80\x80",
     {"\x8f\xb0\xa1", "\x8f\x80\x80"}, {"KANJI", "KANJI"}},
    {"0x8F before a byte below 0x80", "\x8f\x41", {"\x8f", "A"},
     {"OTHER", "CAPALPHA"}},
    {"0x8F with one high byte", "\x8f\xb0\x41\x8f\xb0",
     {"\x8f\xb0", "A", "\x8f\xb0"}, {"OTHER", "CAPALPHA", "OTHER"}},
    {"high byte at the end or before ASCII", "\xb0\x41\xb0",
     {"\xb0", "A", "\xb0"}, {"OTHER", "CAPALPHA", "OTHER"}},
    {"one kanji", "\xb0\xa1", {"\xb0\xa1"}, {"KANJI"}},  // 亜
};

// A sequence that does not decode gives up one byte as OTHER and decoding starts again at the
// next, so the overlong 0xC0 0x80 becomes two characters and a cut-off 0xE3 0x81 leaves the
// following "A" intact. That "A" is a separate literal because the escape \x81 would otherwise
// swallow it as another hex digit.
const Case kUtf8Cases[] = {
    {"full-width digit and letters", "\xef\xbc\x90\xef\xbc\xa1\xef\xbd\x81",
     // ０Ａａ
     {"\xef\xbc\x90", "\xef\xbc\xa1", "\xef\xbd\x81"},
     {"ALPHANUMERIC", "CAPALPHA", "ALPHA"}},
    {"numerals", "\xe4\xba\x8c\xe4\xb8\x80\xe3\x80\x87",  // 二一〇
     {"\xe4\xba\x8c", "\xe4\xb8\x80", "\xe3\x80\x87"},
     {"KANJINUMERIC", "KANJI", "SYMBOL"}},
    {"marks", "\xe3\x83\xbc\xe3\x80\x80\xef\xbf\xa5\xc2\xa5",  // ー　￥¥
     {"\xe3\x83\xbc", "\xe3\x80\x80", "\xef\xbf\xa5", "\xc2\xa5"},
     {"HYPHEN", "SPACE", "MONEY", "MONEY"}},
    {"kana, Greek, Cyrillic, Latin-1", "\xe3\x81\x82\xe3\x82\xa2\xce\xb1\xd0\x96\xc3\xa9",
     // あアαЖé
     {"\xe3\x81\x82", "\xe3\x82\xa2", "\xce\xb1", "\xd0\x96", "\xc3\xa9"},
     {"HIRAGANA", "KATAKANA", "GREEK", "CYRILLIC", "OTHER"}},
    {"code page 932 forms", "\xef\xbd\x9e\xef\xbf\xa0\xef\xbf\xa2",  // ～￠￢
     {"\xef\xbd\x9e", "\xef\xbf\xa0", "\xef\xbf\xa2"},
     {"SYMBOL", "MONEY", "SYMBOL"}},
    {"half-width katakana", "\xef\xbd\xa1\xef\xbd\xb1\xef\xbe\x9f",  // ｡ｱﾟ
     {"\xef\xbd\xa1", "\xef\xbd\xb1", "\xef\xbe\x9f"},
     {"KATAKANA", "KATAKANA", "KATAKANA"}},
    {"four-byte characters", "\xf0\xa0\x80\x8b\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf",
     // 𠀋, an emoji, U+10FFFF
     {"\xf0\xa0\x80\x8b", "\xf0\x9f\x98\x80", "\xf4\x8f\xbf\xbf"},
     {"KANJI", "OTHER", "OTHER"}},
    {"last code points before the surrogates and of the plane",
     "\xed\x9f\xbf\xef\xbf\xbf", {"\xed\x9f\xbf", "\xef\xbf\xbf"},
     {"OTHER", "OTHER"}},
    {"stray continuation bytes", "\x80\xbf", {"\x80", "\xbf"},
     {"OTHER", "OTHER"}},
    {"overlong forms", "\xc0\x80\xe0\x80\x80\xf0\x8f\xbf\xbf",
     {"\xc0", "\x80", "\xe0", "\x80", "\x80", "\xf0", "\x8f", "\xbf", "\xbf"},
     {"OTHER", "OTHER", "OTHER", "OTHER", "OTHER", "OTHER", "OTHER", "OTHER",
      "OTHER"}},
    {"surrogate", "\xed\xa0\x80", {"\xed", "\xa0", "\x80"},
     {"OTHER", "OTHER", "OTHER"}},
    {"above U+10FFFF and bytes that never lead", "\xf4\x90\x80\x80\xf5\xff",
     {"\xf4", "\x90", "\x80", "\x80", "\xf5", "\xff"},
     {"OTHER", "OTHER", "OTHER", "OTHER", "OTHER", "OTHER"}},
    {"truncated sequences", "\xe3\x81" "A" "\xf0\x9f\x98",
     {"\xe3", "\x81", "A", "\xf0", "\x9f", "\x98"},
     {"OTHER", "OTHER", "CAPALPHA", "OTHER", "OTHER", "OTHER"}},
};

using Splitter = int (*)(std::string_view, StringList*, StringList*);

// `split` and `encoding` must name the same encoding, since the splitter and char_length are held
// to the same expected cuts.
void check_cases(const Case* begin, const Case* end, Splitter split,
                 Encoding encoding) {
  for (const Case* c = begin; c != end; ++c) {
    SCOPED_TRACE(c->name);
    // The lists start with leftovers of different lengths, so a splitter that fails to clear one
    // of them is caught even in the empty case.
    StringList characters = {"stale"};
    StringList classes = {"stale", "stale"};
    const int count = split(c->bytes, &characters, &classes);
    EXPECT_EQ(characters, c->characters);
    EXPECT_EQ(classes, c->classes);
    EXPECT_EQ(count, static_cast<int>(c->characters.size()));
    size_t pos = 0;
    // The replay walks the expected characters, not the ones just produced, so a wrong splitter
    // cannot hide a wrong char_length.
    for (const std::string& character : c->characters) {
      EXPECT_EQ(char_length(c->bytes, pos, encoding), character.size());
      pos += character.size();
    }
    // After the last character `pos` equals the text size, where char_length must give 0. For the
    // empty case this is the sole char_length check.
    EXPECT_EQ(char_length(c->bytes, pos, encoding), 0u);
  }
}

TEST(SplitSjis, CutsAndNamesClasses) {
  check_cases(std::begin(kAsciiCases), std::end(kAsciiCases), split_sjis,
              Encoding::kSjis);
  check_cases(std::begin(kSjisCases), std::end(kSjisCases), split_sjis,
              Encoding::kSjis);
}

TEST(SplitEuc, CutsAndNamesClasses) {
  check_cases(std::begin(kAsciiCases), std::end(kAsciiCases), split_euc,
              Encoding::kEuc);
  check_cases(std::begin(kEucCases), std::end(kEucCases), split_euc,
              Encoding::kEuc);
}

TEST(SplitUtf8, CutsAndNamesClasses) {
  // UTF-8 reaches the one-byte table by decoding first: 0x24 becomes code point 0x24, which is
  // below 0x80 and goes to one_byte as MONEY.
  check_cases(std::begin(kAsciiCases), std::end(kAsciiCases), split_utf8,
              Encoding::kUtf8);
  check_cases(std::begin(kUtf8Cases), std::end(kUtf8Cases), split_utf8,
              Encoding::kUtf8);
}

// Any bytes at all: every byte lands in exactly one character of 1 to 4
// bytes, and char_length cuts where the splitter cuts.
TEST(Splitters, CutArbitraryBytesLosslessly) {
  // The seed is fixed and the standard defines the generator's output, so a failing round comes
  // back on the next run.
  std::mt19937 random(12345);
  // Bytes weighted towards the lead and trail ranges where the cuts differ.
  const unsigned char kBytes[] = {0x00, 0x09, 0x41, 0x7f, 0x80, 0x81, 0x8e,
                                  0x8f, 0x9f, 0xa0, 0xa1, 0xb0, 0xbf, 0xc2,
                                  0xdf, 0xe0, 0xe3, 0xed, 0xef, 0xf0, 0xf4,
                                  0xfc, 0xfe, 0xff};
  const struct {
    Encoding encoding;
    Splitter split;
  } kSplitters[] = {{Encoding::kSjis, split_sjis},
                    {Encoding::kEuc, split_euc},
                    {Encoding::kUtf8, split_utf8}};
  // Reused over the rounds and the encodings, so entries left from an earlier call would break the
  // joined comparison below.
  StringList characters, classes;
  for (int round = 0; round < 3000; ++round) {
    // Lengths run from 0 to 8, which takes in the empty text and leaves room for two four-byte
    // characters.
    std::string text(random() % 9, '\0');
    for (char& byte : text) {
      byte = static_cast<char>(kBytes[random() % sizeof(kBytes)]);
    }
    // The same bytes go through the three splitters, though they are mostly invalid in at least
    // one encoding; losslessness may not depend on valid input.
    for (const auto& s : kSplitters) {
      const int count = s.split(text, &characters, &classes);
      ASSERT_EQ(classes.size(), characters.size());
      ASSERT_EQ(count, static_cast<int>(characters.size()));
      std::string joined;
      size_t pos = 0;
      for (const std::string& character : characters) {
        // A length of 0 would keep for_each_char_with at the same position for ever. The upper
        // bound of 4 comes from UTF-8; Shift-JIS stops at 2 and EUC-JP at 3.
        ASSERT_GE(character.size(), 1u);
        ASSERT_LE(character.size(), 4u);
        // `pos` is the sum of the earlier pieces, so char_length is asked exactly where the
        // splitter began this one. A mismatch ends the test, since later positions would mean
        // nothing.
        ASSERT_EQ(char_length(text, pos, s.encoding), character.size());
        pos += character.size();
        joined += character;
      }
      ASSERT_EQ(joined, text);
    }
  }
}

TEST(CharLength, NoneCutsSingleBytesAndEndGivesZero) {
  // These two bytes are one character in Shift-JIS; without an encoding char_length still advances
  // by one byte, whereas for_each_char visits nothing.
  EXPECT_EQ(char_length("\x88\xea", 0, Encoding::kNone), 1u);
  EXPECT_EQ(char_length("ab", 2, Encoding::kSjis), 0u);
  // A position beyond the end gives 0 just as the end itself does, unlike sjis_char and its
  // siblings, which need `pos` inside the text.
  EXPECT_EQ(char_length("ab", 7, Encoding::kUtf8), 0u);
  StringList characters, classes;
  EXPECT_EQ(split_sjis("", &characters, &classes), 0);
}

TEST(ForEachChar, NoneVisitsNothing) {
  int visits = 0;
  // The text is not empty, so a count of 0 can come from the encoding alone.
  for_each_char("abc", Encoding::kNone, char_class_table(),
                [&](std::string_view, CharClass) { ++visits; });
  EXPECT_EQ(visits, 0);
}

// Converts with glibc's iconv; nothing when a byte does not convert.
class Converter {
 public:
  // iconv_open takes the target first, hence the swapped arguments. A pair it does not support
  // leaves the value that ok() tests for.
  Converter(const char* from, const char* to) : cd_(iconv_open(to, from)) {}
  ~Converter() {
    if (ok()) iconv_close(cd_);
  }
  // The object owns its descriptor, and a copy would close it a second time.
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

  // All or nothing: an invalid or incomplete sequence gives nullopt, not the part converted so
  // far. The callers rely on this to tell whether a cell holds a character.
  std::optional<std::string> operator()(const std::string& text) {
    if (!ok()) return std::nullopt;
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);  // reset the shift state
    // iconv wants a pointer to non-const input, so it works on a copy.
    std::string in = text;
    // Four output bytes per input byte and 8 spare: a two-byte character gets 16, more than its
    // UTF-8 form needs. Too small a buffer would look like a failed conversion.
    std::string out(text.size() * 4 + 8, '\0');
    char* in_ptr = in.data();
    size_t in_left = in.size();
    char* out_ptr = out.data();
    size_t out_left = out.size();
    const size_t done = iconv(cd_, &in_ptr, &in_left, &out_ptr, &out_left);
    if (done == static_cast<size_t>(-1) || in_left != 0) return std::nullopt;
    // iconv counts `out_left` down as it writes. A three-byte result in a buffer of 16 leaves 13,
    // and the string is cut to 3.
    out.resize(out.size() - out_left);
    return out;
  }

 private:
  iconv_t cd_;
};

// Every character of JIS X 0208 has one class in all three encodings (and
// in UTF-8 from code page 932 too), and Shift-JIS finds its row and cell.
TEST(Splitters, AgreeOverTheWholeJisSet) {
  // Two routes lead to UTF-8 because the converters disagree on some signs: the wave dash at 1-33
  // becomes U+301C from EUC-JP but U+FF5E from code page 932. Both must end in the same class.
  Converter euc_to_utf8("EUC-JP", "UTF-8"), euc_to_sjis("EUC-JP", "SHIFT_JIS"),
      cp932_to_utf8("CP932", "UTF-8");
  ASSERT_TRUE(euc_to_utf8.ok() && euc_to_sjis.ok() && cp932_to_utf8.ok());
  int characters_checked = 0;
  StringList euc_chars, euc_classes, chars, classes;
  for (int row = 1; row <= 94; ++row) {
    for (int cell = 1; cell <= 94; ++cell) {
      // EUC-JP adds 0xA0 to the row and to the cell, so 16-1 is 0xB0 0xA1. This makes it the
      // simplest start for a walk over the grid.
      const std::string euc = {static_cast<char>(0xA0 + row),
                               static_cast<char>(0xA0 + cell)};
      const std::optional<std::string> utf8 = euc_to_utf8(euc);
      if (!utf8) continue;  // not a character of the set
      SCOPED_TRACE(std::to_string(row) + "-" + std::to_string(cell) + " " +
                   *utf8);
      ++characters_checked;
      ASSERT_EQ(split_euc(euc, &euc_chars, &euc_classes), 1);
      // Ties the EUC-JP class to the table cell directly; the other encodings are then compared
      // with this class, so an error shows which step parted from it.
      EXPECT_EQ(euc_classes[0],
                char_class_name(char_class_table().two_byte(row, cell)));

      const std::optional<std::string> sjis = euc_to_sjis(euc);
      ASSERT_TRUE(sjis.has_value());
      ASSERT_EQ(sjis->size(), 2u);
      // The round trip has to return to the starting cell: 16-1 converts to 0x88 0x9F, and that
      // must give 16-1 again. Comparing classes alone would miss a shift within the kanji rows.
      const RowCell rc = sjis_to_row_cell(static_cast<unsigned char>((*sjis)[0]),
                                          static_cast<unsigned char>((*sjis)[1]));
      EXPECT_EQ(rc.row, row);
      EXPECT_EQ(rc.cell, cell);
      ASSERT_EQ(split_sjis(*sjis, &chars, &classes), 1);
      EXPECT_EQ(classes[0], euc_classes[0]);

      ASSERT_EQ(split_utf8(*utf8, &chars, &classes), 1);
      EXPECT_EQ(classes[0], euc_classes[0]);

      const std::optional<std::string> cp932 = cp932_to_utf8(*sjis);
      ASSERT_TRUE(cp932.has_value());
      ASSERT_EQ(split_utf8(*cp932, &chars, &classes), 1);
      EXPECT_EQ(classes[0], euc_classes[0]) << "code page 932: " << *cp932;
    }
  }
  // JIS X 0208 has 6879 characters. Cells that do not convert are skipped silently above, so
  // without this count a converter that rejected too much would let the test pass with little
  // checked.
  EXPECT_EQ(characters_checked, 6879);
}

// Half-width katakana: the same class in Shift-JIS and UTF-8; in EUC-JP
// only 0x8E 0xA6 to 0x8E 0xDE are KATAKANA.
TEST(Splitters, HalfWidthKatakanaAcrossEncodings) {
  Converter sjis_to_utf8("SHIFT_JIS", "UTF-8");
  ASSERT_TRUE(sjis_to_utf8.ok());
  StringList chars, classes;
  // Starts at 0xA1 because 0xA0 is no character of the set, although sjis_char calls it KATAKANA
  // too. The byte 0xB1, for example, converts to U+FF71.
  for (int byte = 0xA1; byte <= 0xDF; ++byte) {
    const std::string sjis(1, static_cast<char>(byte));
    const std::optional<std::string> utf8 = sjis_to_utf8(sjis);
    ASSERT_TRUE(utf8.has_value()) << byte;
    ASSERT_EQ(split_utf8(*utf8, &chars, &classes), 1);
    EXPECT_EQ(classes[0], "KATAKANA") << *utf8;
    // EUC-JP writes the same byte behind 0x8E. The bytes in this loop are high, so the two make
    // one character even where the class is OTHER.
    const std::string euc = {static_cast<char>(0x8E), static_cast<char>(byte)};
    ASSERT_EQ(split_euc(euc, &chars, &classes), 1);
    // At the lower edge 0xA5 goes to two_byte with row -18 and gives OTHER, while 0xA6 is caught
    // by the katakana range; at the upper edge 0xDE is inside and 0xDF outside.
    EXPECT_EQ(classes[0], byte >= 0xA6 && byte <= 0xDE ? "KATAKANA" : "OTHER");
  }
}

}  // namespace
}  // namespace lumeth
