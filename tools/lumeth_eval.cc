// lumeth-eval: scores a model's word boundaries against a segmented corpus.
#include <iostream>

#include "common/main_guard.h"
#include "modeling/eval_command.h"

int main(int argc, char** argv) {
  return lumeth::guarded_main(
      "lumeth-eval", [](int c, char** v) { return lumeth::run_eval(c, v, std::cout, std::cerr); },
      argc, argv);
}
