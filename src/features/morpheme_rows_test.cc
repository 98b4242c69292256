/*
 * Checks that the rows appended for a morpheme line are exact to the byte and that the layout
 * recorded with them fits. The wanted rows come from a table written by hand, from a slower
 * builder that goes through string lists, and from reference files whose morpheme lines are
 * rebuilt from their own rows. Random lines come from fixed seeds, so a failing line comes back on
 * the next run. The layout tests write their input twice, with and without a layout, and then look
 * at what the layout says.
 */
#include "features/morpheme_rows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/row_layout.h"
#include "common/string_list.h"
#include "features/char_split.h"

namespace lumeth {
namespace {

// One morpheme line and the exact rows it gives. The encoding is the -i keyword, not an Encoding,
// so that a case can also hold a value that names none.
struct Case {
  const char* name;
  const char* encoding;
  std::string line;
  std::string want;
};

// A run of tabs is one cut, so "A\tq\t\tp\tT \tF " has the columns A, q, p and "T ": column 3 is
// "T " and the row ends in "T -S". The sjis cases are run again by the layout test, so a new one
// must hold there too.
const Case kCases[] = {
    {"one character", "sjis", "A\tx\tx\tp\t \t ", "A\tCAPALPHA\tA-S\tp-S\n"},
    {"two characters: B then E", "sjis", "ab\tx\tx\tp\t \t ",
     "a\tALPHA\tab-B\tp-B\n"
     "b\tALPHA\tab-E\tp-E\n"},
    {"five characters: B I I I E", "euc", "a1$Z.\tx\tx\tp\t \t ",
     "a\tALPHA\ta1$Z.-B\tp-B\n"
     "1\tALPHANUMERIC\ta1$Z.-I\tp-I\n"
     "$\tMONEY\ta1$Z.-I\tp-I\n"
     "Z\tCAPALPHA\ta1$Z.-I\tp-I\n"
     ".\tSYMBOL\ta1$Z.-E\tp-E\n"},
    {"part of speech with dashes", "sjis", "A\tx\tx\tn-c-1\t \t ",
     "A\tCAPALPHA\tA-S\tn-c-1-S\n"},
    {"two columns: part of speech from column 1", "sjis", "A\tq",
     "A\tCAPALPHA\tA-S\tq-S\n"},
    {"three columns: column 1", "sjis", "A\tq\tr", "A\tCAPALPHA\tA-S\tq-S\n"},
    {"four columns: column 3", "sjis", "A\tq\tr\tp", "A\tCAPALPHA\tA-S\tp-S\n"},
    {"seven columns: column 3", "sjis", "A\tq\tr\tp\ts\tt\tu",
     "A\tCAPALPHA\tA-S\tp-S\n"},
    {"an empty column shifts the rest left", "sjis", "A\tq\t\tp\tT \tF ",
     "A\tCAPALPHA\tA-S\tT -S\n"},
    {"a run of tabs counts as one", "sjis", "A\t\t\tq", "A\tCAPALPHA\tA-S\tq-S\n"},
    {"word and one tab: empty part of speech", "sjis", "A\t",
     "A\tCAPALPHA\tA-S\t-S\n"},
    {"trailing tab makes a third column", "sjis", "A\tq\t",
     "A\tCAPALPHA\tA-S\tq-S\n"},
    {"trailing tab makes an empty fourth column", "sjis", "A\tq\tr\t",
     "A\tCAPALPHA\tA-S\t-S\n"},
    {"leading tabs are skipped", "sjis", "\t\tA\tq", "A\tCAPALPHA\tA-S\tq-S\n"},
    {"end of sentence", "sjis", "EOS", "\n"},
    {"lone tab", "sjis", "\t", "\n"},
    {"only tabs", "euc", "\t\t\t", "\n"},
    {"tab then one column", "sjis", "\tEOS", "\n"},
    {"empty line adds nothing", "sjis", "", ""},
    {"Shift-JIS kanji and kana", "sjis",
     "\x88\xea\x82\xa0\tx\tx\t\x96\xbc\x8e\x8c\t \t ",  // 一あ 名詞
     "\x88\xea\tKANJI\t\x88\xea\x82\xa0-B\t\x96\xbc\x8e\x8c-B\n"
     "\x82\xa0\tHIRAGANA\t\x88\xea\x82\xa0-E\t\x96\xbc\x8e\x8c-E\n"},
    {"0xB0 0xA1 is one kanji in EUC-JP", "euc", "\xb0\xa1\tx\tx\tp",  // 亜
     "\xb0\xa1\tKANJI\t\xb0\xa1-S\tp-S\n"},
    {"0xB0 0xA1 is two katakana in Shift-JIS", "sjis", "\xb0\xa1\tx\tx\tp",
     // ｰ｡
     "\xb0\tKATAKANA\t\xb0\xa1-B\tp-B\n"
     "\xa1\tKATAKANA\t\xb0\xa1-E\tp-E\n"},
    {"UTF-8", "utf8", "\xe4\xba\x8c\xe3\x83\xbc\tx\tx\tp",  // 二ー
     "\xe4\xba\x8c\tKANJINUMERIC\t\xe4\xba\x8c\xe3\x83\xbc-B\tp-B\n"
     "\xe3\x83\xbc\tHYPHEN\t\xe4\xba\x8c\xe3\x83\xbc-E\tp-E\n"},
    {"unknown -i value: no rows", "EUC", "A\tx\tx\tp", ""},
    {"unknown -i value: end of sentence still ends", "Sjis", "EOS", "\n"},
    {"empty -i value", "", "AB\tq", ""},
};

TEST(AppendMorphemeRows, AppendsExactRows) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.name) + " [" + c.encoding + "]");
    // Text already in the string shows that rows are added after it and that a line with no rows
    // leaves it alone.
    std::string rows = "kept\n";
    append_morpheme_rows(c.line, &rows, c.encoding);
    EXPECT_EQ(rows, "kept\n" + c.want);
    rows = "kept\n";
    append_morpheme_rows(c.line, encoding_from_name(c.encoding), &rows);
    EXPECT_EQ(rows, "kept\n" + c.want);
  }
}

