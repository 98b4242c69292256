// lumeth-model: tools on model files (convert to another encoding).
#include <iostream>

#include "modeling/model_command.h"

int main(int argc, char** argv) {
  return lumeth::run_model(argc, argv, std::cout, std::cerr);
}
