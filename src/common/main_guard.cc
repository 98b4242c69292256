#include "common/main_guard.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>

namespace lumeth {
namespace {

constexpr int kFailure = 255;
const char* g_program = "lumeth";

std::string describe(std::exception_ptr failure) {
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const std::bad_alloc&) {
    return "out of memory";
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "unexpected failure";
}

// An exception that leaves a thread other than main's: report it and end
// at once, since other threads may hold locks that an orderly exit needs.
[[noreturn]] void on_terminate() {
  const std::string message = std::string(g_program) + ": " +
                              describe(std::current_exception()) + "\n";
  ssize_t ignored = ::write(STDERR_FILENO, message.data(), message.size());
  (void)ignored;
  ::_exit(kFailure);
}

}  // namespace

int guarded_main(const char* program, int (*body)(int, char**), int argc, char** argv) {
  g_program = program;
  std::set_terminate(on_terminate);
  try {
    const char* fault = std::getenv("LUMETH_FAIL_ALLOCATION");
    if (fault != nullptr && *fault != '\0') throw std::bad_alloc();
    return body(argc, argv);
  } catch (...) {
    const std::string message = describe(std::current_exception());
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", program, message.c_str());
    return kFailure;
  }
}

}  // namespace lumeth
