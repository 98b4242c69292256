// The writer of every output format on any list of tagged rows. Input: one
// byte for the -e threshold (byte / 200), then the tagger's result, cut at
// "\n" as the pipeline cuts it.
#include <string>
#include <vector>

#include "common/string_list.h"
#include "fuzz/fuzz_support.h"
#include "output/tagged_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lumeth;
  using namespace lumeth::fuzz;
  std::string_view text = as_text(data, size);
  const double threshold = take_byte(&text) / 200.0;
  StringList rows;
  split_string(text, "\n", &rows);
  std::vector<std::string_view> views;
  split_views(text, '\n', &views);

  struct Format {
    OutputFormat format;
    const char* name;
  };
  const Format formats[] = {{OutputFormat::kChar, "char"},
                            {OutputFormat::kWord, "word"},
                            {OutputFormat::kError, "error"},
                            {OutputFormat::kVerbose, "verbose"},
                            {OutputFormat::kNone, "wordlist"}};
  for (const Format& f : formats) {
    expect(output_format_from_name(f.name) == f.format,
           "a format keyword selects its format");
    std::string out = "kept\n", from_views = "kept\n", by_name = "kept\n";
    write_tagged_rows(rows, f.format, threshold, &out);
    write_tagged_rows(views, f.format, threshold, &from_views);
    write_tagged_rows(rows, f.name, threshold, &by_name);
    expect(out.compare(0, 5, "kept\n") == 0, "the writer only appends");
    expect(from_views == out, "rows as views print the same");
    expect(by_name == out, "the format by name prints the same");
    if (f.format == OutputFormat::kNone) {
      expect(out == "kept\n", "an unknown format prints nothing");
    }
    // A result that ends with its empty row ends with a whole line.
    if (!rows.empty() && rows.back().empty()) {
      expect(out.back() == '\n', "the output ends with a line end");
    }
  }
  return 0;
}
