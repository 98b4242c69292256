// The tagged result writer: formats the tagger's rows of one input line.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "common/string_list.h"
#include "output/word_reading.h"

namespace lumeth {

// The -f keywords the writer knows; kNone prints nothing.
enum class OutputFormat { kChar, kWord, kError, kVerbose, kNone };

// "char", "word", "error" and "verbose", compared exactly and
// case-sensitively; any other name (also "wordlist") is kNone.
OutputFormat output_format_from_name(std::string_view name);

// The -e threshold when the command line gives none.
constexpr double kDefaultThreshold = 0.6;

// Appends to `out` the text that `format` prints for the tagged rows of one
// input line: the tagger's summary line, one row per character and a final
// empty row, as split_string cut the tagger's result at "\n". Every output
// line ends with "\n"; the caller writes `out` and flushes once per input
// line. "error" marks each character whose probability is below `threshold`.
// Nothing is validated: a row with fewer than five columns reads its label
// field as empty, and a label field without "/" as a label with an empty
// probability, which reads as 0. kNone appends nothing.
void write_tagged_rows(const StringList& rows, OutputFormat format,
                       double threshold, std::string* out);
void write_tagged_rows(const std::vector<std::string_view>& rows,
                       OutputFormat format, double threshold, std::string* out);

// Same for one part of a line given in parts (see TaggedLine): `state`
// carries the "word" format's walk from part to part; a new line starts
// with a fresh state.
void write_tagged_rows(const std::vector<std::string_view>& rows,
                       OutputFormat format, double threshold, std::string* out,
                       WordReadState* state);

// Same, with the format given by its -f keyword.
void write_tagged_rows(const StringList& rows, std::string_view format,
                       double threshold, std::string* out);

}  // namespace lumeth
