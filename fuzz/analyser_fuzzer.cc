// The analyser adapter over MeCab and IPADIC on any line, in each input
// encoding, followed by the other stations of the line: the feature rows,
// the tagger (the end-to-end Shift-JIS model) and the "char" writer, which
// must print every byte of the line but its gaps; the line taken in parts
// must be analysed as it is whole. Input: a byte whose value modulo 3 picks
// Shift-JIS, EUC-JP or UTF-8, then the line's bytes.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/encoding.h"
#include "common/string_list.h"
#include "crf/crfpp.h"
#include "features/morpheme_rows.h"
#include "fuzz/fuzz_support.h"
#include "output/tagged_writer.h"
#include "tessra/analyser.h"

namespace lumeth::fuzz {
namespace {

constexpr Encoding kEncodings[] = {Encoding::kSjis, Encoding::kEuc,
                                   Encoding::kUtf8};
std::unique_ptr<Analyser> analysers[3];
// Sessions kept from input to input, as a worker's is from line to line,
// so that the entries they remember are those of earlier inputs too.
std::unique_ptr<AnalyserSession> column_sessions[3];
std::unique_ptr<CRFPP::Tagger> tagger;

bool is_gap(char byte) {
  return byte == ' ' || byte == '\t' || byte == '\v' || byte == '\n';
}

}  // namespace
}  // namespace lumeth::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace lumeth;
  using namespace lumeth::fuzz;
  // A private, empty settings directory: the installed IPADIC, whatever the
  // user's "grammar" setting says.
  char config[] = "/tmp/analyser_fuzzer.XXXXXX";
  expect(mkdtemp(config) != nullptr, "a settings directory is made");
  setenv("XDG_CONFIG_HOME", config, 1);
  for (int i = 0; i < 3; ++i) {
    AnalyserOptions options;
    options.input_encoding = kEncodings[i];
    std::string error;
    analysers[i] = Analyser::create(options, &error);
    if (analysers[i] == nullptr) {
      std::fprintf(stderr, "cannot start the analyser: %s\n", error.c_str());
      std::abort();
    }
    column_sessions[i] = analysers[i]->new_session();
    expect(column_sessions[i] != nullptr, "a session is made");
  }
  rmdir(config);

  std::string model = std::string(LUMETH_SHARED_DIR) + "/e2e/model.sjis";
  char program[] = "CRFPP", model_flag[] = "-m", verbose[] = "-v3";
  char* args[] = {program, model_flag, model.data(), verbose};
  tagger.reset(CRFPP::createTagger(4, args));
  if (tagger == nullptr) {
    std::fprintf(stderr, "cannot load %s: %s\n", model.c_str(),
                 CRFPP::getTaggerError());
    std::abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lumeth;
  using namespace lumeth::fuzz;
  std::string_view line = as_text(data, size);
  const int which = take_byte(&line) % 3;
  // The size of the parts the line is taken in below, from its last byte:
  // 1 to 1021 bytes.
  const size_t part_bytes =
      line.empty() ? 1 : 1 + static_cast<unsigned char>(line.back()) * 4;
  const std::string_view text = analysers[which]->analyse(line);

  // The same line in parts, each resumed where the last one stopped, gives
  // the same morpheme lines.
  {
    const std::string whole(text);
    std::unique_ptr<AnalyserSession> session = analysers[which]->new_session();
    std::string pending, parts;
    for (size_t pos = 0; pos < line.size() || pos == 0; pos += part_bytes) {
      const size_t size = std::min(part_bytes, line.size() - pos);
      pending.append(line.substr(pos, size));
      const bool line_ends = pos + size >= line.size();
      size_t used = 0;
      parts += session->analyse_part(pending, line_ends, &used);
      expect(used <= pending.size() && (!line_ends || used == pending.size()),
             "a part's analysis uses what it was given, at the end all of it");
      pending.erase(0, used);
      if (line_ends) break;
    }
    expect(parts == whole, "a line in parts is analysed as it is whole");
  }

  std::string expected;
  for (char byte : line) {
    if (!is_gap(byte)) expected.push_back(byte);
  }
  constexpr std::string_view kEos = "EOS\n";
  expect(text.size() >= kEos.size() &&
             text.substr(text.size() - kEos.size()) == kEos,
         "the analysis ends with EOS");

  // Column 0 of the morpheme lines gives the line back without its gaps,
  // and so must the printed characters.
  std::string surfaces, rows;
  size_t start = 0;
  const size_t end_of_morphemes = text.size() - kEos.size();
  while (start < end_of_morphemes) {
    const size_t end = text.find('\n', start);
    expect(end != std::string_view::npos && end < end_of_morphemes,
           "a morpheme line ends with a line end");
    const std::string_view morpheme = text.substr(start, end - start);
    const size_t tab = morpheme.find('\t');
    expect(tab != std::string_view::npos && tab > 0,
           "a morpheme line has a surface and more columns");
    surfaces += morpheme.substr(0, tab);
    append_morpheme_rows(morpheme, kEncodings[which], &rows);
    start = end + 1;
  }
  append_morpheme_rows("EOS", kEncodings[which], &rows);
  expect(surfaces == expected, "the surfaces give the line back");

  // The columns the station takes give the rows of the text, the second
  // time from what the session remembers.
  for (int round = 0; round < 2; ++round) {
    std::string column_rows;
    for (const MorphemeColumns& columns : column_sessions[which]->analyse_columns(line)) {
      if (columns.lines.empty()) {
        append_surface_rows(columns.surface, columns.part_of_speech, kEncodings[which],
                            &column_rows);
        continue;
      }
      // An empty piece appends no row.
      std::vector<std::string_view> lines;
      split_views(columns.lines, '\n', &lines);
      for (const std::string_view text_line : lines) {
        append_morpheme_rows(text_line, kEncodings[which], &column_rows);
      }
    }
    expect(column_rows == rows, "the columns give the rows of the text");
  }

  expect(!rows.empty() && rows.back() == '\n' &&
             (rows.size() == 1 || rows[rows.size() - 2] == '\n'),
         "the rows end with the sentence's empty line");

  const char* result = tagger->parse(rows.data(), rows.size());
  expect(result != nullptr, "the feature rows are tagged");
  const std::string tagged(result, tagger->result_length());
  std::vector<std::string_view> tagged_rows;
  split_views(tagged, '\n', &tagged_rows);
  std::string out;
  write_tagged_rows(tagged_rows, OutputFormat::kChar, kDefaultThreshold, &out);
  std::string printed;
  start = 0;
  while (start < out.size()) {
    const size_t end = out.find('\n', start);
    expect(end != std::string::npos, "the output is whole lines");
    const size_t tab = out.find('\t', start);
    if (tab < end) printed += out.substr(start, tab - start);
    start = end + 1;
  }
  expect(printed == expected, "the output gives the line back");
  return 0;
}
