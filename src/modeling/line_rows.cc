/*
 * Sets up the analyser from an option vector and turns its output into feature rows.
 * LineRowMaker::create does the setup once; append_rows then analyses a line and hands the result
 * on piece by piece.
 */
#include "modeling/line_rows.h"

#include "features/morpheme_rows.h"

namespace lumeth {

std::vector<std::string> analyser_arguments(Encoding encoding,
                                            const std::string& rc_path) {
  // Anything but EUC and UTF-8 gets the Shift_JIS option; create has turned kNone away before this
  // point.
  const std::string input = encoding == Encoding::kEuc    ? "-i e"
                            : encoding == Encoding::kUtf8 ? "-i u"
                                                          : "-i s";
  const std::string format(kDefaultMorphemeFormat);
  // The first element takes the place of the program name. EUC with the resource file "my.rc"
  // gives tessra, "-i e -r", "my.rc", "-F" and the format.
  if (rc_path.empty()) return {"tessra", input + " -F", format};
  return {"tessra", input + " -r", rc_path, "-F", format};
}

void append_analysis_rows(std::string_view analysis, Encoding encoding,
                          std::string* rows) {
  size_t start = 0;
  while (start < analysis.size()) {
    size_t end = analysis.find('\n', start);
    if (end == std::string_view::npos) end = analysis.size();
    append_morpheme_rows(analysis.substr(start, end - start), encoding, rows);
    start = end + 1;
  }
}

std::unique_ptr<LineRowMaker> LineRowMaker::create(Encoding encoding,
                                                   const std::string& rc_path,
                                                   std::string* error) {
  if (encoding == Encoding::kNone) {
    *error = "unknown encoding (use sjis, euc or utf8)";
    return nullptr;
  }
  const std::vector<std::string> arguments = analyser_arguments(encoding, rc_path);
  // Holds pointers into `arguments`, which must stay unchanged while they are in use.
  std::vector<const char*> argv;
  for (const std::string& argument : arguments) argv.push_back(argument.c_str());
  argv.push_back(nullptr);
  AnalyserOptions options;
  if (!parse_analyser_options(argv.data(), &options, error)) return nullptr;
  std::unique_ptr<Analyser> analyser = Analyser::create(options, error);
  if (analyser == nullptr) return nullptr;
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<LineRowMaker>(
      new LineRowMaker(std::move(analyser), encoding));
}

void LineRowMaker::append_rows(std::string_view line, std::string* rows) {
  append_analysis_rows(analyser_->analyse(line), encoding_, rows);
}

}  // namespace lumeth
