/*
 * Opens and reads files on condition that they are regular ones, and reports a failure as text in
 * `reason`. The other functions go through open_regular_file, whose descriptor the caller must
 * close.
 */
#include "common/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace lumeth {

int open_regular_file(const std::string& path, std::string* reason) {
  // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer; the type can be checked
  // only afterwards.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    *reason = std::strerror(errno);
    return -1;
  }
  struct stat info;
  // Asks about the descriptor, not the path, so the answer holds for the very file that was
  // opened.
  if (::fstat(fd, &info) != 0) {
    *reason = std::strerror(errno);
    ::close(fd);
    return -1;
  }
  if (!S_ISREG(info.st_mode)) {
    *reason = "not a regular file";
    ::close(fd);
    return -1;
  }
  // The flag was needed only for the open; callers get a descriptor in blocking mode.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    *reason = std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

bool check_regular_file(const std::string& path, std::string* reason) {
  const int fd = open_regular_file(path, reason);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

namespace {

std::string size_text(size_t bytes) {
  // 2097152 gives "2 MB", 1000 gives "1000 bytes".
  if (bytes % (1 << 20) == 0) return std::to_string(bytes >> 20) + " MB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace

bool read_regular_file(const std::string& path, size_t limit, std::string* out,
                       std::string* reason) {
  out->clear();
  const int fd = open_regular_file(path, reason);
  if (fd < 0) return false;
  // The size may change while we read: the bound holds for what is read.
  char buffer[1 << 16];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      *reason = std::strerror(errno);
      ::close(fd);
      return false;
    }
    if (got == 0) break;
    // Checked before appending, so `out` never exceeds the limit; a file of exactly `limit` bytes
    // passes.
    if (out->size() + static_cast<size_t>(got) > limit) {
      *reason = "larger than " + size_text(limit);
      out->clear();
      ::close(fd);
      return false;
    }
    out->append(buffer, static_cast<size_t>(got));
  }
  ::close(fd);
  return true;
}

}  // namespace lumeth
