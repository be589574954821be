#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "backup/page-journal.h"

namespace folvane::backup {
namespace {

ManifestEntry entry(int64_t id, const std::string& path, int64_t size = 1) {
  ManifestEntry e;
  e.Id = id;
  e.BookId = 1;
  e.Path = path;
  e.UpdatedAt = "2024-01-01T10:00:00Z";
  e.RevisionCount = 1;
  e.Size = size;
  e.MtimeNs = 5;
  e.Sha256.Bytes.fill(0xbb);
  return e;
}

std::string dump(const Manifest& m) {
  std::string out;
  for (const ManifestEntry& e : m.Entries) {
    out += std::to_string(e.Id) + " " + e.Path + " " + std::to_string(e.Size) + ";";
  }
  return out;
}

TEST(BackupJournalTest, ReadsWhatANightCutShortLeft) {
  const std::string head = "folvane-backup journal 1\n";
  const std::string a = ManifestEntryLine(entry(7, "b/a.md"));
  const std::string b = ManifestEntryLine(entry(3, "b/b.md"));
  struct Case {
    const char* label;
    std::string text;
    const char* want;  // the entries, or the fault
  } cases[] = {
      {"nothing written yet", "", ""},
      {"written out of id order, sorted", head + a + b, "3 b/b.md 1;7 b/a.md 1;"},
      {"a last line cut short is left", head + a + b.substr(0, 20), "7 b/a.md 1;"},
      {"a page written twice keeps its last line",
       head + a + ManifestEntryLine(entry(7, "b/a.md", 9)), "7 b/a.md 9;"},
      {"two pages that wrote one file are both left out",
       head + a + b + ManifestEntryLine(entry(9, "b/a.md")), "3 b/b.md 1;"},
      {"another first line", "folvane-backup manifest 1\n" + a,
       "line 1: not \"folvane-backup journal 1\""},
      {"a whole line that is no entry", head + a + "{\"id\":3}\n" + b,
       "line 3: a missing or negative size"},
  };
  for (const Case& c : cases) {
    Manifest m;
    std::string err = ParseJournal(c.text, m);
    EXPECT_EQ(err.empty() ? dump(m) : err, c.want) << c.label;
  }
}

TEST(BackupJournalTest, WrittenThenAppendedReadsBack) {
  char dir[] = "/tmp/journal-test-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/.unfinished-x.journal";
  {
    JournalWriter writer;
    ASSERT_EQ(writer.Start(path), "");
    ASSERT_EQ(writer.Add(entry(5, "b/linked.md"), false), "");
    ASSERT_EQ(writer.Add(entry(2, "b/also.md"), false), "");
    ASSERT_EQ(writer.Add(entry(4, "b/written.md"), true), "");
    ASSERT_EQ(writer.Add(entry(6, "b/lost.md"), false), "");  // a link's line, not yet written
  }
  Manifest m;
  bool found = false;
  EXPECT_EQ(ReadJournal(path, m, found), "");
  EXPECT_TRUE(found);
  EXPECT_EQ(dump(m), "2 b/also.md 1;4 b/written.md 1;5 b/linked.md 1;");
  EXPECT_EQ(ReadJournal(std::string(dir) + "/none", m, found), "");
  EXPECT_FALSE(found);
  ::unlink(path.c_str());
  ::rmdir(dir);
}

}  // namespace
}  // namespace folvane::backup
