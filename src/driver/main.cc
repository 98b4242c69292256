/*
 * Passes run and the command line to guarded_main and returns its result.
 */
#include "common/main_guard.h"
#include "driver/pipeline.h"

int main(int argc, char** argv) { return lumeth::guarded_main("lumeth", lumeth::run, argc, argv); }
