// The lumeth-learn command line: options, input files, progress and exit
// status around the trainer.
#pragma once
#include <ostream>

namespace lumeth {

// Runs lumeth-learn with `argv` (argv[0] is the program name):
//   lumeth-learn [options] TEMPLATE TRAIN MODEL
//   lumeth-learn -C TEXTMODEL MODEL
// Progress goes to `out`, messages to `err`. Returns the exit status: 0 on
// success, 255 on any failure (bad options, unreadable or malformed input,
// unwritable model). Uses getopt_long, so it is not reentrant.
int run_learn(int argc, char** argv, std::ostream& out, std::ostream& err);

}  // namespace lumeth