TEST(AppendMorphemeRows, AsciiSurfaceGivesTheSameRowsInEveryEncoding) {
  // The surface holds a space, which is a character like any other here since only tabs cut a
  // line; the backslash must come out as MONEY in all three encodings.
  const std::string line = "a1 $\\~\tx\tx\tp\t \t ";
  std::string sjis, euc, utf8;
  append_morpheme_rows(line, Encoding::kSjis, &sjis);
  append_morpheme_rows(line, Encoding::kEuc, &euc);
  append_morpheme_rows(line, Encoding::kUtf8, &utf8);
  EXPECT_EQ(sjis, euc);
  EXPECT_EQ(sjis, utf8);
  EXPECT_NE(sjis.find("\\\tMONEY\t"), std::string::npos);
  EXPECT_NE(sjis.find(" \tOTHER\t"), std::string::npos);
}

TEST(AppendFeatureRow, JoinsTheColumns) {
  std::string rows;
  append_feature_row("c", "KANJI", "sur", "p-q", "I", &rows);
  EXPECT_EQ(rows, "c\tKANJI\tsur-I\tp-q-I\n");
}

// The rows as the documented list-based steps build them, to hold the fast
// column cutting against split_string on awkward lines.
std::string rows_by_lists(const std::string& line, Encoding encoding) {
  StringList columns;
  split_string(line, "\t", &columns);
  if (columns.empty()) return "";
  if (columns.size() == 1) return "\n";
  const std::string& pos = columns.size() >= 4 ? columns[3] : columns[1];
  StringList characters, classes;
  switch (encoding) {
    case Encoding::kSjis: split_sjis(columns[0], &characters, &classes); break;
    case Encoding::kEuc: split_euc(columns[0], &characters, &classes); break;
    case Encoding::kUtf8: split_utf8(columns[0], &characters, &classes); break;
    case Encoding::kNone: break;
  }
  std::string rows;
  const size_t n = characters.size();
  for (size_t i = 0; i < n; ++i) {
    // The single character is tested first, since it is also at index 0 and would otherwise be
    // tagged B.
    const char* tag = n == 1 ? "S" : i == 0 ? "B" : i + 1 == n ? "E" : "I";
    append_feature_row(characters[i], classes[i], columns[0], pos, tag, &rows);
  }
  return rows;
}

