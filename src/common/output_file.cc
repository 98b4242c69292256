#include "common/output_file.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace lumeth {
namespace {

constexpr size_t kFlushBytes = 1 << 20;

// Temporary files that a signal must not leave behind. The handler may
// only read what is complete: a slot's path is written while the slot is
// kClaimed and published by the store of kReady.
enum SlotState : int { kFree = 0, kClaimed = 1, kReady = 2 };
struct Slot {
  std::atomic<int> state{kFree};
  char path[PATH_MAX];
};
constexpr int kSlots = 64;
Slot g_slots[kSlots];

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction g_previous[3];
std::once_flag g_install_once;

extern "C" void remove_temporaries(int signal_number) {
  const int saved = errno;
  for (Slot& slot : g_slots) {
    if (slot.state.load() == kReady) ::unlink(slot.path);
  }
  // Hand the signal on as if we had never been here: the default action
  // ends the program with the signal's own status.
  for (int i = 0; i < 3; ++i) {
    if (kSignals[i] == signal_number) ::sigaction(signal_number, &g_previous[i], nullptr);
  }
  ::raise(signal_number);
  errno = saved;
}

void install_handlers() {
  for (int i = 0; i < 3; ++i) {
    struct sigaction current;
    if (::sigaction(kSignals[i], nullptr, &current) != 0) continue;
    // A signal the user chose to ignore (nohup) stays ignored.
    if (!(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_IGN) continue;
    g_previous[i] = current;
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = remove_temporaries;
    sigfillset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(kSignals[i], &action, nullptr);
  }
}

int register_temporary(const std::string& path) {
  std::call_once(g_install_once, install_handlers);
  if (path.size() >= PATH_MAX) return -1;
  for (int i = 0; i < kSlots; ++i) {
    int expected = kFree;
    if (g_slots[i].state.compare_exchange_strong(expected, kClaimed)) {
      std::memcpy(g_slots[i].path, path.c_str(), path.size() + 1);
      g_slots[i].state.store(kReady);
      return i;
    }
  }
  return -1;  // more files at once than slots: only the signal case is lost
}

void unregister_temporary(int slot) {
  if (slot >= 0) g_slots[slot].state.store(kFree);
}

std::string directory_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Follows symbolic links at the end of `path` (dangling ones too) to the
// name that a replacement must take.
bool follow_links(const std::string& path, std::string* target, int* error_number) {
  std::string at = path;
  for (int hops = 0;; ++hops) {
    struct stat info;
    if (::lstat(at.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) break;
    if (hops == 40) {
      *error_number = ELOOP;
      return false;
    }
    char link[PATH_MAX];
    const ssize_t n = ::readlink(at.c_str(), link, sizeof link);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof link) {
      *error_number = n < 0 ? errno : ENAMETOOLONG;
      return false;
    }
    const std::string to(link, static_cast<size_t>(n));
    at = to[0] == '/' ? to : directory_of(at) + to;
  }
  *target = at;
  return true;
}

bool same_file(const struct stat& a, const std::string& path) {
  struct stat b;
  return ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

OutputFile::~OutputFile() { discard(); }

bool OutputFile::fail(std::string* error, int error_number) {
  *error = "cannot write " + path_ + ": " + std::strerror(error_number);
  discard();
  return false;
}

bool OutputFile::open(const std::string& path, std::string* error) {
  discard();
  path_ = path;
  struct stat info;
  if (::stat(path.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) {
      *error = "cannot write " + path + ": it is a directory";
      return false;
    }
    std::string target;
    int error_number = 0;
    if (S_ISREG(info.st_mode)) {
      if (!follow_links(path, &target, &error_number)) return fail(error, error_number);
      if (same_file(info, target)) return open_temporary(target, error);
      // A link that names no path (/dev/stdout to a deleted file): the file
      // can only be written where it is.
    }
    // Devices and FIFOs take the bytes as they come; nothing is replaced.
    const int flags = O_WRONLY | O_CLOEXEC | O_NOCTTY | (S_ISREG(info.st_mode) ? O_TRUNC : 0);
    const int fd = ::open(path.c_str(), flags);
    if (fd < 0) return fail(error, errno);
    fd_ = fd;
    return true;
  }
  if (errno != ENOENT) return fail(error, errno);
  std::string target;
  int error_number = 0;
  if (!follow_links(path, &target, &error_number)) return fail(error, error_number);
  return open_temporary(target, error);
}

bool OutputFile::open_temporary(const std::string& target, std::string* error) {
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string temp = target + ".tmp" + std::to_string(::getpid()) + "." +
                       std::to_string(counter++);
    // Registered before it exists, so no signal can leave it behind.
    const int slot = register_temporary(temp);
    // 0666 lets the umask decide, as for any file the user creates.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      fd_ = fd;
      slot_ = slot;
      temp_path_ = temp;
      target_ = target;
      return true;
    }
    const int saved = errno;
    unregister_temporary(slot);
    if (saved != EEXIST) return fail(error, saved);
  }
  *error = "cannot write " + path_ + ": no free temporary name";
  return false;
}

bool OutputFile::write(std::string_view bytes, std::string* error) {
  if (fd_ < 0) {
    *error = "cannot write " + path_ + ": file is not open";
    return false;
  }
  buffer_.append(bytes);
  return buffer_.size() < kFlushBytes || flush(error);
}

bool OutputFile::flush(std::string* error) {
  size_t done = 0;
  while (done < buffer_.size()) {
    const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(error, errno);
    }
    done += static_cast<size_t>(n);
  }
  buffer_.clear();
  return true;
}

bool OutputFile::commit(std::string* error) {
  if (fd_ < 0) {
    *error = "cannot write " + path_ + ": file is not open";
    return false;
  }
  if (!flush(error)) return false;
  if (!temp_path_.empty() && ::fsync(fd_) != 0) return fail(error, errno);
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return fail(error, errno);
  if (temp_path_.empty()) return true;
  if (::rename(temp_path_.c_str(), target_.c_str()) != 0) return fail(error, errno);
  unregister_temporary(slot_);
  slot_ = -1;
  temp_path_.clear();
  return true;
}

void OutputFile::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temp_path_.empty()) ::unlink(temp_path_.c_str());
  unregister_temporary(slot_);
  slot_ = -1;
  temp_path_.clear();
  buffer_.clear();
}

}  // namespace lumeth
