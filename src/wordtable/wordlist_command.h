// lumeth-wordlist: the word list of a corpus too large for one process or
// one machine, in three steps (collect, merge, report) over partial tables.
#pragma once

namespace lumeth {

// Runs the program on its command line and returns its exit status: 0, or
// 255 after a message on standard error.
int run_wordlist(int argc, char** argv);

}  // namespace lumeth
