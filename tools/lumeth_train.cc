// lumeth-train: trains a tagger model from a segmented corpus.
#include <iostream>

#include "common/main_guard.h"
#include "modeling/train_command.h"

int main(int argc, char** argv) {
  return lumeth::guarded_main(
      "lumeth-train", [](int c, char** v) { return lumeth::run_train(c, v, std::cout, std::cerr); },
      argc, argv);
}
