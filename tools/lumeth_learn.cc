// lumeth-learn: trains CRF models for the tagger.
#include <malloc.h>

#include <iostream>

#include "common/main_guard.h"
#include "crf_train/learn_command.h"

int main(int argc, char** argv) {
  // One malloc arena for all threads: they allocate little once the rows
  // are read, and every further arena keeps some of what reading freed
  // (about 3 MB of the peak on 10,000 lines).
  mallopt(M_ARENA_MAX, 1);
  return lumeth::guarded_main(
      "lumeth-learn", [](int c, char** v) { return lumeth::run_learn(c, v, std::cout, std::cerr); },
      argc, argv);
}
