// lumeth-model: tools on model files (convert to another encoding).
#include <iostream>

#include "common/main_guard.h"
#include "modeling/model_command.h"

int main(int argc, char** argv) {
  return lumeth::guarded_main(
      "lumeth-model", [](int c, char** v) { return lumeth::run_model(c, v, std::cout, std::cerr); },
      argc, argv);
}
