/*
 * Exercises file output and the regular-file readers against real links, FIFOs and directories.
 * Each test gets its own new directory, removed afterwards, and works through paths inside it. The
 * output tests follow the order open, write, commit, or break it off, then check both the contents
 * and the number of directory entries, since a leftover temporary file would show up as an extra
 * entry.
 */
#include "common/output_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/input_file.h"

namespace lumeth {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "lumeth_files_XXXXXX").string();
    // mkdtemp replaces the X's in the string itself, so `pattern` holds the real directory name
    // afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  std::string read(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  void write(const std::string& name, const std::string& text) const {
    std::ofstream(path(name), std::ios::binary) << text;
  }
  // Counts the top level only; what lies inside a subdirectory is not seen.
  size_t entries() const {
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
  }

  std::string dir_;
};

// A chain of relative links, through a linked directory, ends at the file
// that is replaced; every link stays.
TEST_F(FilesTest, OutputFollowsLinkChainsToTheirTarget) {
  ASSERT_EQ(mkdir(path("real").c_str(), 0700), 0);
  ASSERT_EQ(symlink("real", path("alias").c_str()), 0);
  write("real/target", "old");
  ASSERT_EQ(symlink("target", path("real/second").c_str()), 0);
  ASSERT_EQ(symlink("alias/second", path("first").c_str()), 0);
  OutputFile file;
  std::string error;
  ASSERT_TRUE(file.open(path("first"), &error)) << error;
  // Links are resolved one at a time, each relative to the directory of the link: first gives
  // alias/second, which gives alias/target. The linked directory therefore stays in the name as
  // "alias". rfind from position 0 is a prefix test.
  EXPECT_EQ(file.temporary_path().rfind(path("alias/target.tmp"), 0), 0u) << file.temporary_path();
  ASSERT_TRUE(file.write("new", &error));
  ASSERT_TRUE(file.commit(&error)) << error;
  EXPECT_EQ(read("real/target"), "new");
  EXPECT_TRUE(fs::is_symlink(path("first")));
  EXPECT_TRUE(fs::is_symlink(path("real/second")));
  // The three are real, alias and first.
  EXPECT_EQ(entries(), 3u);
}

TEST_F(FilesTest, OutputFailuresLeaveNothingBehind) {
  std::string error;
  ASSERT_EQ(symlink("loop", path("loop").c_str()), 0);
  {
    OutputFile file;
    // stat itself fails with ELOOP here, so open() gives up before it follows any link by hand.
    EXPECT_FALSE(file.open(path("loop"), &error));
    EXPECT_EQ(error, "cannot write " + path("loop") + ": " + std::strerror(ELOOP));
  }
  {
    OutputFile file;
    // A missing file alone is no error, so this gets as far as creating the temporary file, which
    // fails because its directory does not exist.
    EXPECT_FALSE(file.open(path("missing/out"), &error));
    EXPECT_EQ(error, "cannot write " + path("missing/out") + ": No such file or directory");
  }
  write("kept", "old");
  {
    OutputFile file;  // destroyed uncommitted
    ASSERT_TRUE(file.open(path("kept"), &error)) << error;
    // 3 MB exceeds the 1 MB flush bound, so the bytes are already on disk in the temporary file
    // while "kept" still has its old text.
    ASSERT_TRUE(file.write(std::string(3 << 20, 'x'), &error));  // past one flush
    // The loop link, kept and the temporary file; the last one goes with the object.
    EXPECT_EQ(entries(), 3u);
  }
  EXPECT_EQ(read("kept"), "old");
  EXPECT_EQ(entries(), 2u);
}

// A regular file that stdout leads to through /proc (no name to rename
// over) is written in place.
TEST_F(FilesTest, OutputThroughAProcLinkIsWrittenInPlace) {
  const int fd = ::open(path("out").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(unlink(path("out").c_str()), 0);  // the link now names no path
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  OutputFile file;
  std::string error;
  ASSERT_TRUE(file.open(proc, &error)) << error;
  // An empty temporary path shows that the descriptor's file was opened directly, so commit() has
  // nothing to rename.
  EXPECT_EQ(file.temporary_path(), "");
  ASSERT_TRUE(file.write("bytes", &error));
  ASSERT_TRUE(file.commit(&error)) << error;
  // The file has no name left, so its size is read through the descriptor that still holds it
  // open.
  struct stat info;
  ASSERT_EQ(fstat(fd, &info), 0);
  EXPECT_EQ(info.st_size, 5);
  ::close(fd);
  EXPECT_EQ(entries(), 0u);
}

TEST_F(FilesTest, RegularInputsOnly) {
  std::string text, reason;
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  EXPECT_FALSE(read_regular_file(path("fifo"), 10, &text, &reason));  // and does not wait
  EXPECT_EQ(reason, "not a regular file");
  EXPECT_FALSE(check_regular_file(dir_, &reason));
  EXPECT_EQ(reason, "not a regular file");
  EXPECT_FALSE(check_regular_file(path("none"), &reason));
  EXPECT_EQ(reason, "No such file or directory");

  // A file of exactly the limit is accepted; one byte more is refused.
  write("small", std::string(kSmallFileLimit, 'a'));
  EXPECT_TRUE(read_regular_file(path("small"), kSmallFileLimit, &text, &reason)) << reason;
  EXPECT_EQ(text.size(), kSmallFileLimit);
  write("large", std::string(kSmallFileLimit + 1, 'a'));
  EXPECT_FALSE(read_regular_file(path("large"), kSmallFileLimit, &text, &reason));
  EXPECT_EQ(reason, "larger than 1 MB");
  // `text` still held the small file's bytes before this call, so the refusal must also have
  // emptied it.
  EXPECT_EQ(text, "");

  const int fd = open_regular_file(path("small"), &reason);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "blocking again";
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  ::close(fd);
}

}  // namespace
}  // namespace lumeth
