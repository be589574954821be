/*
 * Checks the record of promoted snapshots that a backup keeps: its text form and the refusal of
 * bad text, the order it gives to the snapshots on disk, and the file it is stored in.
 * RecordPromotion and Pin fill a History, HistoryText writes it and ParseHistory reads it back;
 * WriteHistory and ReadHistory do the same with a file under a root directory. OrderSnapshots then
 * combines the history with the names found on disk.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "backup/history.h"
#include "backup/snapshots.h"

namespace folvane::backup {
namespace {

// "name@promoted:files", with "!" after the files for an accepted shrink.
std::string dump(const std::vector<HistoryEntry>& entries) {
  std::string out;
  for (const HistoryEntry& e : entries) {
    // For example "a@1:30 b@2:9!" for two entries, the second an accepted shrink.
    out += (out.empty() ? "" : " ") + e.Name + "@" + std::to_string(e.Promoted) + ":" +
           std::to_string(e.Files) + (e.AcceptedShrink ? "!" : "");
  }
  return out;
}

// The second snapshot's name says 2099 although it was promoted one day (86400 seconds) after the
// first: the order is that of promotion, never of the names.
TEST(BackupHistoryTest, TextReadsBackAsWritten) {
  History h;
  RecordPromotion(h, {"2026-12-20T031500Z", 1797736500, 30, false});
  RecordPromotion(h, {"2099-01-01T000000Z", 1797822900, 16, true});
  RecordPromotion(h, {"2026-12-20T031500Z-2", 1797909300, 0, false});
  Pin(h, "2026-12-20T031500Z");
  // Pinning again must add nothing: ParseHistory refuses a name pinned twice, so a repeated pin
  // would make the written text unreadable.
  Pin(h, "2026-12-20T031500Z");
  h.AcceptOnce = {"empty", "shrink"};
  std::string text = HistoryText(h);
  EXPECT_NE(text.find("promoted 2099-01-01T000000Z 1797822900 16 accept-shrink\n"),
            std::string::npos)
      << text;
  History back;
  ASSERT_EQ(ParseHistory(text, "h", back), "");
  EXPECT_EQ(dump(back.Promoted),
            "2026-12-20T031500Z@1797736500:30 2099-01-01T000000Z@1797822900:16! "
            "2026-12-20T031500Z-2@1797909300:0");
  EXPECT_EQ(back.Pins, std::vector<std::string>{"2026-12-20T031500Z"});
  EXPECT_TRUE(IsPinned(back, "2026-12-20T031500Z"));
  EXPECT_EQ(back.AcceptOnce, (std::vector<std::string>{"empty", "shrink"}));
  EXPECT_TRUE(AcceptsOnce(back, "shrink"));
  EXPECT_FALSE(AcceptsOnce(back, "missing-total"));
  EXPECT_TRUE(Unpin(back, "2026-12-20T031500Z"));
  EXPECT_FALSE(Unpin(back, "2026-12-20T031500Z"));

  // A name promoted again (a clock set back, its old snapshot long pruned)
  // moves to the end.
  RecordPromotion(h, {"2026-12-20T031500Z", 1797995700, 31, false});
  EXPECT_EQ(dump(h.Promoted),
            "2099-01-01T000000Z@1797822900:16! 2026-12-20T031500Z-2@1797909300:0 "
            "2026-12-20T031500Z@1797995700:31");
}

TEST(BackupHistoryTest, RefusedText) {
  struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"promoted 2026-12-20T031500Z 1797736500\n",
       "h:1: expected \"promoted NAME TIME FILES [accept-shrink]\""},
      {"# c\n\npromoted 2026-12-20T031500Z 1797736500 3 shrink\n",
       "h:3: expected \"promoted NAME TIME FILES [accept-shrink]\""},
      {"promoted ../x 1 1\n", "h:1: expected \"promoted NAME TIME FILES [accept-shrink]\""},
      {"promoted 2026-12-20T031500Z -1 1\n",
       "h:1: expected \"promoted NAME TIME FILES [accept-shrink]\""},
      {"pinned\n", "h:1: expected \"pinned NAME\""},
      {"pinned current\n", "h:1: expected \"pinned NAME\""},
      {"promoted 2026-12-20T031500Z 1 1\npromoted 2026-12-20T031500Z 2 1\n",
       "h:2: snapshot \"2026-12-20T031500Z\" is named again"},
      {"pinned 2026-12-20T031500Z\npinned 2026-12-20T031500Z\n",
       "h:2: snapshot \"2026-12-20T031500Z\" is pinned again"},
      {"removed 2026-12-20T031500Z\n", "h:1: unknown line"},
      {"accept-once everything\n", "h:1: expected \"accept-once shrink|missing-total|empty\""},
      {"accept-once\n", "h:1: expected \"accept-once shrink|missing-total|empty\""},
      {"accept-once empty\naccept-once empty\n", "h:2: accept-once empty again"},
  };
  for (const auto& c : cases) {
    History h;
    // One entry beforehand shows that a refused text leaves the History alone, even when its first
    // line was valid and only the second one fails.
    RecordPromotion(h, {"2026-01-01T000000Z", 1, 1, false});
    EXPECT_EQ(ParseHistory(c.text, "h", h), c.message) << c.text;
    EXPECT_EQ(h.Promoted.size(), 1u) << "a refused text changed nothing: " << c.text;
  }
}

TEST(BackupHistoryTest, Order) {
  History h;
  RecordPromotion(h, {"2026-12-21T031500Z", 1797823000, 5, false});
  RecordPromotion(h, {"2099-01-01T000000Z", 1797909400, 6, false});  // a clock set ahead
  RecordPromotion(h, {"2026-12-23T031500Z", 1797995800, 7, false});
  RecordPromotion(h, {"2026-12-24T031500Z", 1798082200, 8, false});  // removed by hand
  // Made before the history was kept: older than every recorded one, by name.
  std::vector<std::string> onDisk = {"2026-12-23T031500Z", "2098-01-01T000000Z",
                                     "2026-12-21T031500Z", "2026-12-01T000000Z-2",
                                     "2026-12-01T000000Z", "2099-01-01T000000Z"};
  // Snapshots the history doesn't know come first, sorted by name, with the time taken from the
  // name and -1 for the unknown file count; even 2098 goes before the recorded ones. Those follow
  // in the order of promotion. The one of December 24 is recorded but not on disk, so it is left
  // out. A "-2" at the end of a name doesn't change its time.
  EXPECT_EQ(dump(OrderSnapshots(h, onDisk)),
            "2026-12-01T000000Z@" + std::to_string(SnapshotTime("2026-12-01T000000Z")) +
                ":-1 2026-12-01T000000Z-2@" + std::to_string(SnapshotTime("2026-12-01T000000Z")) +
                ":-1 2098-01-01T000000Z@" + std::to_string(SnapshotTime("2098-01-01T000000Z")) +
                ":-1 2026-12-21T031500Z@1797823000:5 2099-01-01T000000Z@1797909400:6 "
                "2026-12-23T031500Z@1797995800:7");
  Pin(h, "2026-12-24T031500Z");
  Pin(h, "2026-12-21T031500Z");
  // Drops both promotions and pins whose snapshot is gone, and adds none for the unrecorded ones
  // on disk: four entries become three.
  ForgetMissing(h, onDisk);
  EXPECT_EQ(h.Promoted.size(), 3u);
  EXPECT_EQ(h.Pins, std::vector<std::string>{"2026-12-21T031500Z"});
}

// An accepted shrink starts the comparison afresh and counts itself: after 30, an accepted 9 and
// 12 the answer is 12, and an accepted 5 at the end gives 5. Of equal counts the later entry wins.
TEST(BackupHistoryTest, LargestSinceTheLastAcceptedShrink) {
  auto largest = [](std::vector<HistoryEntry> ordered) {
    // Points into `ordered`, so the text is built before that goes out of scope; null when there
    // are no entries.
    const HistoryEntry* e = LargestSinceAcceptedShrink(ordered);
    return e ? e->Name + ":" + std::to_string(e->Files) : std::string("none");
  };
  EXPECT_EQ(largest({}), "none");
  EXPECT_EQ(largest({{"a", 0, 30, false}, {"b", 0, 16, false}, {"c", 0, 9, false}}), "a:30");
  EXPECT_EQ(largest({{"a", 0, 30, false}, {"b", 0, 9, true}, {"c", 0, 12, false}}), "c:12");
  EXPECT_EQ(largest({{"a", 0, 30, false}, {"b", 0, 9, false}, {"c", 0, 5, true}}), "c:5");
  EXPECT_EQ(largest({{"a", 0, 7, false}, {"b", 0, 7, false}}), "b:7");
}

class BackupHistoryFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/backup-history-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { RemoveTree(root_); }
  std::string root_;
};

TEST_F(BackupHistoryFiles, MissingIsEmptyAndWrittenIsRead) {
  History h;
  RecordPromotion(h, {"x", 1, 1, false});
  // A missing file is no error, but it does empty the History passed in: the entry "x" is gone
  // afterwards.
  EXPECT_EQ(ReadHistory(root_, h), "");
  EXPECT_TRUE(h.Promoted.empty());
  RecordPromotion(h, {"2026-12-21T031500Z", 1797823000, 5, false});
  Pin(h, "2026-12-21T031500Z");
  EXPECT_EQ(WriteHistory(root_, h), "");
  History back;
  EXPECT_EQ(ReadHistory(root_, back), "");
  EXPECT_EQ(HistoryText(back), HistoryText(h));
  // The temporary stream closes at the end of the statement, so the next read sees the added line.
  // The written text takes four lines, which makes this the fifth.
  std::ofstream(root_ + "/history", std::ios::app) << "garbage\n";
  EXPECT_EQ(ReadHistory(root_, back), root_ + "/history:5: unknown line");
}

}  // namespace
}  // namespace folvane::backup
