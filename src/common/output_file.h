// The one way every program writes a file the user names.
#pragma once
#include <string>
#include <string_view>

namespace lumeth {

// A file written whole or not at all, whatever stands at its path:
// - a regular file, or nothing yet: the bytes go to a temporary file in the
//   same directory, which commit() syncs and renames over the path;
// - a symbolic link: the same, at the file the link leads to, so the link
//   stays and its target is replaced;
// - a device, a FIFO or another special file: the bytes go straight to it
//   (nothing can be replaced there);
// - a directory: refused.
// The temporary file goes on every failure, when the object is destroyed
// uncommitted, and when SIGINT, SIGTERM or SIGHUP ends the program.
class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Creates the temporary file or opens the special file; fails with a
  // message naming `path` ("cannot write PATH: ...").
  bool open(const std::string& path, std::string* error);
  bool write(std::string_view bytes, std::string* error);
  // Flushes and closes; for a replaced file, syncs and renames into place.
  bool commit(std::string* error);
  // Removes the temporary file; `path` stays as it was.
  void discard();

  const std::string& path() const { return path_; }
  // The temporary file while one is open, else "".
  const std::string& temporary_path() const { return temp_path_; }

 private:
  bool open_temporary(const std::string& target, std::string* error);
  bool flush(std::string* error);
  bool fail(std::string* error, int error_number);

  std::string path_;
  std::string temp_path_;  // empty when writing straight to the path
  std::string target_;     // what the temporary file replaces
  int fd_ = -1;
  int slot_ = -1;  // in the registry the signal handler cleans up
  std::string buffer_;
};

}  // namespace lumeth