TEST(AppendMorphemeRows, MatchesSplitStringColumnsOnAwkwardLines) {
  std::mt19937 random(2024);
  // Two of the eight bytes are tabs, so leading, doubled and trailing tabs come up often, and the
  // high bytes often leave a character cut short.
  const char kBytes[] = {'\t', '\t', 'a', 'B', '-', '\xb0', '\xa1', '\xe3'};
  for (int round = 0; round < 5000; ++round) {
    std::string line(random() % 12, ' ');
    for (char& byte : line) byte = kBytes[random() % sizeof(kBytes)];
    for (Encoding encoding : {Encoding::kSjis, Encoding::kEuc, Encoding::kUtf8,
                              Encoding::kNone}) {
      std::string rows;
      append_morpheme_rows(line, encoding, &rows);
      ASSERT_EQ(rows, rows_by_lists(line, encoding))
          << "line: " << line << " encoding " << static_cast<int>(encoding);
    }
  }
}

// Short surfaces are written at once and long ones row by row; both sides
// of the boundary, with multibyte characters cut at it.
TEST(AppendMorphemeRows, WritesShortAndLongSurfacesAlike) {
  std::mt19937 random(7);
  // There is no tab among the bytes, so the whole surface stays column 0 and "pos" is column 3.
  const char kBytes[] = {'a',    '-',    '\x82', '\xa0',
                         '\xb0', '\xa1', '\xe3', '\x81'};
  // 64 bytes is the last size gathered before writing, and 65 the first written row by row.
  for (size_t size : {1, 63, 64, 65, 66, 200}) {
    for (int round = 0; round < 20; ++round) {
      std::string surface(size, ' ');
      for (char& byte : surface) byte = kBytes[random() % sizeof(kBytes)];
      const std::string line = surface + "\tr\tb\tpos";
      for (Encoding encoding :
           {Encoding::kSjis, Encoding::kEuc, Encoding::kUtf8}) {
        std::string rows = "before\n";
        append_morpheme_rows(line, encoding, &rows);
        ASSERT_EQ(rows, "before\n" + rows_by_lists(line, encoding))
            << "size " << size << " encoding " << static_cast<int>(encoding);
      }
    }
  }
}

// A file that cannot be opened gives an empty string, which the caller has to check for.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The lines of `text`, each without its "\n"; blank lines included.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into the caller's text, which must outlive them.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    // A last line without "\n" makes find return npos, which min brings down to the size.
    const size_t end = std::min(text.find('\n'), text.size());
    lines.push_back(text.substr(0, end));
    // On such a line end + 1 would run past the text, and remove_prefix must not be given more
    // than the size. A closing "\n" adds no blank line: "a\n" gives just "a".
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return lines;
}

