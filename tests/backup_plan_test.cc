#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "backup/plan.h"
#include "rfc3339.h"

namespace folvane::backup {
namespace {

constexpr const char* kMonday = "2024-01-01T10:00:00Z";
constexpr const char* kTuesday = "2024-01-02T10:00:00Z";

// Tonight's lists: book 1 "guide" with chapter 7 "setup", book 2 "notes".
struct Lists {
  BookMap Books;
  ChapterMap Chapters;
  PageList Pages;

  Lists() {
    Books[1].Id = 1;
    Books[1].Slug = "guide";
    Books[2].Id = 2;
    Books[2].Slug = "notes";
    Chapters[7].Id = 7;
    Chapters[7].BookId = 1;
    Chapters[7].Slug = "setup";
  }

  void add(int64_t id, int64_t book, int64_t chapter, const char* slug,
           const char* updated = kMonday, int64_t revisions = 1) {
    Page p;
    p.Id = id;
    p.BookId = book;
    p.ChapterId = chapter;
    p.Slug = slug;
    p.UpdatedAt = updated != nullptr ? *ParseRfc3339(updated) : Timestamp{};  // null: none
    p.RevisionCount = revisions;
    Pages.Put(p);
    Pages.Settle();
  }
};

ManifestEntry entry(int64_t id, int64_t book, int64_t chapter, const char* path,
                    const char* updated = kMonday, int64_t revisions = 1) {
  ManifestEntry e;
  e.Id = id;
  e.BookId = book;
  e.ChapterId = chapter;
  e.Path = path;
  e.UpdatedAt = FormatRfc3339(updated != nullptr ? *ParseRfc3339(updated) : Timestamp{});
  e.RevisionCount = revisions;
  e.Size = 3;
  e.Sha256.Bytes.fill(0xaa);
  return e;
}

// One page's plan as a line: "link guide/setup/a.md as a.md", "fetch (edited)".
std::string dump(const NightPlan& planned, const PagePlan& p) {
  std::string out = p.Carried ? "carry"
                    : p.Link  ? "link"
                              : "fetch (" + std::string(ReasonName(p.Why)) + ")";
  if (p.HasBase) {
    out +=
        " " + planned.Paths.Path(planned.Base(p).Path) + " as " + std::string(planned.FileName(p));
  }
  return out;
}

TEST(BackupPlanTest, EachPageLinkedOrFetchedWithItsReason) {
  struct Case {
    const char* label;
    // Tonight's record of page 10 (book, chapter, slug, updated_at, revisions)
    // and last night's entry for it (book 0: none).
    int64_t book, chapter;
    const char* slug;
    const char* updated;
    int64_t revisions;
    int64_t oldBook, oldChapter;
    const char* oldPath;
    const char* oldUpdated;
    int64_t oldRevisions;
    const char* want;
  } cases[] = {
      // Linked
      {"unchanged in a chapter", 1, 7, "a", kMonday, 1, 1, 7, "guide/setup/a.md", kMonday, 1,
       "link guide/setup/a.md as a.md"},
      {"unchanged, HTML", 1, 0, "a", kMonday, 1, 1, 0, "guide/a.html", kMonday, 1,
       "link guide/a.html as a.html"},
      {"book and chapter renamed", 1, 7, "a", kMonday, 1, 1, 7, "old-guide/old-setup/a.md", kMonday,
       1, "link old-guide/old-setup/a.md as a.md"},
      {"slug with a separator", 1, 0, "sub/a", kMonday, 1, 1, 0, "guide/sub/a.md", kMonday, 1,
       "link guide/sub/a.md as sub/a.md"},
      {"same instant written otherwise", 1, 0, "a", "2024-01-01T10:00:00.000000Z", 1, 1, 0,
       "guide/a.md", kMonday, 1, "link guide/a.md as a.md"},
      {"same instant in another offset", 1, 0, "a", "2024-01-01T11:30:00+01:30", 1, 1, 0,
       "guide/a.md", kMonday, 1, "link guide/a.md as a.md"},
      // Fetched
      {"new", 1, 0, "a", kMonday, 1, 0, 0, nullptr, nullptr, 0, "fetch (new)"},
      {"edited", 1, 0, "a", kTuesday, 2, 1, 0, "guide/a.md", kMonday, 1, "fetch (edited)"},
      {"markdown emptied: edited", 1, 0, "a", kTuesday, 1, 1, 0, "guide/a.md", kMonday, 1,
       "fetch (edited)"},
      {"revision count alone", 1, 0, "a", kMonday, 2, 1, 0, "guide/a.md", kMonday, 1,
       "fetch (edited)"},
      {"same wall time, other offset", 1, 0, "a", "2024-01-01T10:00:00+01:00", 1, 1, 0,
       "guide/a.md", kMonday, 1, "fetch (edited)"},
      // An entry of a night that also had no time for it matches such a record.
      {"record without a time", 1, 0, "a", nullptr, 0, 1, 0, "guide/a.md", nullptr, 0,
       "fetch (no time)"},
      {"slug renamed", 1, 0, "b", kMonday, 1, 1, 0, "guide/a.md", kMonday, 1, "fetch (moved)"},
      {"slug a suffix of the old one", 1, 0, "a", kMonday, 1, 1, 0, "guide/ba.md", kMonday, 1,
       "fetch (moved)"},
      {"moved to another chapter", 1, 7, "a", kMonday, 1, 1, 0, "guide/a.md", kMonday, 1,
       "fetch (moved)"},
      {"moved to another book", 2, 0, "a", kMonday, 1, 1, 0, "guide/a.md", kMonday, 1,
       "fetch (moved)"},
      {"entry names no page file", 1, 0, "a", kMonday, 1, 1, 0, "guide/a.txt", kMonday, 1,
       "fetch (moved)"},
  };
  for (const Case& c : cases) {
    for (bool full : {false, true}) {
      Lists lists;
      lists.add(10, c.book, c.chapter, c.slug, c.updated, c.revisions);
      Manifest base;
      if (c.oldBook != 0) {
        base.Entries.push_back(
            entry(10, c.oldBook, c.oldChapter, c.oldPath, c.oldUpdated, c.oldRevisions));
      }
      NightPlan planned = PlanNight(lists.Books, lists.Chapters, lists.Pages, base, full);
      const std::vector<PagePlan>& plans = planned.Pages;
      ASSERT_EQ(plans.size(), 1u) << c.label;
      EXPECT_EQ(plans[0].Id, 10) << c.label;
      std::string want = c.want;
      // A full night fetches everything, and still knows what it would have linked.
      if (full) {
        want = want.rfind("link", 0) == 0 ? "fetch (full night)" + want.substr(4)
                                          : "fetch (full night)";
      }
      EXPECT_EQ(dump(planned, plans[0]), want) << c.label << (full ? ", full night" : "");
    }
  }
}

TEST(BackupPlanTest, ManyPagesInOneWalk) {
  Lists lists;
  lists.add(3, 1, 0, "gone-before");  // listed, not in the manifest
  lists.add(5, 1, 7, "kept");
  lists.add(6, 2, 0, "pair");  // one folder and slug, two files: faq.md beside faq.html
  lists.add(8, 2, 0, "pair");
  lists.add(9, 2, 0, "last");
  lists.add(10, 1, 0, "twin");  // two pages that write one file
  lists.add(11, 1, 0, "twin");
  lists.add(13, 1, 0, "fresh", kTuesday, 2);  // edited: if its write lands on 14's file,
  lists.add(14, 1, 0, "fresh");               // the export settles it at 14's turn
  Manifest base;
  base.Entries = {entry(1, 1, 0, "guide/deleted.md"), entry(5, 1, 7, "guide/setup/kept.md"),
                  entry(6, 2, 0, "notes/pair.md"),    entry(8, 2, 0, "notes/pair.html"),
                  entry(9, 2, 0, "notes/last.html"),  entry(10, 1, 0, "guide/twin.html"),
                  entry(11, 1, 0, "guide/twin.html"), entry(12, 2, 0, "notes/deleted.md"),
                  entry(13, 1, 0, "guide/fresh.md"),  entry(14, 1, 0, "guide/fresh.html")};
  std::vector<std::string> got;
  const NightPlan planned = PlanNight(lists.Books, lists.Chapters, lists.Pages, base, false);
  for (const PagePlan& p : planned.Pages) {
    got.push_back(std::to_string(p.Id) + " " + dump(planned, p));
  }
  EXPECT_EQ(got, (std::vector<std::string>{
                     "3 fetch (new)",
                     "5 link guide/setup/kept.md as kept.md",
                     "6 link notes/pair.md as pair.md",
                     "8 link notes/pair.html as pair.html",
                     "9 link notes/last.html as last.html",
                     "10 fetch (shared path)",
                     "11 fetch (shared path)",
                     "13 fetch (edited)",
                     "14 link guide/fresh.html as fresh.html",
                 }));
  // Each linked page's place among the manifest's entries, those of pages no longer listed
  // (1 and 12) counted too: where the checks of files made before the plan are found.
  std::vector<std::pair<int64_t, uint32_t>> positions;
  for (const PagePlan& p : planned.Pages) {
    if (p.Link) positions.emplace_back(p.Id, p.BaseIndex);
  }
  EXPECT_EQ(positions,
            (std::vector<std::pair<int64_t, uint32_t>>{{5, 1}, {6, 2}, {8, 3}, {9, 4}, {14, 9}}));
  // Nothing to build on: every page is new.
  const NightPlan none = PlanNight(lists.Books, lists.Chapters, lists.Pages, Manifest{}, false);
  for (const PagePlan& p : none.Pages) {
    EXPECT_EQ(dump(none, p), "fetch (new)") << p.Id;
  }
}

TEST(BackupPlanTest, PagesOfANightCutShortAreCarriedBeforeTheBaseIsLookedAt) {
  Lists lists;
  lists.add(5, 1, 0, "fetched-then");            // carried, on a full night too
  lists.add(6, 1, 0, "edited-since", kTuesday);  // its carried entry is older: fetched
  lists.add(7, 1, 0, "moved-since");             // its carried entry is elsewhere: the base's
  lists.add(8, 1, 0, "not-reached");             // only in the base
  lists.add(9, 1, 0, "taken-since");             // carried, but page 10 would be linked there
  lists.add(10, 1, 0, "taken-since");
  Manifest base;
  base.Entries = {entry(5, 1, 0, "guide/fetched-then.md"), entry(7, 1, 0, "guide/moved-since.md"),
                  entry(8, 1, 0, "guide/not-reached.md"), entry(10, 1, 0, "guide/taken-since.md")};
  Manifest carried;
  carried.Entries = {
      entry(5, 1, 0, "guide/fetched-then.md"), entry(6, 1, 0, "guide/edited-since.md"),
      entry(7, 2, 0, "notes/moved-since.md"), entry(9, 1, 0, "guide/taken-since.md")};
  for (bool full : {false, true}) {
    std::vector<std::string> got;
    const NightPlan planned =
        PlanNight(lists.Books, lists.Chapters, lists.Pages, base, full, carried);
    for (const PagePlan& p : planned.Pages) {
      got.push_back(std::to_string(p.Id) + " " + dump(planned, p));
    }
    std::string unchanged = full ? "fetch (full night)" : "link";
    EXPECT_EQ(got, (std::vector<std::string>{
                       "5 carry guide/fetched-then.md as fetched-then.md",
                       full ? "6 fetch (full night)" : "6 fetch (new)",
                       "7 " + unchanged + " guide/moved-since.md as moved-since.md",
                       "8 " + unchanged + " guide/not-reached.md as not-reached.md",
                       full ? "9 fetch (full night)" : "9 fetch (shared path)",
                       full ? "10 fetch (full night)" : "10 fetch (shared path)",
                   }))
        << full;
  }
}

// The pages a night's plan fetches for the rolling refresh, by id.
std::vector<int64_t> refreshed(const Lists& lists, const Manifest& base, int every,
                               const Manifest& carried = {}, int64_t now = INT64_MAX) {
  std::vector<int64_t> ids;
  const NightPlan planned =
      PlanNight(lists.Books, lists.Chapters, lists.Pages, base, false, carried, every, now);
  for (const PagePlan& p : planned.Pages) {
    if (p.Why != PlanReason::Refresh) continue;
    EXPECT_FALSE(p.Link);
    EXPECT_FALSE(p.Carried);
    EXPECT_TRUE(p.HasBase);  // what the fetch finds is compared with the copy
    ids.push_back(p.Id);
  }
  return ids;
}

// The oldest copies by their fetch time, the lower id on a tie, one in N of
// the pages that would be linked, rounded up: an edited or new page is
// fetched anyway and is not among them; one carried from a night cut short
// is, with the time of its entry there.
TEST(BackupPlanTest, TheRefreshTakesTheOldestCopies) {
  Lists lists;
  Manifest base;
  Manifest carried;
  const int64_t fetched[] = {50, 10, 30, 10, 20, 60, 10, 40, 5, 1};  // ids 1..10
  for (int64_t id = 1; id <= 10; ++id) {
    std::string slug = "p" + std::to_string(id);
    lists.add(id, 1, 0, slug.c_str(), id == 9 ? kTuesday : kMonday);  // 9 edited
    base.Entries.push_back(entry(id, 1, 0, ("guide/" + slug + ".md").c_str()));
    base.Entries.back().FetchedNs = fetched[id - 1];
  }
  // The night cut short fetched 6 and linked 10.
  carried.Entries.push_back(base.Entries[5]);
  carried.Entries.back().FetchedNs = 100;
  carried.Entries.push_back(base.Entries[9]);
  lists.add(11, 1, 0, "new");
  // 9 unchanged: 10 (at 1), 2 and 4 and 7 (10), 5 (20), 3 (30), 8 (40), 1 (50), 6 (100).
  EXPECT_EQ(refreshed(lists, base, 3, carried), (std::vector<int64_t>{2, 4, 10}));
  EXPECT_EQ(refreshed(lists, base, 2, carried), (std::vector<int64_t>{2, 4, 5, 7, 10}));
  EXPECT_EQ(refreshed(lists, base, 1, carried), (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 10}));
  EXPECT_EQ(refreshed(lists, base, 100, carried), (std::vector<int64_t>{10}));
  // Fetch times after the night's own (a clock set ahead then) come first, in their order;
  // with every one after it (a clock set behind tonight), the order is as before.
  EXPECT_EQ(refreshed(lists, base, 3, carried, 45), (std::vector<int64_t>{1, 6, 10}));
  EXPECT_EQ(refreshed(lists, base, 3, carried, 0), (std::vector<int64_t>{2, 4, 10}));
  EXPECT_TRUE(refreshed(lists, base, 0, carried).empty());  // never
  EXPECT_TRUE(refreshed(lists, Manifest{}, 3).empty());
}

// Night after night, with each refreshed copy's time set to its night's:
// one in N a night, every page once in N nights; a night that fails leaves
// its share first in line for the next; a smaller N reaches every copy
// within its own N nights.
TEST(BackupPlanTest, TheRefreshReachesEveryPageWithinNNights) {
  Lists lists;
  Manifest base;
  for (int64_t id = 1; id <= 700; ++id) {
    std::string slug = "p" + std::to_string(id);
    lists.add(id, 1, 0, slug.c_str());
    base.Entries.push_back(entry(id, 1, 0, ("guide/" + slug + ".md").c_str()));
  }
  int64_t clock = 0;
  std::map<int64_t, int> times;
  auto night = [&](int every) {
    ++clock;
    std::vector<int64_t> ids = refreshed(lists, base, every);
    for (int64_t id : ids) {
      base.Entries[static_cast<size_t>(id - 1)].FetchedNs = clock;
      ++times[id];
    }
    return ids;
  };
  for (int n = 0; n < 7; ++n) EXPECT_EQ(night(7).size(), 100u) << n;
  EXPECT_EQ(times.size(), 700u);
  for (const auto& [id, n] : times) EXPECT_EQ(n, 1) << id;
  // Cut short after half its share: the next night links that half from it
  // and fetches the rest of that share first.
  std::vector<int64_t> due = refreshed(lists, base, 7);
  Manifest carried;
  for (size_t i = 0; i < due.size() / 2; ++i) {
    carried.Entries.push_back(base.Entries[static_cast<size_t>(due[i] - 1)]);
    carried.Entries.back().FetchedNs = clock + 1;
  }
  std::vector<int64_t> next = refreshed(lists, base, 7, carried);
  EXPECT_EQ(next.size(), 100u);
  for (size_t i = 0; i < due.size(); ++i) {
    EXPECT_EQ(std::count(next.begin(), next.end(), due[i]), i < due.size() / 2 ? 0 : 1) << due[i];
  }
  times.clear();
  for (int n = 0; n < 3; ++n) EXPECT_EQ(night(3).size(), 234u) << n;
  EXPECT_EQ(times.size(), 700u);
}

// Half a second before each list batch (200 a batch, one short batch at the
// end), a sixth of a second after each page of a full night.
TEST(BackupPlanTest, LeastPausesFromTheBase) {
  Manifest base;
  for (int64_t id = 1; id <= 400; ++id) {
    base.Entries.push_back(entry(id, 1 + id % 2, id % 3 == 0 ? 0 : 10 + id % 3, "b/p.md"));
  }
  PauseFloor full = LeastPauses(base, true);
  EXPECT_EQ(full.ListRequests, 1 + 1 + 3);
  EXPECT_EQ(full.Pages, 400);
  EXPECT_EQ(full.Total.count(), 2500 + 66666);
  PauseFloor incremental = LeastPauses(base, false);
  EXPECT_EQ(incremental.Pages, 0);
  EXPECT_EQ(incremental.Total.count(), 2500);
  EXPECT_EQ(LeastPauses(Manifest{}, true).Total.count(), 1500);
  // The rolling refresh's share is fetched for certain, of every page; on a
  // full night, what a night cut short fetched is not fetched again.
  EXPECT_EQ(LeastPauses(base, false, 7).Pages, 58);
  Manifest carried;
  for (int64_t id = 1; id <= 100; ++id) carried.Entries.push_back(entry(id, 1, 0, "b/q.md"));
  EXPECT_EQ(LeastPauses(base, true, 0, carried).Pages, 300);
  EXPECT_EQ(LeastPauses(base, false, 7, carried).Pages, 58);
}

}  // namespace
}  // namespace folvane::backup
