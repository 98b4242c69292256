// Opening files that must be regular files (models, dictionaries, settings,
// resource files) without ever waiting on a FIFO or reading a device that
// never ends.
#pragma once
#include <cstddef>
#include <string>

namespace lumeth {

// The bound for files that are only ever small (settings, resource files).
constexpr size_t kSmallFileLimit = 1 << 20;

// Opens `path` for reading. The open cannot block (a FIFO with no writer),
// and anything but a regular file is refused. Returns the descriptor
// (close-on-exec, blocking again), or -1 with `*reason` set to what went
// wrong, without the path: the errno text or "not a regular file".
int open_regular_file(const std::string& path, std::string* reason);

// Checks that `path` is a regular file that can be opened for reading, for
// files another library opens itself.
bool check_regular_file(const std::string& path, std::string* reason);

// Reads the whole regular file `path` of at most `limit` bytes into `*out`;
// a larger one fails with the reason "larger than N bytes" (or "N MB").
bool read_regular_file(const std::string& path, size_t limit, std::string* out,
                       std::string* reason);

}  // namespace lumeth
