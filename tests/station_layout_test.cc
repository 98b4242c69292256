// The station hands its tagger the rows' layout along with their text; the
// tagger then takes each row's tokens from the layout instead of cutting the
// text. Both ways must tag every line alike, byte for byte, in every format.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/string_list.h"
#include "output/tagged_writer.h"
#include "run_program.h"
#include "station/line_station.h"

namespace lumeth::testing {
namespace {

// Up to `count` lines of a corpus file, then lines with odd bytes: bytes of
// no character, NUL and control bytes, spaces only, nothing at all.
std::vector<std::string> test_lines(const std::string& relative, size_t count) {
  std::vector<std::string_view> all;
  const std::string text = read_file(shared_path(relative));
  EXPECT_FALSE(text.empty()) << relative;
  split_views(text, '\n', &all);
  std::vector<std::string> lines(all.begin(), all.begin() + std::min(count, all.size()));
  lines.push_back(std::string("\xff\xfe\x80 abc\x01\x02 \x82", 12));
  lines.push_back(std::string("a\0b\tc\rd\x7f", 9));
  lines.push_back("   ");
  lines.push_back("");
  lines.push_back("\xb1\xb2\xb3 ABC 123 \x81\x40\x81\x40 x");
  return lines;
}

std::string written(const TaggedLine& line) {
  std::string out;
  for (const char* format : {"verbose", "char", "word", "error"}) {
    write_tagged_rows(line.rows, output_format_from_name(format), 0.9, &out);
    out += "|";
  }
  return out;
}

// Tags each line through the text and through the layout and compares the
// tagged text, its rows and what every format prints; returns how many
// lines were laid out (took the tagger's structured way).
size_t expect_same_tagging(LineStation::Session* session,
                           const std::vector<std::string>& lines) {
  size_t laid_out = 0;
  for (const std::string& line : lines) {
    std::string text_rows;
    session->append_rows(line, &text_rows);
    FeatureRows rows;
    session->append_rows(line, &rows);
    EXPECT_TRUE(rows.text == text_rows) << line;
    laid_out += rows.layout.valid && !rows.layout.lines.empty() ? 1 : 0;
    TaggedLine by_text;
    TaggedLine by_layout;
    const bool text_ok = session->tag_rows(text_rows, &by_text);
    const bool layout_ok = session->tag_rows(rows, &by_layout);
    EXPECT_EQ(text_ok, layout_ok) << line;
    EXPECT_TRUE(by_text.text == by_layout.text) << line;
    EXPECT_TRUE(by_text.rows == by_layout.rows) << line;
    EXPECT_TRUE(written(by_text) == written(by_layout)) << line;
  }
  return laid_out;
}

TEST(StationLayout, TagsAsTheTextInEveryEncodingAndFormat) {
  const struct {
    const char* name;
    Encoding encoding;
    const char* model;
    const char* corpus;
  } cases[] = {
      {"Shift-JIS", Encoding::kSjis, "e2e/model.sjis", "e2e/dev.sjis.txt"},
      {"EUC-JP", Encoding::kEuc, "e2e/model.euc", "e2e/dev.euc.txt"},
      {"UTF-8", Encoding::kUtf8, "e2e/model.sjis", "corpus/dev.utf8.txt"},
  };
  for (const auto& c : cases) {
    const std::vector<std::string> lines = test_lines(c.corpus, 300);
    for (int verbosity : {1, 2}) {
      SCOPED_TRACE(std::string(c.name) + ", verbosity " + std::to_string(verbosity));
      StationConfig config;
      config.analyser.encoding = c.encoding;
      config.tagger.model_path = shared_path(c.model);
      config.tagger.verbosity = verbosity;
      std::string error;
      std::unique_ptr<LineStation> station = LineStation::create(config, &error);
      ASSERT_NE(station, nullptr) << error;
      std::unique_ptr<LineStation::Session> session = station->new_session();
      const size_t laid_out = expect_same_tagging(session.get(), lines);
      EXPECT_GT(laid_out, lines.size() / 2);
    }
  }
}

// Long lines go in pieces through append_part, and long sentences are cut:
// the layout follows the rows across the pieces and the cuts.
TEST(StationLayout, LongLinesInPiecesTagAsTheText) {
  const std::string text = read_file(shared_path("e2e/dev.sjis.txt"));
  std::string long_line = text.substr(0, 60000);
  std::replace(long_line.begin(), long_line.end(), '\n', ' ');
  StationConfig config;
  config.tagger.model_path = shared_path("e2e/model.sjis");
  config.cut.piece_bytes = 4099;          // pieces end anywhere
  config.cut.max_sentence_bytes = 3000;  // and sentences are cut often
  std::string error;
  std::unique_ptr<LineStation> station = LineStation::create(config, &error);
  ASSERT_NE(station, nullptr) << error;
  std::unique_ptr<LineStation::Session> session = station->new_session();
  EXPECT_EQ(expect_same_tagging(session.get(), {long_line, "short", long_line}), 3u);

  // The same rows come from the pieces one call at a time.
  FeatureRows whole;
  session->append_rows(long_line, &whole);
  FeatureRows parts;
  for (size_t at = 0; at < long_line.size(); at += 1000) {
    const size_t size = std::min<size_t>(1000, long_line.size() - at);
    FeatureRows part;
    session->append_part(std::string_view(long_line).substr(at, size),
                         at + size == long_line.size(), &part);
    parts.text += part.text;
    parts.layout.append(part.layout);
  }
  EXPECT_TRUE(parts.text == whole.text);
  ASSERT_TRUE(parts.layout.valid);
  ASSERT_EQ(parts.layout.lines.size(), whole.layout.lines.size());
  for (size_t i = 0; i < whole.layout.lines.size(); ++i) {
    EXPECT_EQ(parts.layout.lines[i].bytes(), whole.layout.lines[i].bytes()) << i;
  }
}

// A layout that does not describe its text is not trusted: the text is cut.
TEST(StationLayout, ALayoutThatMissesTheTextLeavesItToTheCut) {
  StationConfig config;
  config.tagger.model_path = shared_path("e2e/model.sjis");
  std::string error;
  std::unique_ptr<LineStation> station = LineStation::create(config, &error);
  ASSERT_NE(station, nullptr) << error;
  std::unique_ptr<LineStation::Session> session = station->new_session();
  FeatureRows rows;
  session->append_rows("\x8d\xa1\x93\xfa\x82\xcd\x90\xb0\x82\xea", &rows);
  ASSERT_TRUE(rows.layout.valid);
  ASSERT_GT(rows.layout.lines.size(), 2u);
  TaggedLine want;
  ASSERT_TRUE(session->tag_rows(rows.text, &want));

  FeatureRows short_layout = rows;
  short_layout.layout.lines.pop_back();
  FeatureRows invalid = rows;
  invalid.layout.valid = false;
  for (const FeatureRows* bad : {&short_layout, &invalid}) {
    TaggedLine got;
    EXPECT_TRUE(session->tag_rows(*bad, &got));
    EXPECT_EQ(got.text, want.text);
    EXPECT_TRUE(got.rows == want.rows);
  }
}

}  // namespace
}  // namespace lumeth::testing
