// Every program's main: no exception, from any thread, ends a program
// without its name and a message.
#pragma once

namespace lumeth {

// Runs `body`, mapping an exception that escapes it (or any thread) to
// "PROGRAM: out of memory" for std::bad_alloc, "PROGRAM: WHAT" for another
// std::exception, on standard error, and the exit status 255.
//
// The environment variable LUMETH_FAIL_ALLOCATION set to a non-empty value
// makes the run fail as an allocation would, before `body` starts: the
// tests use it to show that each program is guarded.
int guarded_main(const char* program, int (*body)(int, char**), int argc, char** argv);

}  // namespace lumeth
