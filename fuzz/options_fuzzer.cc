// The option scanner and the conversion of option values, on any command
// line. Input: one byte whose low bit sets POSIXLY_CORRECT, then the
// arguments after the program name, separated by NUL bytes.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "common/encoding.h"
#include "common/number.h"
#include "driver/settings.h"
#include "fuzz/fuzz_support.h"
#include "output/tagged_writer.h"
#include "tessra/analyser.h"
#include "tessra/morpheme_format.h"
#include "wordlist/word_list.h"

namespace lumeth::fuzz {
namespace {

std::vector<std::string> arguments(std::string_view text) {
  std::vector<std::string> args = {"lumeth"};
  if (text.empty()) return args;
  size_t start = 0;
  while (true) {
    const size_t end = text.find('\0', start);
    args.emplace_back(text.substr(start, end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return args;
}

// Every message is one of the scanner's two, naming the program and the
// option letter (any byte, a line end too) and ending with a line end.
void check_messages(std::string_view messages) {
  constexpr std::string_view kKinds[] = {"lumeth: invalid option -- ",
                                         "lumeth: option requires an argument -- "};
  while (!messages.empty()) {
    size_t length = 0;
    for (std::string_view kind : kKinds) {
      if (messages.substr(0, kind.size()) == kind) length = kind.size() + 2;
    }
    expect(length > 0 && messages.size() >= length &&
               messages[length - 1] == '\n',
           "a message is one of the scanner's two");
    messages.remove_prefix(length);
  }
}

// A number that went through the one formatter reads back within its six
// significant digits.
void check_round_trip(double value) {
  const std::string text = format_double(value);
  if (!std::isfinite(value)) return;
  const double back = parse_double(text);
  expect(std::fabs(back - value) <= 5e-6 * std::fabs(value) + 1e-300 ||
             !std::isfinite(back),
         "a formatted number reads back");
}

}  // namespace
}  // namespace lumeth::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lumeth;
  using namespace lumeth::fuzz;
  std::string_view text = as_text(data, size);
  const bool posixly_correct = (take_byte(&text) & 1) != 0;
  const std::vector<std::string> args = arguments(text);

  Settings settings;
  std::string messages;
  scan_options(args, posixly_correct, &settings, &messages);
  check_messages(messages);
  expect(settings.input_path.empty() ||
             std::find(args.begin() + 1, args.end(), settings.input_path) !=
                 args.end(),
         "the input file is one of the arguments");

  // What the driver makes of the values.
  check_round_trip(settings.error_threshold);
  check_round_trip(settings.min_freq);
  check_round_trip(settings.min_prob);
  check_round_trip(settings.min_likelihood);
  for (const std::string& arg : args) {
    // strtoll in base 10 skips the same white space and reads the same
    // digits; only the clamping differs.
    const long long wide = std::strtoll(arg.c_str(), nullptr, 10);
    const long long clamped = std::clamp<long long>(
        wide, std::numeric_limits<int32_t>::min(),
        std::numeric_limits<int32_t>::max());
    expect(parse_int32(arg) == clamped, "parse_int32 reads as strtoll");
    check_round_trip(parse_double(arg));
  }
  (void)encoding_from_name(settings.encoding);
  (void)output_format_from_name(settings.format);
  WordList words(settings.sort_key, settings.min_freq, settings.min_prob,
                 settings.min_likelihood, settings.max_length,
                 settings.unknown_only);
  expect(words.size() == 0, "a new word list is empty");

  // The analyser's option vector as the driver builds it from -r.
  const std::string format(kDefaultMorphemeFormat);
  const char* with_rc[] = {"tessra", "-i s -r", settings.rc_path.c_str(), "-F",
                           format.c_str(), nullptr};
  AnalyserOptions options;
  std::string error;
  const bool parsed = parse_analyser_options(with_rc, &options, &error);
  expect(parsed, "the driver's analyser options parse");
  expect(options.rc_path == settings.rc_path, "-r reaches the analyser whole");
  expect(options.format == format, "-F reaches the analyser whole");

  // Each argument as the analyser's output format (-F of its option
  // string): compiled, or refused with a message.
  for (const std::string& arg : args) {
    std::string format_error;
    if (!MorphemeFormat::compile(arg, "?", &format_error)) {
      expect(!format_error.empty(), "a refused format says why");
    }
  }
  return 0;
}
