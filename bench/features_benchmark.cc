// Feature rows per second from real morpheme lines, and the splitters alone.
#include <benchmark/benchmark.h>
#include <iconv.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/encoding.h"
#include "common/string_list.h"
#include "features/char_split.h"
#include "features/morpheme_rows.h"

namespace {

using lumeth::Encoding;

// The morpheme lines behind the reference rows of the end-to-end files:
// column 2 less its "-tag" is the surface form, column 3 less it the part
// of speech; S and B rows open a morpheme; an empty row ends a sentence.
std::vector<std::string> morpheme_lines(const char* encoding_name) {
  std::ifstream in(std::string(LUMETH_SHARED_DIR) + "/e2e/dev." +
                   encoding_name + ".rows", std::ios::binary);
  std::vector<std::string> lines;
  std::string row;
  std::vector<std::string_view> columns;
  while (std::getline(in, row)) {
    if (row.empty()) {
      lines.push_back("EOS");
      continue;
    }
    lumeth::split_views(row, '\t', &columns);
    if (columns.size() != 4) continue;
    const char tag = columns[2].back();
    if (tag != 'S' && tag != 'B') continue;
    std::string line(columns[2].substr(0, columns[2].size() - 2));
    line += "\tx\tx\t";
    line.append(columns[3].substr(0, columns[3].size() - 2));
    line += "\t \t ";
    lines.push_back(std::move(line));
  }
  return lines;
}

std::string to_utf8(const std::string& sjis) {
  iconv_t cd = iconv_open("UTF-8", "CP932");
  std::string in = sjis, out(sjis.size() * 2 + 8, '\0');
  char* in_ptr = in.data();
  char* out_ptr = out.data();
  size_t in_left = in.size(), out_left = out.size();
  iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left);
  iconv_close(cd);
  out.resize(out.size() - out_left);
  return out;
}

const std::vector<std::string>& lines_for(Encoding encoding) {
  static const std::vector<std::string> sjis = morpheme_lines("sjis");
  static const std::vector<std::string> euc = morpheme_lines("euc");
  static const std::vector<std::string> utf8 = [] {
    std::vector<std::string> lines;
    for (const std::string& line : sjis) lines.push_back(to_utf8(line));
    return lines;
  }();
  switch (encoding) {
    case Encoding::kEuc: return euc;
    case Encoding::kUtf8: return utf8;
    default: return sjis;
  }
}

size_t total_bytes(const std::vector<std::string>& lines) {
  size_t bytes = 0;
  for (const std::string& line : lines) bytes += line.size() + 1;
  return bytes;
}

// The pipeline's use: every morpheme line appended to the line's rows, the
// rows emptied once per sentence.
void BM_AppendMorphemeRows(benchmark::State& state) {
  const Encoding encoding = static_cast<Encoding>(state.range(0));
  const std::vector<std::string>& lines = lines_for(encoding);
  if (lines.empty()) {
    state.SkipWithError("no reference rows under LUMETH_SHARED_DIR");
    return;
  }
  std::string rows;
  size_t row_count = 0;
  for (auto _ : state) {
    for (const std::string& line : lines) {
      lumeth::append_morpheme_rows(line, encoding, &rows);
      if (line == "EOS") {
        for (char c : rows) row_count += c == '\n';
        benchmark::DoNotOptimize(rows.data());
        rows.clear();
      }
    }
  }
  state.SetBytesProcessed(state.iterations() * total_bytes(lines));
  state.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(row_count), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AppendMorphemeRows)
    ->Arg(static_cast<int>(Encoding::kSjis))
    ->Arg(static_cast<int>(Encoding::kEuc))
    ->Arg(static_cast<int>(Encoding::kUtf8))
    ->ArgName("encoding");

// The surface forms cut with their classes, without building rows.
void BM_ForEachChar(benchmark::State& state) {
  const Encoding encoding = static_cast<Encoding>(state.range(0));
  const std::vector<std::string>& lines = lines_for(encoding);
  const lumeth::CharClassTable& table = lumeth::char_class_table();
  size_t characters = 0;
  for (auto _ : state) {
    for (const std::string& line : lines) {
      lumeth::for_each_char(
          std::string_view(line).substr(0, line.find('\t')), encoding, table,
          [&](std::string_view, lumeth::CharClass char_class) {
            characters += static_cast<size_t>(char_class) + 1;
          });
    }
  }
  benchmark::DoNotOptimize(characters);
  state.SetBytesProcessed(state.iterations() * total_bytes(lines));
}
BENCHMARK(BM_ForEachChar)
    ->Arg(static_cast<int>(Encoding::kSjis))
    ->Arg(static_cast<int>(Encoding::kEuc))
    ->Arg(static_cast<int>(Encoding::kUtf8))
    ->ArgName("encoding");

// The list-filling form, for comparison.
void BM_SplitSjisLists(benchmark::State& state) {
  const std::vector<std::string>& lines = lines_for(Encoding::kSjis);
  lumeth::StringList characters, classes;
  for (auto _ : state) {
    for (const std::string& line : lines) {
      lumeth::split_sjis(std::string_view(line).substr(0, line.find('\t')),
                         &characters, &classes);
    }
  }
  state.SetBytesProcessed(state.iterations() * total_bytes(lines));
}
BENCHMARK(BM_SplitSjisLists);

// Building the class table (done once per process) from its rules and the
// generated JIS X 0208 to Unicode list.
void BM_BuildCharClassTable(benchmark::State& state) {
  for (auto _ : state) {
    lumeth::CharClassTable table;
    benchmark::DoNotOptimize(&table);
  }
}
BENCHMARK(BM_BuildCharClassTable)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