// Rebuilds the morpheme lines behind a file of reference rows (column 2 is
// the surface form and column 3 the part of speech, each with "-" and a
// tag; S and B rows open a morpheme; an empty row ends a sentence).
std::string morpheme_lines_of(const std::string& rows) {
  std::string lines;
  std::vector<std::string_view> columns;
  for (std::string_view row : lines_of(rows)) {
    if (row.empty()) {
      lines += "EOS\n";
      continue;
    }
    split_views(row, '\t', &columns);
    // The two size checks keep size() - 2 below from wrapping round.
    if (columns.size() != 4 || columns[2].size() < 2 || columns[3].size() < 2) {
      ADD_FAILURE() << "malformed reference row: " << row;
      return "";
    }
    const char tag = columns[2].back();
    if (tag != 'S' && tag != 'B') continue;
    lines.append(columns[2].substr(0, columns[2].size() - 2));
    // Two filler columns put the part of speech in column 3, where it is read from a line of four
    // or more.
    lines += "\tx\tx\t";
    lines.append(columns[3].substr(0, columns[3].size() - 2));
    lines += "\t \t \n";
  }
  return lines;
}

TEST(AppendMorphemeRows, RegeneratesIndependentReferenceRows) {
  for (const char* name : {"sjis", "euc"}) {
    SCOPED_TRACE(name);
    const std::string path =
        std::string(LUMETH_SHARED_DIR) + "/e2e/dev." + name + ".rows";
    const std::string want = read_file(path);
    // Without this a missing file would give no lines and no rows, and the comparisons below would
    // pass.
    ASSERT_FALSE(want.empty()) << "cannot read " << path;
    const std::string lines = morpheme_lines_of(want);
    const Encoding encoding = encoding_from_name(name);
    std::string got;
    for (std::string_view line : lines_of(lines)) {
      append_morpheme_rows(line, encoding, &got);
    }
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);  // not EXPECT_EQ: a diff of megabytes helps nobody
    if (got != want) {
      size_t at = 0;
      while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
      const size_t from = want.rfind('\n', at) + 1;
      ADD_FAILURE() << "first difference in row: "
                    << want.substr(from, want.find('\n', at) - from);
    }
  }
}

// Checks that `layout` describes `rows` line for line: the tokens the
// tagger would cut from each line are the four laid out, and a repeat
// flag stands only where the token equals the one in the row before.
void expect_layout_describes(std::string_view rows, const RowLayout& layout) {
  ASSERT_TRUE(layout.valid);
  size_t at = 0;
  std::vector<std::string_view> before;
  for (const RowLayout::Line& line : layout.lines) {
    // Checked first, since the substr and the index below rely on the line lying inside `rows`.
    ASSERT_LE(at + line.bytes(), rows.size());
    const std::string_view text = rows.substr(at, line.bytes() - 1);
    ASSERT_EQ(rows[at + line.bytes() - 1], '\n');
    at += line.bytes();
    // A size of 0 for the first token marks a sentence end. Clearing the tokens makes any repeat
    // flag on the next row fail, so a repeat may not reach across sentences.
    if (line.first == 0) {
      EXPECT_TRUE(text.empty());
      before.clear();
      continue;
    }
    std::vector<std::string_view> tokens;
    split_views(text, '\t', &tokens);
    ASSERT_EQ(tokens.size(), 4u) << text;
    // The third and fourth sizes count the "-" and the tag as well: a surface "ab" gives 4.
    const size_t sizes[4] = {line.first, line.second, line.third, line.fourth};
    for (size_t c = 0; c < 4; ++c) {
      EXPECT_EQ(tokens[c].size(), sizes[c]) << text;
      EXPECT_EQ(tokens[c].find(' '), std::string_view::npos) << text;
      // Bit c stands for token c, so 2 is the class name and 4 and 8 are the surface and part of
      // speech with their tags.
      if ((line.repeats >> c & 1) != 0) {
        ASSERT_EQ(before.size(), 4u) << text;
        EXPECT_EQ(tokens[c], before[c]) << text;
      }
    }
    EXPECT_EQ(text.size(), sizes[0] + sizes[1] + sizes[2] + sizes[3] + 3) << text;
    before = tokens;
  }
  EXPECT_EQ(at, rows.size());
}

