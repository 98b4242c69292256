// lumeth-eval: scores a model's word boundaries against a segmented corpus.
#include <iostream>

#include "modeling/eval_command.h"

int main(int argc, char** argv) {
  return lumeth::run_eval(argc, argv, std::cout, std::cerr);
}
