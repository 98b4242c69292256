/*
 * Keeps one process-wide analyser that set-up replaces and both analysis calls share, so a set-up
 * must not overlap an analysis.
 */
#include "tessra/tessra.h"

#include <memory>
#include <string>

#include "tessra/analyser.h"

namespace lumeth {
namespace {

// The pipeline runs one analyser for the whole process.
std::unique_ptr<Analyser>& global_analyser() {
  static std::unique_ptr<Analyser> analyser;
  return analyser;
}

}  // namespace

bool tessra_configure(const char* const* argv, std::ostream* stream) {
  // Dropped before the options are read, so a failed set-up cannot leave the previous analyser in
  // use.
  global_analyser().reset();
  const std::string program =
      argv != nullptr && argv[0] != nullptr ? argv[0] : "tessra";
  AnalyserOptions options;
  std::string error;
  if (parse_analyser_options(argv, &options, &error)) {
    global_analyser() = Analyser::create(options, &error);
  }
  if (!global_analyser()) {
    if (stream != nullptr) *stream << program << ": " << error << '\n';
    return false;
  }
  return true;
}

const char* tessra_analyse(const char* line) {
  if (line == nullptr) line = "";
  // The explicit view selects the other overload. The length is lost here, so the analyser's text
  // must end in a zero byte, as the "EOS\n" literal does.
  return tessra_analyse(std::string_view(line)).data();
}

std::string_view tessra_analyse(std::string_view line) {
  if (!global_analyser()) return "EOS\n";
  return global_analyser()->analyse(line);
}

}  // namespace lumeth
