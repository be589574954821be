/*
 * Checks the rules a backup destination must meet, against real folders made under /tmp. UnitOf
 * works on the path text alone and derives a systemd unit name from it. CheckDestination returns
 * "" or the full message about the owner, mode or kind of the destination and its "snapshots"
 * entry. LockDestination returns a descriptor that holds the lock until it is closed, or a
 * negative number.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "backup/destination.h"

namespace folvane::backup {
namespace {

// A unit is named only when exactly one non-empty component follows the folvane-backup state
// folder, with or without "private" before it. A path one level deeper, or a folder whose name
// merely starts the same, gives "".
TEST(BackupDestinationTest, UnitOfAStateFolder) {
  struct {
    const char* dest;
    const char* unit;
  } cases[] = {
      {"/var/lib/folvane-backup/wiki", "folvane-backup@wiki.service"},
      {"/var/lib/private/folvane-backup/team-wiki", "folvane-backup@team-wiki.service"},
      {"/var/lib/folvane-backup/", ""},
      {"/var/lib/folvane-backup/wiki/snapshots", ""},
      {"/srv/wiki-backup", ""},
      {"/var/lib/folvane-backupx/wiki", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(UnitOf(c.dest), c.unit) << c.dest;
}

class BackupDestinationFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array, not a
    // pointer to a literal.
    char tmpl[] = "/tmp/backup-destination-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    std::string cmd = "rm -rf " + root_;
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }
  // A destination named `name` with `mode`, and its snapshots made by `snapshots`.
  std::string dest(const std::string& name, mode_t mode, void (*snapshots)(const std::string&)) {
    // The mode is set by chmod after mkdir because the umask would take bits away from a mode
    // given to mkdir, such as the group's write bit in 0770.
    std::string path = root_ + "/" + name;
    ::mkdir(path.c_str(), 0700);
    ::chmod(path.c_str(), mode);
    if (snapshots != nullptr) snapshots(path + "/snapshots");
    return path;
  }
  std::string root_;
};

// A missing "snapshots" is accepted, as on a first run. The sticky bit does not excuse a folder
// that others may write: it stops them from removing entries, not from adding links.
TEST_F(BackupDestinationFiles, OwnersAndModes) {
  auto folder = [](const std::string& p) { ::mkdir(p.c_str(), 0755); };
  auto sharedFolder = [](const std::string& p) {
    ::mkdir(p.c_str(), 0755);
    ::chmod(p.c_str(), 0775);
  };
  auto link = [](const std::string& p) { ASSERT_EQ(::symlink("/etc", p.c_str()), 0); };
  auto file = [](const std::string& p) { std::ofstream(p) << "x"; };
  std::string r = root_;
  struct {
    std::string dest;
    std::string message;
  } cases[] = {
      {dest("fresh", 0700, nullptr), ""},
      {dest("used", 0755, folder), ""},
      {dest("group", 0770, nullptr),
       "\"" + r +
           "/group\" may be written by other users (mode 0770), who could put links of their own "
           "in it: make it writable by its owner only (chmod go-w)"},
      {dest("sticky", 01777, nullptr),
       "\"" + r +
           "/sticky\" may be written by other users (mode 1777), who could put links of their own "
           "in it: make it writable by its owner only (chmod go-w)"},
      {dest("shared-snapshots", 0755, sharedFolder),
       "\"" + r +
           "/shared-snapshots/snapshots\" may be written by other users (mode 0775), who could put "
           "links of their own in it: make it writable by its owner only (chmod go-w)"},
      {dest("linked", 0755, link),
       "\"" + r +
           "/linked/snapshots\" is a symbolic link, not a folder: the snapshots are kept in the "
           "destination itself"},
      {dest("file", 0755, file), "\"" + r + "/file/snapshots\" is not a directory"},
  };
  for (const auto& c : cases) {
    // Both uses give the same answer here because the tester owns these folders. They differ only
    // in the next test, where the owner is someone else.
    for (DestinationUse use : {DestinationUse::Change, DestinationUse::Read}) {
      EXPECT_EQ(CheckDestination(c.dest, use), c.message) << c.dest;
    }
  }
}

TEST_F(BackupDestinationFiles, AnotherUsersDestination) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give a folder to another user";
  std::string other = dest("other", 0755, nullptr);
  ASSERT_EQ(::chown(other.c_str(), 65534, 65534), 0);
  // Finding the text at offset 0 checks the start of the message only, as the rest depends on who
  // runs the test.
  EXPECT_EQ(CheckDestination(other, DestinationUse::Change)
                .find("\"" + other + "\" belongs to " + UserName(65534) + ", not to "),
            0u);
  // Root may read it.
  EXPECT_EQ(CheckDestination(other, DestinationUse::Read), "");
  // Its snapshots must be the owner's too.
  std::string mixed = dest("mixed", 0755, [](const std::string& p) { ::mkdir(p.c_str(), 0755); });
  ASSERT_EQ(::chown((mixed + "/snapshots").c_str(), 65534, 65534), 0);
  // Reading another user's destination is allowed to root, but a "snapshots" folder whose owner
  // differs from the destination's is refused even for reading.
  EXPECT_EQ(CheckDestination(mixed, DestinationUse::Read),
            "\"" + mixed + "/snapshots\" belongs to " + UserName(65534) +
                ", not to user root, who owns the destination");
}

// An exclusive lock shuts out writers and readers alike, even within one process, while shared
// locks coexist. -1 means that the lock is held elsewhere, -2 that the folder could not be opened,
// with the cause in `error`.
TEST_F(BackupDestinationFiles, LocksTheFolderItself) {
  std::string d = dest("locked", 0755, nullptr);
  std::string error;
  int first = LockDestination(d, false, error);
  ASSERT_GE(first, 0) << error;
  EXPECT_EQ(LockDestination(d, false, error), -1);
  EXPECT_EQ(LockDestination(d, true, error), -1);
  ::close(first);
  int reader = LockDestination(d, true, error);
  ASSERT_GE(reader, 0) << error;
  int second = LockDestination(d, true, error);
  EXPECT_GE(second, 0) << error;  // readers share it
  ::close(reader);
  ::close(second);
  EXPECT_EQ(LockDestination((root_ + "/missing"), false, error), -2);
  EXPECT_EQ(error, "open \"" + (root_ + "/missing") + "\": No such file or directory");
}

}  // namespace
}  // namespace folvane::backup
