#include "driver/pipeline.h"

int main(int argc, char** argv) { return lumeth::run(argc, argv); }
