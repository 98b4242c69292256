// The Shift-JIS, EUC-JP and UTF-8 splitters and append_morpheme_rows on any
// bytes. Input: the text of morpheme lines (cut at "\n" as the pipeline
// cuts the analyser's result); every encoding is tried on every input.
#include <string>
#include <unordered_set>
#include <vector>

#include "common/encoding.h"
#include "common/string_list.h"
#include "features/char_class.h"
#include "features/char_split.h"
#include "features/morpheme_rows.h"
#include "fuzz/fuzz_support.h"

namespace lumeth::fuzz {
namespace {

using Splitter = int (*)(std::string_view, StringList*, StringList*);

bool is_class_name(const std::string& name) {
  static const std::unordered_set<std::string> names = [] {
    std::unordered_set<std::string> all;
    for (int code = 0; code < kCharClassCount; ++code) {
      all.emplace(char_class_name(static_cast<CharClass>(code)));
    }
    return all;
  }();
  return names.count(name) > 0;
}

// The characters joined give the text back, every one of them as long as
// char_length says, with a known class name.
void check_splitter(std::string_view text, Encoding encoding,
                    Splitter splitter) {
  StringList characters = {"stale"}, names = {"stale", "too"};
  const int count = splitter(text, &characters, &names);
  expect(count >= 0 && static_cast<size_t>(count) == characters.size() &&
             characters.size() == names.size(),
         "a splitter's count and lists agree");
  std::string joined;
  size_t pos = 0;
  for (size_t i = 0; i < characters.size(); ++i) {
    expect(!characters[i].empty() && characters[i].size() <= 4,
           "a character has 1 to 4 bytes");
    expect(char_length(text, pos, encoding) == characters[i].size(),
           "char_length cuts as the splitter");
    expect(is_class_name(names[i]), "a class name is one of the fourteen");
    joined += characters[i];
    pos += characters[i].size();
  }
  expect(joined == text, "the characters give the text back");
  expect(char_length(text, text.size(), encoding) == 0,
         "char_length is 0 at the end");
}

// The rows of one morpheme line the long way: split_string into columns,
// the named splitter into characters.
void reference_rows(std::string_view line, Splitter splitter,
                    std::string* rows) {
  if (line.empty()) return;
  StringList columns;
  split_string(line, "\t", &columns);
  if (columns.size() == 1) {
    rows->push_back('\n');
    return;
  }
  const std::string& surface = columns[0];
  const std::string& part_of_speech =
      columns.size() >= 4 ? columns[3] : columns[1];
  StringList characters, names;
  const int n = splitter == nullptr ? 0 : splitter(surface, &characters, &names);
  for (int i = 0; i < n; ++i) {
    const char* tag = n == 1 ? "S" : i == 0 ? "B" : i == n - 1 ? "E" : "I";
    append_feature_row(characters[i], names[i], surface, part_of_speech, tag,
                       rows);
  }
}

}  // namespace
}  // namespace lumeth::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lumeth;
  using namespace lumeth::fuzz;
  const std::string_view text = as_text(data, size);
  struct Case {
    Encoding encoding;
    const char* name;
    Splitter splitter;
  };
  const Case cases[] = {{Encoding::kSjis, "sjis", split_sjis},
                        {Encoding::kEuc, "euc", split_euc},
                        {Encoding::kUtf8, "utf8", split_utf8},
                        {Encoding::kNone, "EUC", nullptr}};
  for (const Case& c : cases) {
    if (c.splitter != nullptr) check_splitter(text, c.encoding, c.splitter);

    std::string rows = "kept\n", by_name = "kept\n", expected = "kept\n";
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string_view::npos) end = text.size();
      const std::string_view line = text.substr(start, end - start);
      append_morpheme_rows(line, c.encoding, &rows);
      append_morpheme_rows(line, &by_name, c.name);
      reference_rows(line, c.splitter, &expected);
      start = end + 1;
    }
    expect(rows == expected, "append_morpheme_rows follows its rules");
    expect(by_name == rows, "the -i keyword selects the same splitter");
  }
  return 0;
}
