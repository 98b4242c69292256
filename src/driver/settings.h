// The settings of one run and the command-line scanner that fills them.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace lumeth {

struct Settings {
  std::string input_path;
  std::string model_path;
  std::string rc_path;
  std::string encoding = "sjis";
  std::string format = "char";
  double error_threshold = 0.6;
  std::string sort_key = "likelihood";
  double min_freq = 1.0;
  double min_prob = 0.5;
  double min_likelihood = 1.0;
  int32_t max_length = 5;
  bool unknown_only = false;
};

// Scans `args` (args[0] is the program name as invoked) into `settings`,
// which holds the defaults beforehand. Problems are written to `messages`
// ("invalid option", "option requires an argument") and never stop the
// scan. `posixly_correct` ends the scan at the first non-option.
// input_path is the first non-option left; empty when there is none.
void scan_options(const std::vector<std::string>& args, bool posixly_correct,
                  Settings* settings, std::string* messages);

// The settings of a run: the built-in defaults, then the command line
// (POSIXLY_CORRECT from the environment); without -m, the per-user model
// setting for the -i encoding (read_default_model). Scanner messages are
// appended to `messages`.
Settings read_settings(int argc, char** argv, std::string* messages);

}  // namespace lumeth
