// The lumeth-model command line: tools on model files; "convert" derives a
// model for another text encoding.
#pragma once
#include <ostream>

namespace lumeth {

// Runs lumeth-model with `argv` (argv[0] is the program name):
//   lumeth-model convert -i FROM -o TO [-t] IN.model OUT.model
// Notes (left-out features) and errors go to `err`. Returns 0 on success,
// 255 on any failure. Uses getopt_long.
int run_model(int argc, char** argv, std::ostream& out, std::ostream& err);

}  // namespace lumeth
