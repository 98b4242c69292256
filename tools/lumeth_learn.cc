// lumeth-learn: trains CRF models for the tagger.
#include <iostream>

#include "common/main_guard.h"
#include "crf_train/learn_command.h"

int main(int argc, char** argv) {
  return lumeth::guarded_main(
      "lumeth-learn", [](int c, char** v) { return lumeth::run_learn(c, v, std::cout, std::cerr); },
      argc, argv);
}