TEST(AppendMorphemeRows, LayoutDescribesTheRows) {
  std::string long_surface;  // past the size whose rows are written at once
  // 40 characters of two bytes make 80, over the 64 that are gathered. One hiragana and then two
  // kanji in turn let the class both change and repeat.
  for (int i = 0; i < 40; ++i) long_surface += i % 3 == 0 ? "\x82\xa0" : "\x88\x9f";
  struct LayoutCase {
    const char* name;
    std::vector<std::string> lines;
  };
  std::vector<LayoutCase> cases;
  for (const Case& c : kCases) {
    // The loop below writes every case as Shift-JIS, so the rows of the other encodings would not
    // fit.
    if (std::string_view(c.encoding) == "sjis") cases.push_back({c.name, {c.line}});
  }
  // Several lines share one layout here, so the state it carries from row to row is tested across
  // morphemes and sentence ends, and the empty line must record nothing.
  cases.push_back({"sentences, runs of one class and inside characters",
                   {"\x82\xa0\x82\xa2\x82\xa4\x82\xa6\tx\tx\tp", "EOS", "",
                    "A\tx\tx\tp", "\x88\x9f\x88\x9f\tx\tx\tq", "EOS"}});
  cases.push_back({"a long surface", {long_surface + "\tx\tx\tp", "EOS"}});
  // These bytes are below the space, so they fail the quick look in can_lay_out, but the
  // byte-by-byte look lets them through. The rows hold no space, so an invalid layout would fail
  // the check below.
  cases.push_back({"control bytes that are no separator", {"\x01\r\tx\tx\tp\x01"}});
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string rows;
    std::string laid_out;
    RowLayout layout;
    for (const std::string& line : c.lines) {
      append_morpheme_rows(line, Encoding::kSjis, &rows);
      append_morpheme_rows(line, Encoding::kSjis, &laid_out, &layout);
    }
    EXPECT_EQ(laid_out, rows);
    if (!layout.valid) {
      // Only where the tagger would cut a token apart.
      EXPECT_NE(rows.find(' '), std::string::npos);
      continue;
    }
    expect_layout_describes(laid_out, layout);
  }

  // The repeats the tagger is told of: the class in a run, and the last two
  // tokens of an I row after an I row.
  std::string rows;
  RowLayout layout;
  append_morpheme_rows("\x82\xa0\x82\xa2\x82\xa4\x82\xa6\tx\tx\tp", Encoding::kSjis,
                       &rows, &layout);
  ASSERT_EQ(layout.lines.size(), 4u);
  EXPECT_EQ(layout.lines[0].repeats, 0);
  EXPECT_EQ(layout.lines[1].repeats, 2);
  EXPECT_EQ(layout.lines[2].repeats, 2 | 4 | 8);
  EXPECT_EQ(layout.lines[3].repeats, 2);
}

TEST(AppendMorphemeRows, RowsTheTaggerWouldCutOtherwiseAreNotLaidOut) {
  // The last surface is 71 bytes, so the row-by-row path has to mark the layout invalid too; the
  // others take the gathered path.
  const struct {
    const char* name;
    std::string surface;
    std::string part_of_speech;
  } cases[] = {
      {"a space in the surface", "a b", "p"},
      {"a space in the part of speech", "ab", "p q"},
      {"a tab in the part of speech", "ab", "p\tq"},
      {"a line feed in a long surface", std::string(70, 'a') + "\n", "p"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string rows;
    std::string laid_out;
    RowLayout layout;
    // The columns are passed already cut, since append_morpheme_rows would split the part of
    // speech at its tab.
    append_surface_rows(c.surface, c.part_of_speech, Encoding::kSjis, &rows);
    append_surface_rows(c.surface, c.part_of_speech, Encoding::kSjis, &laid_out, &layout);
    // An invalid layout does not hold back the rows.
    EXPECT_EQ(laid_out, rows);
    EXPECT_FALSE(layout.valid);
  }
}

}  // namespace
}  // namespace lumeth
