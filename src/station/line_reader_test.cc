/*
 * Runs LineReader over temporary files and compares what it yields with the lines or pieces
 * wanted. The read_all and read_pieces helpers write the text, rewind, read until the reader
 * returns false and then check that no read error caused the stop. Small tables cover line ends
 * and cuts, while larger inputs make the reader refill its buffer in mid-line.
 */
#include "station/line_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "common/string_list.h"

namespace lumeth {
namespace {

StringList read_all(const std::string& text) {
  std::FILE* file = std::tmpfile();
  std::fwrite(text.data(), 1, text.size(), file);
  std::rewind(file);
  LineReader reader(file);
  StringList lines;
  std::string line;
  while (reader.next(&line)) lines.push_back(line);
  EXPECT_FALSE(reader.error());
  // The reader does not close the file, so the helper must; closing also deletes the temporary
  // file.
  std::fclose(file);
  return lines;
}

TEST(LineReader, CutsLinesAsTheInputLoopReadsThem) {
  struct Case {
    const char* name;
    std::string text;
    StringList want;
  };
  const Case kCases[] = {
      {"empty file", "", {}},
      {"final line end starts no line", "a\nb\n", {"a", "b"}},
      {"last line without line end", "a\nb", {"a", "b"}},
      {"empty lines are lines", "\n\na\n", {"", "", "a"}},
      {"carriage return before line end dropped", "a\r\nb\r\n\r\n", {"a", "b", ""}},
      {"lone carriage return kept", "a\rb\nc\r", {"a\rb", "c\r"}},
      {"NUL bytes kept", std::string("a\0b\n", 4), {std::string("a\0b", 3)}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_all(c.text), c.want);
  }
}

TEST(LineReader, ReadsLinesLongerThanItsBlock) {
  // The reader takes 65536 bytes at a time, so it needs five blocks before it finds the end of
  // this line.
  const std::string long_line(300000, 'x');
  EXPECT_EQ(read_all("a\n" + long_line + "\r\nb"),
            (StringList{"a", long_line, "b"}));
}

struct Piece {
  std::string text;
  bool ends;
  bool operator==(const Piece& o) const { return text == o.text && ends == o.ends; }
};

std::vector<Piece> read_pieces(const std::string& text, size_t max_bytes,
                               Encoding encoding) {
  std::FILE* file = std::tmpfile();
  std::fwrite(text.data(), 1, text.size(), file);
  std::rewind(file);
  LineReader reader(file);
  std::vector<Piece> pieces;
  Piece piece;
  while (reader.next_piece(&piece.text, max_bytes, encoding, &piece.ends)) {
    pieces.push_back(piece);
  }
  EXPECT_FALSE(reader.error());
  std::fclose(file);
  return pieces;
}

TEST(LineReader, CutsLongLinesIntoPiecesAfterWholeCharacters) {
  struct Case {
    const char* name;
    std::string text;
    Encoding encoding;
    std::vector<Piece> want;
  };
  // Shift-JIS: 0x82 leads and takes 0x82 as its trail, so "\x82\x82" pairs
  // read from the start are one character each.
  const std::string sjis = "a\x82\x82\x82\x82\x82\x82" "b";
  // With max_bytes 4 the reader looks for a line end within 9 bytes, so abcdefg with its carriage
  // return and newline just fits and stays whole. A cut comes where the next character would pass
  // 4 bytes: a and one pair make 3, and a second pair would make 5.
  const Case kCases[] = {
      {"lines up to 3 bytes over whole", "abcdefg\nabcdefg\r\nx", Encoding::kSjis,
       {{"abcdefg", true}, {"abcdefg", true}, {"x", true}}},
      {"long line in pieces", "abcdefghijklm\nz", Encoding::kSjis,
       {{"abcd", false}, {"efgh", false}, {"ijklm", true}, {"z", true}}},
      {"carriage return inside kept", "ab\rcdefghi\r\n", Encoding::kSjis,
       {{"ab\rc", false}, {"defghi", true}}},
      {"Shift-JIS pairs not split", sjis + "cdefgh", Encoding::kSjis,
       {{"a\x82\x82", false}, {"\x82\x82\x82\x82", false}, {"bcdefgh", true}}},
      {"UTF-8 sequences not split", "\xe3\x81\x82\xe3\x81\x84" "xyzuvw",
       Encoding::kUtf8, {{"\xe3\x81\x82", false}, {"\xe3\x81\x84" "x", false},
                         {"yzuvw", true}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::vector<Piece> got = read_pieces(c.text, 4, c.encoding);
    EXPECT_TRUE(got == c.want);
    // One piece per line has ends set, so their count must equal the number of lines next() gives
    // for the same text.
    const auto lines = std::count_if(got.begin(), got.end(),
                                     [](const Piece& p) { return p.ends; });
    EXPECT_EQ(read_all(c.text).size(), static_cast<size_t>(lines));
  }
  // Across the reader's blocks, the pieces put together are the line.
  std::string big;
  // The literal is split because a is a hex digit and would join the escape before it.
  for (int i = 0; i < 200000; ++i) big += "\x82\xa0\x82\xa2" "a";
  std::string joined;
  for (const Piece& p : read_pieces(big + "\n", 65537, Encoding::kSjis)) {
    EXPECT_LE(p.text.size(), 65537u);
    joined += p.text;
    // Characters end 2, 4 and 5 bytes into each 5-byte round, so remainders 1 and 3 would mean a
    // split pair. The first cut, at 65537, leaves 2.
    if (!p.ends) {
      // Each piece ends after a whole character of the line.
      EXPECT_EQ(joined.size() % 5 == 0 || joined.size() % 5 == 2 || joined.size() % 5 == 4,
                true);
    }
  }
  EXPECT_TRUE(joined == big);
}

}  // namespace
}  // namespace lumeth
