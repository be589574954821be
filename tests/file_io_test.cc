/*
 * Tests the file helpers against real files, folders and a pipe, checking the errno value or
 * yes-or-no answer they return, and what is left on disk. The fixture gives each test a fresh
 * temporary folder and removes it with its contents afterwards, so the tests share no files.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "file-io.h"

namespace folvane {
namespace {

class FileIoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/file-io-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Hides the system's read inside the fixture's tests, which is why the pipe test calls ::read.
  std::string read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Counts only what lies directly in dir_, not what its folders hold.
  size_t entries() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_)) ++n;
    return n;
  }
  std::string dir_;
};

// What a file holds, up to the limit and past it; and a descriptor that cannot be read.
TEST_F(FileIoTest, ReadAllStopsPastItsLimit) {
  // The limit itself is still allowed: 10 bytes under a limit of 10 pass, 11 give EFBIG.
  struct {
    size_t Size, Limit;
    int Want;
  } cases[] = {{0, 10, 0}, {10, 10, 0}, {11, 10, EFBIG}, {200000, 300000, 0}, {200000, 100, EFBIG}};
  for (const auto& c : cases) {
    std::string path = dir_ + "/f";
    // The unnamed stream is destroyed, and so flushed and closed, at the end of this statement;
    // the open below sees the whole file.
    std::ofstream(path) << std::string(c.Size, 'x');
    int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::string out;
    EXPECT_EQ(ReadAll(fd, c.Limit, out), c.Want) << c.Size << " of " << c.Limit;
    if (c.Want == 0) {
      EXPECT_EQ(out, std::string(c.Size, 'x'));
    }
    ::close(fd);
  }
  std::string out;
  EXPECT_EQ(ReadAll(-1, 10, out), EBADF);
}

// A file compared with bytes across its read blocks: only the very bytes
// pass, not more, fewer or others; a descriptor that cannot be read says no.
TEST_F(FileIoTest, HoldsExactly) {
  std::string big(200000, 'x');
  big[150000] = 'y';
  std::string other = big;
  other[150000] = 'z';
  struct {
    std::string Held, Bytes;
    bool Want;
  } cases[] = {{"", "", true},          {big, big, true},    {big, big + "x", false},
               {big + "x", big, false}, {big, other, false}, {"", "x", false}};
  for (const auto& c : cases) {
    std::string path = dir_ + "/f";
    std::ofstream(path) << c.Held;
    int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(HoldsExactly(fd, c.Bytes), c.Want) << c.Held.size() << " against " << c.Bytes.size();
    ::close(fd);
  }
  // A failed read must not pass for an empty file, which would match these empty bytes.
  EXPECT_FALSE(HoldsExactly(-1, ""));
}

TEST_F(FileIoTest, ReplaceFileGivesTheExactModeAndLeavesNoTemporaryFile) {
  std::string path = dir_ + "/status.json";
  // Under this umask an ordinary creation with 0644 would end as 0600, so the mode checked below
  // can't come from the creation alone.
  mode_t old = ::umask(077);
  EXPECT_EQ(ReplaceFile(path, "one", 0644), 0);
  EXPECT_EQ(ReplaceFile(path, "two", 0644), 0);
  ::umask(old);
  EXPECT_EQ(read(path), "two");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(entries(), 1u);
  // A folder in the way: the rename fails, the temporary file goes.
  ::mkdir((dir_ + "/taken").c_str(), 0755);
  ::mkdir((dir_ + "/taken/x").c_str(), 0755);
  EXPECT_EQ(ReplaceFile(dir_ + "/taken", "x", 0644), EISDIR);
  // These are status.json and taken; a leftover temporary file would make 3.
  EXPECT_EQ(entries(), 2u);
  EXPECT_EQ(ReplaceFile(dir_ + "/missing/f", "x", 0644), ENOENT);
}

TEST_F(FileIoTest, MakeDirs) {
  EXPECT_EQ(MakeDirs(dir_ + "/a/b/c", 0755), 0);
  EXPECT_EQ(MakeDirs(dir_ + "/a/b/c", 0755), 0);  // there already
  std::ofstream(dir_ + "/file") << "x";
  EXPECT_EQ(MakeDirs(dir_ + "/file", 0755), ENOTDIR);
  EXPECT_EQ(MakeDirs(dir_ + "/file/below", 0755), ENOTDIR);
}

TEST_F(FileIoTest, WriteAllReportsTheError) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  EXPECT_EQ(WriteAll(fds[1], "hello"), 0);
  char buf[8] = {};
  EXPECT_EQ(::read(fds[0], buf, sizeof buf), 5);
  ::close(fds[0]);
  // By default, writing to a pipe with no reader kills the process by SIGPIPE; with the signal
  // ignored, the write fails with EPIPE, which can be checked.
  std::signal(SIGPIPE, SIG_IGN);
  EXPECT_EQ(WriteAll(fds[1], "lost"), EPIPE);
  ::close(fds[1]);
  EXPECT_EQ(WriteAll(-1, "x"), EBADF);
}

}  // namespace
}  // namespace folvane
