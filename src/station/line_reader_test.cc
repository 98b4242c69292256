#include "station/line_reader.h"

#include <gtest/gtest.h>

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
  const std::string long_line(300000, 'x');
  EXPECT_EQ(read_all("a\n" + long_line + "\r\nb"),
            (StringList{"a", long_line, "b"}));
}

}  // namespace
}  // namespace lumeth
