// The tagger's options: one table shared by CRFPP::createTagger's own
// scanner and lumeth-tag's getopt_long loop, and the conversion of values.
#pragma once
#include <string>
#include <string_view>

#include "crf/sentence_tagger.h"

namespace lumeth {

struct TaggerOptions {
  std::string model_path;
  TaggerSettings settings;
  std::string output_path;  // lumeth-tag only; the library ignores it
  bool help = false;
  bool version = false;
};

struct TaggerOptionInfo {
  char letter;  // 0 for long-only options
  const char* name;
  bool takes_value;
  const char* value_name;
  const char* help;
};

// Every option, in help order; ends with an entry whose name is null.
extern const TaggerOptionInfo kTaggerOptions[];

// Applies option `letter` (or, for long-only options, the option named
// `name`) with `value` to `options`. Numbers are read from the start of the
// value, and no number reads as 0. Fails on a negative n-best count or a
// cost factor that is not positive or above kMaxCostFactor.
bool apply_tagger_option(char letter, std::string_view name,
                         std::string_view value, TaggerOptions* options,
                         std::string* error);

// Reads options from argv[1 .. argc). A short option takes the rest of its
// word or else the next word; a long option "--name=value" or "--name
// value". Words that are not options are ignored. Fails on an unknown
// option, a missing value or a bad value. Touches no global state.
bool parse_tagger_options(int argc, const char* const* argv,
                          TaggerOptions* options, std::string* error);

// The help text (ends with "\n"); `program` names the program.
std::string tagger_usage(std::string_view program);
// The version line (ends with "\n").
std::string tagger_version(std::string_view program);

}  // namespace lumeth
