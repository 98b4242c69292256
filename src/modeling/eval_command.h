// The lumeth-eval command line: boundary precision, recall and F1 of a
// model against a segmented corpus, next to the analyser's own boundaries,
// and the calibration of the model's boundary probabilities.
#pragma once
#include <ostream>

namespace lumeth {

// Runs lumeth-eval with `argv` (argv[0] is the program name):
//   lumeth-eval [-m MODEL] [-i ENC] [--plain FILE] [--plot FILE.svg] SEGMENTED
// The report goes to `out`, skipped lines and errors to `err`. Returns 0
// on success, 255 on any failure. Uses getopt_long.
int run_eval(int argc, char** argv, std::ostream& out, std::ostream& err);

}  // namespace lumeth
