/*
 * Exercises the conversion between Shift-JIS, EUC-JP and UTF-8, and the well-formedness check, at
 * three levels. Hand-written byte tables pin single characters, the mappings that depend on
 * direction, and the '?' replacement of broken input. A sweep over the two-byte EUC-JP plane then
 * compares results with iconv, which serves as an independent reference. Last, whole corpus files
 * are converted into each other. Nearly every conversion goes through one small helper that starts
 * from an empty string, so the appending behaviour has a test of its own.
 */
#include "common/transcode.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <fstream>
#include <sstream>
#include <string>

namespace lumeth {
namespace {

// The text comes back even when the conversion fails, because transcode puts '?' in place of a bad
// character and goes on; callers who care about the failure pass `ok`.
std::string convert(std::string_view text, Encoding from, Encoding to,
                    bool* ok = nullptr) {
  std::string out;
  const bool converted = transcode(text, from, to, &out);
  if (ok != nullptr) *ok = converted;
  return out;
}

TEST(Transcode, ConvertsEveryPairBothWays) {
  struct Case {
    const char* what;
    std::string_view sjis, euc, utf8;
  };
  // The NUL case gives its lengths explicitly, since a string_view built from a bare literal ends
  // at the first NUL. The mixed line splits its literals before "ABC" because a hex escape takes
  // every hex digit that follows: "\x7bABC" would be read as one escape.
  const Case kCases[] = {
      {"ASCII, backslash and tilde stay bytes", "a\\~ 1\t", "a\\~ 1\t",
       "a\\~ 1\t"},
      {"hiragana", "\x82\xa0", "\xa4\xa2", "\xe3\x81\x82"},  // あ
      {"first kanji of level 1", "\x88\x9f", "\xb0\xa1", "\xe4\xba\x9c"},  // 亜
      {"last row of JIS X 0208 in use", "\xea\xa4", "\xf4\xa6",
       "\xe7\x86\x99"},  // 熙
      {"ideographic space", "\x81\x40", "\xa1\xa1", "\xe3\x80\x80"},
      {"wave dash", "\x81\x60", "\xa1\xc1", "\xe3\x80\x9c"},  // 〜 U+301C
      {"half-width katakana", "\xb1\xdf", "\x8e\xb1\x8e\xdf",
       "\xef\xbd\xb1\xef\xbe\x9f"},                            // ｱﾟ
      {"NEC row 13", "\x87\x40", "\xad\xa1", "\xe2\x91\xa0"},  // ①
      {"NUL survives", std::string_view("\x82\xa0\0a", 4),
       std::string_view("\xa4\xa2\0a", 4),
       std::string_view("\xe3\x81\x82\0a", 5)},
      {"mixed line",
       "\x93\xfa\x96\x7b"
       "ABC\x81\x42",  // 日本ABC。
       "\xc6\xfc\xcb\xdc"
       "ABC\xa1\xa3",
       "\xe6\x97\xa5\xe6\x9c\xac"
       "ABC\xe3\x80\x82"},
      {"empty", "", "", ""},
  };
  const Encoding kAll[] = {Encoding::kSjis, Encoding::kEuc, Encoding::kUtf8};
  for (const Case& c : kCases) {
    const std::string_view texts[] = {c.sjis, c.euc, c.utf8};
    // Nine directions per case. The three with `from` equal to `to` take transcode's plain copy
    // path and decode nothing.
    for (int from = 0; from < 3; ++from) {
      for (int to = 0; to < 3; ++to) {
        SCOPED_TRACE(std::string(c.what) + ": " + encoding_name(kAll[from]) + " to " +
                     encoding_name(kAll[to]));
        bool ok = false;
        EXPECT_EQ(convert(texts[from], kAll[from], kAll[to], &ok), texts[to]);
        EXPECT_TRUE(ok);
      }
    }
  }
}

// Cases whose result may not lead back to the input, or that fail. ED 40 is such a one: it decodes
// to U+7E8A, and U+7E8A written as Shift-JIS gives FA 5C. These are therefore checked in the
// stated direction only.
TEST(Transcode, OneWayMappings) {
  struct Case {
    const char* what;
    Encoding from, to;
    std::string_view text, want;
    bool ok;
  };
  // The number of '?' shows how the input was cut. In UTF-8 each byte of a broken sequence stands
  // alone, so E3 81 before "z" gives two; in EUC-JP 8E E0 is cut as one two-byte character and
  // gives one. Shift-JIS 82 before a tab is one byte long, so the tab survives.
  const Case kCases[] = {
      // Windows code points of JIS X 0208 characters.
      {"fullwidth tilde", Encoding::kUtf8, Encoding::kSjis, "\xef\xbd\x9e",
       "\x81\x60", true},
      {"parallel to", Encoding::kUtf8, Encoding::kEuc, "\xe2\x88\xa5",
       "\xa1\xc2", true},
      {"fullwidth hyphen-minus", Encoding::kUtf8, Encoding::kEuc,
       "\xef\xbc\x8d", "\xa1\xdd", true},
      {"fullwidth cent, pound, not", Encoding::kUtf8, Encoding::kSjis,
       "\xef\xbf\xa0\xef\xbf\xa1\xef\xbf\xa2", "\x81\x91\x81\x92\x81\xca",
       true},
      {"em dash", Encoding::kUtf8, Encoding::kSjis, "\xe2\x80\x94", "\x81\x5c",
       true},
      // JIS X 0212 has no Shift-JIS form.
      {"EUC three-byte kanji to UTF-8", Encoding::kEuc, Encoding::kUtf8,
       "\x8f\xb0\xa1", "\xe4\xb8\x82", true},  // 丂
      {"EUC three-byte kanji to Shift-JIS", Encoding::kEuc, Encoding::kSjis,
       "a\x8f\xb0\xa1"
       "b",
       "a?b", false},
      // IBM extensions of Windows Shift-JIS.
      {"IBM kanji to UTF-8", Encoding::kSjis, Encoding::kUtf8, "\xfb\xfc",
       "\xe9\xab\x99", true},  // 髙
      {"IBM kanji to EUC-JP", Encoding::kSjis, Encoding::kEuc, "\xfb\xfc",
       "\x8f\xf4\xfb", true},
      {"NEC-selected IBM kanji to EUC-JP", Encoding::kSjis, Encoding::kEuc,
       "\xed\x40", "\x8f\xd4\xe3", true},  // 纊
      {"IBM kanji from UTF-8", Encoding::kUtf8, Encoding::kSjis, "\xe7\xba\x8a",
       "\xfa\x5c", true},
      {"no JIS counterpart", Encoding::kUtf8, Encoding::kSjis,
       "a\xf0\x9f\x98\x80"
       "b",
       "a?b", false},  // U+1F600
      {"unassigned JIS cell to UTF-8", Encoding::kEuc, Encoding::kUtf8,
       "\xa2\xaf", "?", false},
      // Invalid input: one '?' per broken character, nothing shifted.
      {"Shift-JIS lead byte at the end", Encoding::kSjis, Encoding::kEuc,
       "a\x82", "a?", false},
      {"Shift-JIS lead byte before a tab keeps the tab", Encoding::kSjis,
       Encoding::kEuc, "\x82\tb", "?\tb", false},
      {"Shift-JIS stray bytes", Encoding::kSjis, Encoding::kUtf8, "\x80\xa0",
       "??", false},
      {"Shift-JIS unused lead with a trail byte", Encoding::kSjis,
       Encoding::kEuc, "\xfd\x41z", "?z", false},
      {"EUC-JP lead byte at the end", Encoding::kEuc, Encoding::kSjis, "a\xa4",
       "a?", false},
      {"EUC-JP lead byte before ASCII", Encoding::kEuc, Encoding::kSjis,
       "\xa4z", "?z", false},
      {"EUC-JP 0x8E with a non-kana byte", Encoding::kEuc, Encoding::kSjis,
       "\x8e\xe0z", "?z", false},
      {"UTF-8 truncated", Encoding::kUtf8, Encoding::kEuc, "\xe3\x81z", "??z",
       false},
      {"UTF-8 overlong", Encoding::kUtf8, Encoding::kEuc, "\xc0\xaf", "??",
       false},
      {"UTF-8 surrogate", Encoding::kUtf8, Encoding::kSjis, "\xed\xa0\x80",
       "???", false},
      {"UTF-8 stray continuation", Encoding::kUtf8, Encoding::kSjis,
       "\x81\xe3\x81\x82", "?\x82\xa0", false},
      // Same encoding copies, whatever the bytes.
      {"same encoding", Encoding::kSjis, Encoding::kSjis, "\x82", "\x82", true},
      {"no encoding", Encoding::kNone, Encoding::kSjis, "ab", "ab", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // Starts at the opposite of the expected result, so a flag that was never set cannot pass.
    bool ok = !c.ok;
    EXPECT_EQ(convert(c.text, c.from, c.to, &ok), c.want);
    EXPECT_EQ(ok, c.ok);
  }
}

TEST(Transcode, AppendsToWhatIsThere) {
  std::string out = "x";
  EXPECT_TRUE(transcode("\x82\xa0", Encoding::kSjis, Encoding::kEuc, &out));
  EXPECT_EQ(out, "x\xa4\xa2");
}

TEST(IsWellFormedText, TellsWellFormedText) {
  struct Case {
    Encoding encoding;
    std::string_view text;
    bool want;
  };
  // A two-byte EUC-JP code needs only to lie in range, so A2 AF (row 2, cell 15) is well formed
  // although its conversion to UTF-8 fails above. A three-byte code needs a Unicode counterpart,
  // so 8F A1 A1 is not. Empty text has no character to reject.
  const Case kCases[] = {
      {Encoding::kSjis,
       "\x82\xa0"
       "a\xb1",
       true},
      {Encoding::kSjis, "\x82", false},
      {Encoding::kSjis, "\x82\x20", false},
      {Encoding::kEuc, "\xa4\xa2\x8e\xb1\x8f\xb0\xa1", true},
      {Encoding::kEuc, "\xa2\xaf", true},  // unassigned cell
      {Encoding::kEuc, "\xa4z", false},
      {Encoding::kEuc, "\x8f\xa1\xa1", false},  // unassigned JIS X 0212
      {Encoding::kSjis, "\xfd\x41", false},
      {Encoding::kUtf8, "\xe3\x81\x82", true},
      {Encoding::kUtf8, "\xe3\x81", false},
      {Encoding::kNone, "a", false},
      {Encoding::kSjis, "", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(is_well_formed_text(c.text, c.encoding), c.want);
  }
}

// Converts with glibc; empty when it refuses.
std::string iconv_convert(const char* to, const char* from,
                          const std::string& text) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return "";
  // iconv takes a pointer to non-const input, hence the copy.
  std::string in = text;
  // Room for the single characters passed here; a result over 16 bytes makes iconv fail and comes
  // back as empty.
  char out_buf[16];
  char* in_ptr = in.data();
  size_t in_left = in.size();
  char* out_ptr = out_buf;
  size_t out_left = sizeof(out_buf);
  const size_t rc = iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left);
  // Closed before the result is looked at, so both returns below release the descriptor.
  iconv_close(cd);
  if (rc == static_cast<size_t>(-1) || in_left != 0) return "";
  return std::string(out_buf, sizeof(out_buf) - out_left);
}

// Every character of JIS X 0208 against glibc, in all directions.
TEST(Transcode, AgreesWithGlibcOverJisX0208) {
  int checked = 0;
  for (int row = 0xA1; row <= 0xFE; ++row) {
    for (int cell = 0xA1; cell <= 0xFE; ++cell) {
      const std::string euc = {static_cast<char>(row), static_cast<char>(cell)};
      const std::string utf8 = iconv_convert("UTF-8", "EUC-JP", euc);
      // Cells glibc does not assign have no reference to compare with.
      if (utf8.empty()) continue;
      SCOPED_TRACE(testing::PrintToString(euc));
      const std::string sjis = iconv_convert("SHIFT_JIS", "EUC-JP", euc);
      // Stops the test here, as the comparisons below need a real two-byte reference.
      ASSERT_EQ(sjis.size(), 2u);
      EXPECT_EQ(convert(euc, Encoding::kEuc, Encoding::kUtf8), utf8);
      EXPECT_EQ(convert(euc, Encoding::kEuc, Encoding::kSjis), sjis);
      EXPECT_EQ(convert(sjis, Encoding::kSjis, Encoding::kEuc), euc);
      EXPECT_EQ(convert(sjis, Encoding::kSjis, Encoding::kUtf8), utf8);
      EXPECT_EQ(convert(utf8, Encoding::kUtf8, Encoding::kEuc), euc);
      EXPECT_EQ(convert(utf8, Encoding::kUtf8, Encoding::kSjis), sjis);
      ++checked;
    }
  }
  // Without this floor the test would pass with nothing compared if iconv refused every cell. Of
  // the 94 * 94 = 8836 cells, JIS X 0208 assigns 6879.
  EXPECT_GT(checked, 6800);
}

// Binary mode keeps the bytes as they are. A file that cannot be opened reads as empty.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The corpus holds the same lines in all three encodings.
TEST(Transcode, ConvertsTheCorpusBetweenItsEncodings) {
  const std::string dir = LUMETH_SHARED_DIR "/corpus/";
  const std::string texts[] = {read_file(dir + "dev.sjis.txt"),
                               read_file(dir + "dev.euc.txt"),
                               read_file(dir + "dev.utf8.txt")};
  const Encoding kAll[] = {Encoding::kSjis, Encoding::kEuc, Encoding::kUtf8};
  // Three unreadable files would all be empty and agree with each other. Checking one is enough:
  // if only another is empty, its comparison with this one fails.
  ASSERT_FALSE(texts[0].empty());
  for (int from = 0; from < 3; ++from) {
    for (int to = 0; to < 3; ++to) {
      SCOPED_TRACE(std::string(encoding_name(kAll[from])) + " to " + encoding_name(kAll[to]));
      bool ok = false;
      const std::string got = convert(texts[from], kAll[from], kAll[to], &ok);
      // Holds only while each corpus character exists in all three encodings and maps back to
      // itself. A line with U+FF5E in the UTF-8 file would break it, as 81 60 converts back to
      // U+301C.
      EXPECT_TRUE(ok);
      EXPECT_TRUE(got == texts[to]);  // too large to print
    }
  }
}

}  // namespace
}  // namespace lumeth
