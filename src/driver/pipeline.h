// The lumeth program: start-up, the line loop through analyser, feature
// rows and tagger, and the output of every line or the word list.
#pragma once

namespace lumeth {

// Runs the program on its command line and returns its exit status:
// 0, or 255 after a message on standard error.
int run(int argc, char** argv);

}  // namespace lumeth
