// The input file's line reader on any bytes, also across the edge of its
// read blocks. Input: a byte p, then the file's text; the file read is
// 64 KiB - p bytes of "x" lines, so that the text straddles the first
// block's end, followed by the text.
#include <stdio.h>

#include <cstdio>
#include <string>
#include <vector>

#include "station/line_reader.h"
#include "fuzz/fuzz_support.h"

namespace lumeth::fuzz {
namespace {

constexpr size_t kBlockBytes = 64 * 1024;

// The lines as the reader's rules cut them: at "\n", a "\r" before it
// dropped, a last line without "\n" kept.
std::vector<std::string> reference_lines(std::string_view file) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < file.size()) {
    size_t end = file.find('\n', start);
    const bool ended = end != std::string_view::npos;
    if (!ended) end = file.size();
    size_t stop = end;
    if (ended && stop > start && file[stop - 1] == '\r') --stop;
    lines.emplace_back(file.substr(start, stop - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace
}  // namespace lumeth::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lumeth;
  using namespace lumeth::fuzz;
  std::string_view text = as_text(data, size);
  const size_t pad = kBlockBytes - take_byte(&text);
  std::string file;
  file.reserve(pad + text.size());
  file.append("x\n\r\n\n");
  file.append(pad - file.size(), 'y');
  file.append(text);

  std::FILE* stream = fmemopen(file.data(), file.size(), "r");
  expect(stream != nullptr, "the file is opened");
  LineReader reader(stream);
  std::vector<std::string> lines;
  std::string line;
  while (reader.next(&line)) lines.push_back(line);
  expect(!reader.error(), "a file reads without error");
  std::fclose(stream);
  expect(lines == reference_lines(file), "the lines are cut by their rules");
  return 0;
}
