// lumeth-learn: trains CRF models for the tagger.
#include <iostream>

#include "crf_train/learn_command.h"

int main(int argc, char** argv) { return lumeth::run_learn(argc, argv, std::cout, std::cerr); }
