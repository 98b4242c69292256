// lumeth-wordlist: collect, merge and report partial word tables.
#include "wordtable/wordlist_command.h"

int main(int argc, char** argv) { return lumeth::run_wordlist(argc, argv); }
