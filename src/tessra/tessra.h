// The analyser's two operations for the sentence pipeline: set-up from an
// option vector, then analysis of one line at a time, on one shared analyser.
#pragma once
#include <ostream>
#include <string_view>

namespace lumeth {

// Sets up the analyser from a null-ended option vector whose first element
// is the program name: "-i s|e|u" (input encoding, Shift-JIS by default),
// "-r FILE" (a MeCab resource file) and "-F FORMAT" (see MorphemeFormat;
// by default the six columns of kDefaultMorphemeFormat). An element may hold
// several options separated by spaces ("-i s -F"). Messages go to `stream`
// (may be null), each on one line prefixed with the program name. Returns
// whether the set-up succeeded; after a failure the analyser is unset.
bool tessra_configure(const char* const* argv, std::ostream* stream);

// The morpheme lines of one zero-terminated line, then "EOS\n"; the text is
// owned by the analyser and valid until the next call. Without a successful
// set-up every line gives "EOS\n" alone.
const char* tessra_analyse(const char* line);

// The same for a line that may hold NUL bytes.
std::string_view tessra_analyse(std::string_view line);

}  // namespace lumeth
