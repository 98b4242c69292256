// The station hands its tagger the rows' layout along with their text; the
// tagger then takes each row's tokens from the layout instead of cutting the
// text. Both ways must tag every line alike, byte for byte, in every format.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/string_list.h"
#include "common/tagged_row.h"
#include "output/tagged_writer.h"
#include "run_program.h"
#include "station/line_reader.h"
#include "station/line_station.h"
#include "wordlist/candidate_maker.h"
#include "wordlist/parallel_collector.h"
#include "wordlist/word_list.h"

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

// Each encoding with a model and lines to tag. There is no UTF-8 reference
// model: UTF-8 lines go through the Shift-JIS one, which is enough to
// compare two ways of tagging the same rows.
struct EncodingCase {
  const char* name;
  Encoding encoding;
  const char* model;
  const char* corpus;
};
constexpr EncodingCase kEncodingCases[] = {
    {"Shift-JIS", Encoding::kSjis, "e2e/model.sjis", "e2e/dev.sjis.txt"},
    {"EUC-JP", Encoding::kEuc, "e2e/model.euc", "e2e/dev.euc.txt"},
    {"UTF-8", Encoding::kUtf8, "e2e/model.sjis", "corpus/dev.utf8.txt"},
};

TEST(StationLayout, TagsAsTheTextInEveryEncodingAndFormat) {
  for (const EncodingCase& c : kEncodingCases) {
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

// Each row of `line` as the word list reads it: columns counted (0, 1, or
// 2 for any more), first column, label field.
void read_rows(const TaggedLine& line, bool short_rows, std::vector<std::string>* read) {
  for (std::string_view row : line.rows) {
    std::string_view first;
    std::string_view label;
    const size_t columns = short_rows ? cut_word_row(row, &first, &label)
                                      : cut_label_row(row, &first, &label);
    read->push_back(std::to_string(std::min<size_t>(columns, 2)) + "|" +
                    std::string(first) + "|" + std::string(label));
  }
}

std::string report(const WordList& words) {
  std::string out;
  words.write_report(nullptr, [&](std::string_view line) {
    out.append(line);
    return true;
  });
  return out;
}

// What the word list took from a run of the station over a text.
struct WordListRun {
  std::vector<std::string> read;
  size_t row_bytes = 0;
  std::string report;
};

WordListRun collect_words(const StationConfig& config, const std::string& input,
                          size_t threads) {
  WordListRun out;
  std::string error;
  std::unique_ptr<LineStation> station = LineStation::create(config, &error);
  EXPECT_NE(station, nullptr) << error;
  if (station == nullptr) return out;
  std::FILE* file = fmemopen(const_cast<char*>(input.data()), input.size(), "rb");
  EXPECT_NE(file, nullptr);
  if (file == nullptr) return out;
  LineReader reader(file);
  WordList words("likelihood", 0.0, 0.0, 0.0, 4, false);
  if (config.tagger.first_and_label_only) words.set_row_form(RowForm::kFirstAndLabel);
  {
    ParallelCollector collector(&words, threads);
    LineStation::RunOptions options;
    options.threads = threads;
    const Encoding encoding = config.analyser.encoding;
    const LineStation::RunResult result = station->run(
        [&](std::string* piece, bool* line_ends) {
          return reader.next_piece(piece, 4099, encoding, line_ends);
        },
        options,
        [&](const TaggedLine& line) {
          EXPECT_TRUE(line.ok()) << line.error;
          read_rows(line, config.tagger.first_and_label_only, &out.read);
          for (std::string_view row : line.rows) out.row_bytes += row.size();
          collector.add_rows(line.rows);
          return true;
        });
    EXPECT_EQ(result.failed_lines, 0u);
    collector.finish();
  }
  std::fclose(file);
  out.report = report(words);
  return out;
}

// The word list's rows in the short form (first column and label field
// alone) against the full rows: row for row the word list reads the same
// columns, and so makes the same word list, on 1 to 3 threads, over corpus
// lines, odd bytes and a long line read in pieces and cut into many
// sentences.
TEST(StationLayout, ShortRowsGiveTheWordListOfFullRows) {
  std::string long_line = read_file(shared_path("e2e/dev.sjis.txt")).substr(0, 30000);
  std::replace(long_line.begin(), long_line.end(), '\n', ' ');
  for (const EncodingCase& c : kEncodingCases) {
    std::vector<std::string> lines = test_lines(c.corpus, 150);
    if (c.encoding == Encoding::kSjis) lines.push_back(long_line);
    std::string input;
    for (const std::string& line : lines) input += line + "\n";
    StationConfig config;
    config.analyser.encoding = c.encoding;
    config.tagger.model_path = shared_path(c.model);
    config.cut.max_sentence_bytes = 3000;
    const WordListRun full = collect_words(config, input, 1);
    ASSERT_FALSE(full.report.empty()) << c.name;
    config.tagger.first_and_label_only = true;
    for (size_t threads : {1, 2, 3}) {
      SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
      const WordListRun lean = collect_words(config, input, threads);
      EXPECT_TRUE(lean.read == full.read);
      EXPECT_TRUE(lean.report == full.report);
      EXPECT_LT(lean.row_bytes * 2, full.row_bytes);
    }
  }
}

// Feature rows cut as text, with tokens the analyser's rows do not have:
// spaces and runs of TABs inside a row (more tokens than four, so that the
// full row's label column holds a token), NUL bytes, several sentences, and
// rows the model cannot tag. The short rows still give what the word list
// reads from the full rows.
TEST(StationLayout, ShortRowsOfRowsCutAsTextReadAsFullRows) {
  const std::string kTexts[] = {
      "\x8a\xbf\tKANJI\t\x8a\xbf-S\t\x96\xbc\x8e\x8c-S\n",
      "a b\tALPHA\ta b-B\tPOS-B\nc\tALPHA\tc-E\tPOS-E\n",
      "x\tALPHA\tB C-S\tD E-S\ny  z\tALPHA\ty-S\tP-S\n",
      "p\t\tALPHA\t\t\tp-S\tP-S\t\n",
      std::string("n\0\tOTHER\t\0n-S\tP\0-S\n", 20),
      "a\tALPHA\ta-S\tP-S\n\nb\tALPHA\tb-B\tP-B\nc\tALPHA\tc-E\tP-E\n",
      "a\tALPHA\ta-S\n",
  };
  StationConfig config;
  config.tagger.model_path = shared_path("e2e/model.sjis");
  std::string error;
  std::unique_ptr<LineStation> full_station = LineStation::create(config, &error);
  ASSERT_NE(full_station, nullptr) << error;
  config.tagger.first_and_label_only = true;
  std::unique_ptr<LineStation> lean_station = LineStation::create(config, &error);
  ASSERT_NE(lean_station, nullptr) << error;
  std::unique_ptr<LineStation::Session> full_session = full_station->new_session();
  std::unique_ptr<LineStation::Session> lean_session = lean_station->new_session();
  WordList full_words("likelihood", 0.0, 0.0, 0.0, 3, false);
  WordList lean_words("likelihood", 0.0, 0.0, 0.0, 3, false);
  lean_words.set_row_form(RowForm::kFirstAndLabel);
  for (const std::string& text : kTexts) {
    SCOPED_TRACE(text);
    TaggedLine full;
    TaggedLine lean;
    const bool ok = full_session->tag_rows(text, &full);
    EXPECT_EQ(lean_session->tag_rows(text, &lean), ok);
    EXPECT_EQ(lean.error, full.error);
    if (!ok) continue;
    std::vector<std::string> full_read;
    std::vector<std::string> lean_read;
    read_rows(full, false, &full_read);
    read_rows(lean, true, &lean_read);
    EXPECT_EQ(lean_read, full_read);
    full_words.add_rows(full.rows);
    lean_words.add_rows(lean.rows);
  }
  EXPECT_EQ(report(lean_words), report(full_words));
  EXPECT_FALSE(report(full_words).empty());
}

}  // namespace
}  // namespace lumeth::testing
