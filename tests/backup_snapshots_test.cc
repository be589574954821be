/*
 * Checks the naming of snapshots and the handling of their folders on a real file system. The name
 * tests are pure string checks, while the fixture's tests work in a fresh temporary folder. The
 * last test is one long sequence on a single tree: switching the current link, clearing leftovers,
 * finding a free name and removing a snapshot. Its steps depend on the state the earlier ones
 * left, so they cannot be reordered freely.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "backup/snapshots.h"

namespace folvane::backup {
namespace {

TEST(BackupSnapshotsTest, Names) {
  EXPECT_EQ(SnapshotName(0), "1970-01-01T000000Z");
  // The name is the UTC time without colons. The same second is used in the time test below, which
  // makes the two functions inverses for it.
  EXPECT_EQ(SnapshotName(1797650100), "2026-12-19T031500Z");
  for (const char* good : {"2026-12-21T031500Z", "2026-12-21T031500Z-2", "2026-12-21T031500Z-10"}) {
    EXPECT_TRUE(IsSnapshotName(good)) << good;
  }
  // Each of these breaks the form in one place: a missing Z, colons, an empty or zero suffix,
  // trailing letters, or a letter where a digit belongs. The unfinished name matters most, since
  // accepting it would let a partial export pass for a snapshot.
  for (const char* bad : {"", "current", ".unfinished-2026-12-21T031500Z", "2026-12-21T031500",
                          "2026-12-21T03:15:00Z", "2026-12-21T031500Z-", "2026-12-21T031500Z-0",
                          "2026-12-21T031500Zx", "2026-12-21T031500Z-2a", "x026-12-21T031500Z"}) {
    EXPECT_FALSE(IsSnapshotName(bad)) << bad;
  }
}

TEST(BackupSnapshotsTest, OwnTemporaryNames) {
  struct {
    const char* name;
    bool own;
  } cases[] = {
      {".current.12345", true},
      {".probe.12345", true},
      {".probe.x", false},
      {".status.json.12345.0.tmp", true},
      {".status.json.1.22.tmp", true},
      {".history.12345.3.tmp", true},
      // An administrator's names that look alike stay.
      {".current.keep", false},
      {".current.", false},
      {".current.12345.old", false},
      {".status.json.mine", false},
      {".history.old.tmp", false},
      {".historyx.1.2.tmp", false},
      {".status.json.12345.tmp", false},
      {".status.json.x.0.tmp", false},
      {".status.json..0.tmp", false},
      {"current", false},
      {"status.json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsOwnTemporaryName(c.name), c.own) << c.name;
}

TEST(BackupSnapshotsTest, TimeOfAName) {
  EXPECT_EQ(SnapshotTime("1970-01-01T000000Z"), 0);
  EXPECT_EQ(SnapshotTime("2026-12-19T031500Z"), 1797650100);
  // The suffix only tells apart snapshots of the same second, so it does not change the time.
  EXPECT_EQ(SnapshotTime("2026-12-19T031500Z-12"), 1797650100);
  // 2099 is not a leap year, so the second after the end of 28 February is the start of 1 March.
  EXPECT_EQ(SnapshotTime("2099-02-28T235959Z"), SnapshotTime("2099-03-01T000000Z") - 1);
}

// Gives each test its own folder under /tmp and removes it with all its content afterwards, so
// tests can leave links, pipes and folders behind.
class BackupSnapshotsFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/backup-snapshots-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { RemoveTree(root_); }
  void write(const std::string& rel, const std::string& content, mode_t mode = 0644) {
    std::string path = root_ + "/" + rel;
    // Makes every parent folder in turn, starting past the slash after the root. For
    // "tree/b/c/two.html" that is tree, tree/b and tree/b/c. A folder that exists already makes
    // mkdir fail, which is harmless here.
    for (size_t at = path.find('/', root_.size() + 1); at != std::string::npos;
         at = path.find('/', at + 1)) {
      ::mkdir(path.substr(0, at).c_str(), 0755);
    }
    // The stream is a temporary, closed at the end of this statement, so the content is written
    // before the mode is set.
    std::ofstream(path) << content;
    ::chmod(path.c_str(), mode);
  }
  std::string root_;
};

TEST_F(BackupSnapshotsFiles, CountFilesCountsRegularFilesAndFollowsNoLink) {
  write("tree/b/one.md", "1");
  write("tree/b/c/two.html", "2");
  write("tree/three.md", "3");
  write("outside/a.md", "a");
  write("outside/b.md", "b");
  ASSERT_EQ(::symlink("../outside", (root_ + "/tree/b/linked-folder").c_str()), 0);
  // Points at a file that is counted already; following it would give 4 instead of 3.
  ASSERT_EQ(::symlink("three.md", (root_ + "/tree/linked-file.md").c_str()), 0);
  ASSERT_EQ(::mkfifo((root_ + "/tree/b/fifo").c_str(), 0600), 0);
  EXPECT_EQ(CountFiles(root_ + "/tree"), 3);
  // A folder that does not exist counts as empty and is no error.
  EXPECT_EQ(CountFiles(root_ + "/missing"), 0);
  // A snapshot's folder that is a link is not counted through.
  ASSERT_EQ(::symlink("tree", (root_ + "/link").c_str()), 0);
  EXPECT_EQ(CountFiles(root_ + "/link"), 0);
}

TEST_F(BackupSnapshotsFiles, SwitchListLeftoversAndPrune) {
  ::mkdir((root_ + "/snapshots").c_str(), 0755);
  for (const char* dir : {"2026-01-01T000000Z", "2026-01-02T000000Z", ".unfinished-x",
                          ".removing-2025-01-01T000000Z", "not-a-snapshot"}) {
    ::mkdir((root_ + "/snapshots/" + dir).c_str(), 0755);
  }
  // Has a valid snapshot name but is a file, so the listing must leave it out. It serves again
  // below as a name that is taken.
  write("snapshots/2026-01-03T000000Z", "a file, not a snapshot");
  EXPECT_EQ(CurrentSnapshot(root_), "");
  EXPECT_EQ(SwitchCurrent(root_, "2026-01-01T000000Z"), "");
  EXPECT_EQ(CurrentSnapshot(root_), "2026-01-01T000000Z");
  // The second switch has to replace a link that exists, which the first did not.
  EXPECT_EQ(SwitchCurrent(root_, "2026-01-02T000000Z"), "");
  EXPECT_EQ(CurrentSnapshot(root_), "2026-01-02T000000Z");
  EXPECT_EQ(ListSnapshots(root_ + "/snapshots"),
            (std::vector<std::string>{"2026-01-01T000000Z", "2026-01-02T000000Z"}));

  struct stat st;
  write(".status.json.123.0.tmp", "{");
  write(".history.123.1.tmp", "promoted");
  write("status.json", "{}");
  ASSERT_EQ(::symlink("snapshots/2026-01-01T000000Z", (root_ + "/.current.99").c_str()), 0);
  ::mkdir((root_ + "/.probe.77").c_str(), 0700);
  ::mkdir((root_ + "/.current.keep").c_str(), 0700);
  // Six entries go in this call, yet the list it returns is empty, so the list does not name what
  // was removed.
  EXPECT_EQ(RemoveLeftovers(root_, root_ + "/snapshots"), std::vector<std::string>{});
  EXPECT_NE(::lstat((root_ + "/.probe.77").c_str(), &st), 0);
  // Not a number after the prefix, so this folder is not the program's own and stays.
  EXPECT_EQ(::lstat((root_ + "/.current.keep").c_str(), &st), 0);
  EXPECT_NE(::lstat((root_ + "/.status.json.123.0.tmp").c_str(), &st), 0);
  EXPECT_NE(::lstat((root_ + "/.history.123.1.tmp").c_str(), &st), 0);
  // lstat looks at the link itself, not at the snapshot it points to, so it tells whether the link
  // is gone.
  EXPECT_NE(::lstat((root_ + "/.current.99").c_str(), &st), 0);
  EXPECT_EQ(::lstat((root_ + "/status.json").c_str(), &st), 0);
  EXPECT_EQ(CurrentSnapshot(root_), "2026-01-02T000000Z");
  EXPECT_NE(::lstat((root_ + "/snapshots/.unfinished-x").c_str(), &st), 0);
  EXPECT_NE(::lstat((root_ + "/snapshots/.removing-2025-01-01T000000Z").c_str(), &st), 0);
  EXPECT_EQ(::lstat((root_ + "/snapshots/not-a-snapshot").c_str(), &st), 0);

  // Folds the error and the name found into one string, so that each case is a single comparison.
  auto freeName = [&](const std::string& dir, const std::string& name) {
    std::string free;
    std::string err = FreeSnapshotName(dir, name, free);
    return err.empty() ? free : "error: " + err;
  };
  EXPECT_EQ(freeName(root_ + "/snapshots", "2026-01-04T000000Z"), "2026-01-04T000000Z");
  // The first suffix tried is 2: the plain name counts as the first of its second.
  EXPECT_EQ(freeName(root_ + "/snapshots", "2026-01-02T000000Z"), "2026-01-02T000000Z-2");
  // A file takes the name as well as a folder does.
  EXPECT_EQ(freeName(root_ + "/snapshots", "2026-01-03T000000Z"), "2026-01-03T000000Z-2");
  // A look-up that fails otherwise than "not found" is an error, never a loop.
  EXPECT_EQ(freeName(root_ + "/status.json", "2026-01-04T000000Z"),
            "error: lstat \"" + root_ + "/status.json/2026-01-04T000000Z\": Not a directory");
  EXPECT_EQ(CheckLinksIn(root_), "");
  // The check must leave no probe entry named after this process behind.
  EXPECT_NE(::lstat((root_ + "/.probe." + std::to_string(::getpid())).c_str(), &st), 0);
  const std::string emptyManifest =
      "folvane-backup manifest 1\nkind full\nnights-since-full 0\nend 0\n";
  write("snapshots/2026-01-01T000000Z.manifest", emptyManifest);
  write("snapshots/2026-01-02T000000Z.manifest", emptyManifest);
  // Removing a snapshot takes its manifest along and leaves the other snapshot's manifest alone.
  // The one removed is not the current one.
  EXPECT_EQ(RemoveSnapshot(root_ + "/snapshots", "2026-01-01T000000Z"), "");
  EXPECT_NE(::lstat((root_ + "/snapshots/2026-01-01T000000Z.manifest").c_str(), &st), 0);
  EXPECT_EQ(::lstat((root_ + "/snapshots/2026-01-02T000000Z.manifest").c_str(), &st), 0);
  // The manifest left beside the folder begins with a snapshot name but must not be listed as one.
  EXPECT_EQ(ListSnapshots(root_ + "/snapshots"), (std::vector<std::string>{"2026-01-02T000000Z"}));
}

}  // namespace
}  // namespace folvane::backup
