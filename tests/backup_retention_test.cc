#include <gtest/gtest.h>

#include "backup/retention.h"
#include "backup/snapshots.h"

namespace folvane::backup {
namespace {

// A snapshot promoted at the UTC second `when` ("2026-12-21T031500Z"), named
// `name` (the same unless the case says otherwise).
HistoryEntry at(const char* when, const char* name = nullptr) {
  return {name ? name : when, SnapshotTime(when), 10, false};
}

TEST(BackupRetentionTest, Rules) {
  struct {
    const char* label;
    std::vector<HistoryEntry> ordered;  // oldest first in promotion order
    RetentionRules rules;
    std::vector<std::string> pinned, protect;
    std::vector<std::string> pruned;
  } cases[] = {
      // --keep alone
      {"fewer than kept",
       {at("2026-01-01T000000Z"), at("2026-01-02T000000Z")},
       {3, 0, 0, 0},
       {},
       {},
       {}},
      {"oldest in promotion order go",
       {at("2026-01-01T000000Z"), at("2026-01-02T000000Z"), at("2026-01-03T000000Z"),
        at("2026-01-04T000000Z")},
       {2, 0, 0, 0},
       {},
       {},
       {"2026-01-01T000000Z", "2026-01-02T000000Z"}},
      {"the order, not the name, says which is newest",
       {at("2026-01-03T000000Z"), at("2026-01-01T000000Z"), at("2026-01-02T000000Z")},
       {1, 0, 0, 0},
       {},
       {},
       {"2026-01-03T000000Z", "2026-01-01T000000Z"}},
      // What no rule may prune
      {"protected: current when the night began, and its new snapshot",
       {at("2026-01-01T000000Z"), at("2026-01-02T000000Z"), at("2026-01-03T000000Z")},
       {1, 0, 0, 0},
       {},
       {"2026-01-01T000000Z", "2026-01-03T000000Z"},
       {"2026-01-02T000000Z"}},
      {"pinned",
       {at("2026-01-01T000000Z"), at("2026-01-02T000000Z"), at("2026-01-03T000000Z")},
       {1, 0, 0, 0},
       {"2026-01-02T000000Z"},
       {},
       {"2026-01-01T000000Z"}},
      // Tiers: the newest of each of the last N periods that have one
      {"daily: the newest of each of the last two days",
       {at("2026-01-01T031500Z"), at("2026-01-02T031500Z"), at("2026-01-02T120000Z"),
        at("2026-01-04T031500Z"), at("2026-01-04T120000Z")},
       {1, 2, 0, 0},
       {},
       {},
       {"2026-01-01T031500Z", "2026-01-02T031500Z", "2026-01-04T031500Z"}},
      {"daily: a day is a UTC day",
       {at("2026-01-01T235959Z"), at("2026-01-02T000000Z")},
       {1, 2, 0, 0},
       {},
       {},
       {}},
      {"weekly: ISO weeks, across the new year",
       {at("2026-12-27T031500Z"), at("2026-12-28T031500Z"), at("2027-01-03T031500Z"),
        at("2027-01-04T031500Z"), at("2027-01-10T031500Z")},
       {1, 0, 3, 0},
       {},
       {},
       {"2026-12-28T031500Z", "2027-01-04T031500Z"}},
      {"monthly, beside the count",
       {at("2026-01-15T031500Z"), at("2026-02-01T031500Z"), at("2026-02-27T031500Z"),
        at("2026-03-01T031500Z"), at("2026-03-02T031500Z"), at("2026-03-03T031500Z")},
       {2, 0, 0, 2},
       {},
       {},
       {"2026-01-15T031500Z", "2026-02-01T031500Z", "2026-03-01T031500Z"}},
      // 01-09 by every rule, 01-08 as a day, 12-31 as a week (2026-W01) and a
      // month, 11-30 as both; 01-07 is not the newest of anything held.
      {"a snapshot any rule keeps is kept",
       {at("2025-11-30T031500Z"), at("2025-12-31T031500Z"), at("2026-01-07T031500Z"),
        at("2026-01-08T031500Z"), at("2026-01-09T031500Z")},
       {1, 2, 3, 3},
       {},
       {},
       {"2026-01-07T031500Z"}},
      // A clock once set a year ahead: that snapshot's day and name lie in the
      // future, but its place in the order is where it was promoted.
      {"a future day ages out by its place",
       {at("2026-01-01T031500Z"), at("2027-01-02T031500Z"), at("2026-01-03T031500Z"),
        at("2026-01-04T031500Z")},
       {2, 2, 0, 0},
       {},
       {},
       {"2026-01-01T031500Z", "2027-01-02T031500Z"}},
      {"a future day is kept only while its tier has room",
       {at("2027-01-02T031500Z"), at("2026-01-03T031500Z")},
       {1, 2, 0, 0},
       {},
       {},
       {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SnapshotsToPrune(c.ordered, c.rules, c.pinned, c.protect), c.pruned) << c.label;
  }
}

// The reasons a dry run shows are the ones the night prunes by: every rule
// that holds a snapshot is named, and none names a pruned one.
TEST(BackupRetentionTest, EveryRuleThatKeepsASnapshotIsNamed) {
  std::vector<HistoryEntry> ordered = {at("2025-12-31T031500Z"), at("2026-01-07T031500Z"),
                                       at("2026-01-08T031500Z"), at("2026-01-09T031500Z"),
                                       at("2026-01-09T120000Z")};
  std::vector<unsigned> kept =
      RetentionReasons(ordered, {1, 2, 2, 2}, {"2026-01-07T031500Z"}, {"2026-01-08T031500Z"});
  // 2025-12-31 is in ISO week 2026-W01, the week before the other four.
  std::vector<unsigned> want = {kKeptMonthly | kKeptWeekly, kKeptPinned,
                                kKeptDaily | kKeptProtected, 0,
                                kKeptNewest | kKeptDaily | kKeptWeekly | kKeptMonthly};
  EXPECT_EQ(kept, want);
  EXPECT_EQ(SnapshotsToPrune(ordered, {1, 2, 2, 2}, {"2026-01-07T031500Z"}, {"2026-01-08T031500Z"}),
            std::vector<std::string>{"2026-01-09T031500Z"});
  EXPECT_EQ(KeptByWord(kKeptProtected), "current");
}

}  // namespace
}  // namespace folvane::backup
