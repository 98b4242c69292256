// The lumeth-train command line: training rows from a segmented corpus,
// made exactly as the lumeth program makes the rows it tags, then the CRF
// trainer in the same process.
#pragma once
#include <ostream>

namespace lumeth {

// Runs lumeth-train with `argv` (argv[0] is the program name):
//   lumeth-train [options] TEMPLATE SEGMENTED MODEL
//   lumeth-train --data-only [options] SEGMENTED DATA
// Progress and the summary go to `out`; skipped lines and errors to `err`.
// Returns 0 on success, 255 on any failure. Uses getopt_long.
int run_train(int argc, char** argv, std::ostream& out, std::ostream& err);

}  // namespace lumeth
