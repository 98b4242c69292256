/*
 * Starts a built program in a child process with a controlled environment and collects what it
 * prints and how it ends. run_program first builds the environment, then forks, and the child
 * connects its streams to pipes before execve. The parent closes its copies of the write ends,
 * drains both output pipes together until they end, and only then waits for the child. TempDir
 * supplies the folders that callers pass as configuration or fill with input, and removes them
 * when it goes out of scope.
 */
#include "run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace lumeth::testing {
namespace fs = std::filesystem;

std::string program_path(const std::string& program) {
  return std::string(LUMETH_BINARY_DIR) + "/bin/" + program;
}
std::string source_path(const std::string& relative) {
  return std::string(LUMETH_SOURCE_DIR) + "/" + relative;
}
std::string shared_path(const std::string& relative) {
  return std::string(LUMETH_SHARED_DIR) + "/" + relative;
}

std::string read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

ProgramResult run_program(const std::string& program,
                          const std::vector<std::string>& args,
                          const std::string& config_home,
                          const std::vector<std::string>& environment,
                          const std::string& stdout_path) {
  int out_pipe[2], err_pipe[2];
  ProgramResult result;
  // A failed pipe gives the default result, status -1 with empty streams, which looks the same as
  // a killed program.
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) return result;
  std::string path = program.rfind('/', 0) == 0 ? program : program_path(program);
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    // POSIXLY_CORRECT would make getopt stop at the first file name, so options after it would no
    // longer be read as options.
    if (entry.rfind("XDG_CONFIG_HOME=", 0) == 0 ||
        entry.rfind("POSIXLY_CORRECT=", 0) == 0 ||
        entry.rfind("LUMETH_", 0) == 0) {
      continue;
    }
    // A variable the caller sets replaces the inherited one (getenv would
    // find the first).
    bool replaced = false;
    for (const std::string& e : environment) {
      const size_t name = e.find('=');
      // The comparison includes the "=". For "LANG=C" it covers the five characters "LANG=", so an
      // inherited LANGUAGE entry stays.
      replaced |= name != std::string::npos && entry.compare(0, name + 1, e, 0, name + 1) == 0;
    }
    if (replaced) continue;
    env_strings.push_back(entry);
  }
  env_strings.push_back("XDG_CONFIG_HOME=" + config_home);
  // Lookup caches beside the configuration, never in the user's home, unless
  // the caller names a place.
  bool cache_named = false;
  for (const std::string& e : environment) {
    cache_named |= e.rfind("XDG_CACHE_HOME=", 0) == 0;
  }
  if (!cache_named) {
    // The inherited entry has to go before the new one is added, as getenv would find the older
    // one first.
    env_strings.erase(std::remove_if(env_strings.begin(), env_strings.end(),
                                     [](const std::string& entry) {
                                       return entry.rfind("XDG_CACHE_HOME=", 0) == 0;
                                     }),
                      env_strings.end());
    env_strings.push_back("XDG_CACHE_HOME=" + config_home + "/cache");
  }
  for (const std::string& e : environment) env_strings.push_back(e);

  // Standard input: an empty pipe, already at its end.
  int in_pipe[2];
  if (pipe(in_pipe) != 0) return result;
  // Closed before the fork, so neither process holds a write end and the child's first read meets
  // the end of input.
  close(in_pipe[1]);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    if (!stdout_path.empty()) {
      // With a file as standard output nothing is written to the output pipe, and result.out stays
      // empty.
      int fd = open(stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 1);
    } else {
      dup2(out_pipe[1], 1);
    }
    dup2(err_pipe[1], 2);
    close(out_pipe[0]);
    close(err_pipe[0]);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    execve(path.c_str(), argv.data(), envp.data());
    // Reached when execve fails. 127 is what a shell gives for a command it cannot find, and _exit
    // skips the exit handlers and buffered output copied from the test process.
    _exit(127);
  }
  close(in_pipe[0]);
  // While the parent held a write end, its reads would never see the end of the stream and the
  // loop below would not finish.
  close(out_pipe[1]);
  close(err_pipe[1]);
  // Both pipes are watched at once: a program that filled one while the parent waited on the other
  // would block forever.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  char buffer[65536];
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        close(fds[i].fd);
        // poll skips negative descriptors and reports no events for them, so a finished stream is
        // not read again.
        fds[i].fd = -1;
        --open_count;
      } else {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      }
    }
  }
  int wstatus = 0;
  // Waiting comes after draining, since a child blocked on a full pipe could not exit.
  waitpid(pid, &wstatus, 0);
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  return result;
}

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "lumeth_test_XXXXXX").string();
  // mkdtemp replaces the six X in place, so it needs a writable buffer. On failure path_ is "",
  // and the destructor then removes nothing.
  char* made = mkdtemp(pattern.data());
  path_ = made != nullptr ? made : "";
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code form reports failure without a filesystem exception, which must not leave a
  // destructor.
  if (!path_.empty()) fs::remove_all(path_, ignored);
}

std::string TempDir::write(const std::string& relative,
                           const std::string& contents) const {
  // `relative` must not begin with a slash, as joining an absolute path would discard path_.
  fs::path full = fs::path(path_) / relative;
  fs::create_directories(full.parent_path());
  std::ofstream(full, std::ios::binary) << contents;
  return full.string();
}

}  // namespace lumeth::testing
