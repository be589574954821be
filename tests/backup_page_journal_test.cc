/*
 * Checks the journal from which a night that was cut short can be picked up again. ParseJournal
 * turns its text into a manifest sorted by id plus the ids of refreshed pages, and one test feeds
 * it damaged or older text. The other writes a real file through JournalWriter and reads it back
 * with ReadJournal, including a line the writer still held when it was destroyed.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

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

// Keeps the manifest's own order, so comparing the result also checks the sorting.
std::string dump(const Manifest& m) {
  std::string out;
  for (const ManifestEntry& e : m.Entries) {
    out += std::to_string(e.Id) + " " + e.Path + " " + std::to_string(e.Size) + ";";
  }
  return out;
}

TEST(BackupJournalTest, ReadsWhatANightCutShortLeft) {
  const std::string head = "folvane-backup journal 2\n";
  const std::string before = "folvane-backup journal 1\n";  // an earlier version's
  const std::string a = ManifestEntryLine(entry(7, "b/a.md"));
  const std::string b = ManifestEntryLine(entry(3, "b/b.md"));
  const std::string refreshed = "refresh " + ManifestEntryLine(entry(5, "b/c.md"));
  // An unterminated last line is dropped silently, but a complete line that is wrong fails the
  // whole journal. The last line for an id decides everything: page 5, refreshed and then written
  // plainly with size 9, keeps the 9 and leaves the refreshed ids.
  struct Case {
    const char* label;
    std::string text;
    const char* want;  // the entries, then the refreshed ids; or the fault
  } cases[] = {
      {"nothing written yet", "", "|"},
      {"written out of id order, sorted", head + a + b, "3 b/b.md 1;7 b/a.md 1;|"},
      {"an earlier version's", before + a + b, "3 b/b.md 1;7 b/a.md 1;|"},
      {"a refresh told from a change", head + a + refreshed + b,
       "3 b/b.md 1;5 b/c.md 1;7 b/a.md 1;|5;"},
      {"a last line cut short is left", head + a + refreshed.substr(0, 30), "7 b/a.md 1;|"},
      {"a page written twice keeps its last line",
       head + refreshed + a + ManifestEntryLine(entry(5, "b/c.md", 9)), "5 b/c.md 9;7 b/a.md 1;|"},
      {"two pages that wrote one file are both left out",
       head + a + b + "refresh " + ManifestEntryLine(entry(9, "b/a.md")), "3 b/b.md 1;|"},
      {"another first line", "folvane-backup manifest 1\n" + a,
       "line 1: not \"folvane-backup journal 2\""},
      {"a whole line that is no entry", head + a + "{\"id\":3}\n" + b,
       "line 3: a missing or negative size"},
      {"no refresh line in an earlier version's", before + a + refreshed,
       "line 3: invalid character 'r' looking for beginning of value at offset 0"},
  };
  for (const Case& c : cases) {
    Manifest m;
    std::vector<int64_t> ids;
    std::string err = ParseJournal(c.text, m, &ids);
    std::string got = dump(m) + "|";
    for (int64_t id : ids) got += std::to_string(id) + ";";
    EXPECT_EQ(err.empty() ? got : err, c.want) << c.label;
  }
}

TEST(BackupJournalTest, WrittenThenAppendedReadsBack) {
  char dir[] = "/tmp/journal-test-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/.unfinished-x.journal";
  {
    // The inner scope destroys the writer before the file is read. Links 5 and 2 are found because
    // fetched and refreshed lines followed them; link 6 has nothing after it, and destruction does
    // not write it.
    JournalWriter writer;
    ASSERT_EQ(writer.Start(path), "");
    ASSERT_EQ(writer.Add(entry(5, "b/linked.md"), JournalLine::Linked), "");
    ASSERT_EQ(writer.Add(entry(2, "b/also.md"), JournalLine::Linked), "");
    ASSERT_EQ(writer.Add(entry(4, "b/written.md"), JournalLine::Fetched), "");
    ASSERT_EQ(writer.Add(entry(3, "b/refreshed.md"), JournalLine::Refreshed), "");
    // A link's line, not yet written.
    ASSERT_EQ(writer.Add(entry(6, "b/lost.md"), JournalLine::Linked), "");
  }
  Manifest m;
  bool found = false;
  std::vector<int64_t> refreshed;
  EXPECT_EQ(ReadJournal(path, m, found, &refreshed), "");
  EXPECT_TRUE(found);
  EXPECT_EQ(dump(m), "2 b/also.md 1;3 b/refreshed.md 1;4 b/written.md 1;5 b/linked.md 1;");
  EXPECT_EQ(refreshed, std::vector<int64_t>{3});
  // A journal that does not exist is no error: the result is empty and only the flag tells.
  EXPECT_EQ(ReadJournal(std::string(dir) + "/none", m, found), "");
  EXPECT_FALSE(found);
  ::unlink(path.c_str());
  ::rmdir(dir);
}

}  // namespace
}  // namespace folvane::backup
