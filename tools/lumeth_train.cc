// lumeth-train: trains a tagger model from a segmented corpus.
#include <iostream>

#include "modeling/train_command.h"

int main(int argc, char** argv) {
  return lumeth::run_train(argc, argv, std::cout, std::cerr);
}
