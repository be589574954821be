/*
 * Feeds hand-filled PromotionFacts to DecidePromotion and checks both the verdict and the exact
 * wording of a refusal. The main test turns each table row into a fresh set of facts about pages,
 * with three switches that can each lift one kind of refusal. The second test puts books and
 * chapters through the same count checks. Nothing but the facts goes in, so neither test needs a
 * server or a disk.
 */
#include <gtest/gtest.h>

#include <string_view>

#include "backup/promotion.h"

namespace folvane::backup {
namespace {

TEST(BackupPromotionTest, Decisions) {
  // A list that falls short of the server's own total, here 100 of 250, is refused whatever is
  // accepted.
  const char* kCapped =
      "the wiki reported 250 pages but only 100 arrived (does the server cap its lists below "
      "200 records?)";
  // The text names all three causes because they arrive alike, as a number below zero. It also
  // quotes the page count, so each row that uses it needs 125 pages.
  const char* kNoTotal =
      "the wiki's list of pages gave no usable \"total\" (absent, null or negative), so nothing "
      "shows that all 125 arrived (--accept-missing-total promotes it)";
  struct {
    const char* label;
    // The first two are compared with each other, and only falling short refuses: 12 pages against
    // a total of 10 pass. The file counts feed the shrink check.
    int64_t pages, pagesTotal, newFiles, currentFiles;
    // Catches a slide too slow for the check against current. With a share of 50, 9 files pass
    // against 16 (8 are enough) but not against 30 (15 are needed).
    int64_t largestFiles;  // of snapshot "L"; 0 for no snapshot kept
    bool first;            // the destination holds no snapshot yet
    // A percentage whose boundary passes: at 50, 5 of 10 is promoted and 499 of 1000 is not.
    int minShare;
    // "shrink" also covers an empty export over a filled current, while "empty" counts for a first
    // export alone.
    const char* accepted;  // which of "shrink", "total", "empty" are accepted
    const char* reason;    // "" to promote
  } cases[] = {
      // Promoted
      {"first night", 3, 3, 3, 0, 0, true, 50, "", ""},
      {"empty wiki, empty current", 0, 0, 0, 0, 0, false, 50, "", ""},
      {"same size", 10, 10, 10, 10, 10, false, 50, "", ""},
      {"exactly the share", 5, 5, 5, 10, 10, false, 50, "", ""},
      {"grown", 20, 20, 20, 10, 10, false, 50, "", ""},
      {"share 0 takes anything", 1, 1, 1, 1000, 1000, false, 0, "", ""},
      {"shrink accepted", 1, 1, 1, 10, 10, false, 50, "shrink", ""},
      {"empty accepted", 0, 0, 0, 10, 10, false, 50, "shrink", ""},
      {"more than the total", 12, 10, 12, 10, 10, false, 50, "", ""},
      {"exactly the share of the largest", 15, 15, 15, 16, 30, false, 50, "", ""},
      {"slide accepted", 9, 9, 9, 16, 30, false, 50, "shrink", ""},
      {"missing total accepted", 125, -1, 125, 0, 0, true, 50, "total", ""},
      {"first export empty, accepted", 0, 0, 0, 0, 0, true, 50, "empty", ""},
      // Refused: records held back, never accepted
      {"capped list", 100, 250, 100, 0, 0, true, 50, "", kCapped},
      {"capped list is never accepted", 100, 250, 100, 250, 250, false, 50, "shrink total empty",
       kCapped},
      // Refused: no "total" to check against (-1 is how an absent or null one arrives)
      {"no total", 125, -1, 125, 250, 250, false, 50, "", kNoTotal},
      {"negative total", 125, -7, 125, 0, 0, true, 50, "", kNoTotal},
      {"no total, shrink accepted", 125, -1, 125, 250, 250, false, 50, "shrink", kNoTotal},
      // Refused: an empty first export
      {"first export empty", 0, 0, 0, 0, 0, true, 50, "",
       "the first export holds no pages (--accept-empty promotes it)"},
      {"first export empty, shrink accepted", 0, 0, 0, 0, 0, true, 50, "shrink",
       "the first export holds no pages (--accept-empty promotes it)"},
      // Refused: a shrink
      {"empty while current has pages", 0, 0, 0, 7, 7, false, 50, "",
       "the export holds no pages while current holds 7 (--accept-shrink promotes it)"},
      {"just below the share", 499, 499, 499, 1000, 1000, false, 50, "",
       "the export holds 499 pages, fewer than 50% of the 1000 in current (--accept-shrink "
       "promotes it)"},
      {"share 100", 9, 9, 9, 10, 10, false, 100, "",
       "the export holds 9 pages, fewer than 100% of the 10 in current (--accept-shrink "
       "promotes it)"},
      {"a slow slide, past the share of the largest kept", 9, 9, 9, 16, 30, false, 50, "",
       "the export holds 9 pages, fewer than 50% of the 30 in snapshot L, the largest kept "
       "(--accept-shrink promotes it)"},
      {"empty, accepted as empty only", 0, 0, 0, 7, 7, false, 50, "empty",
       "the export holds no pages while current holds 7 (--accept-shrink promotes it)"},
  };
  for (const auto& c : cases) {
    // Books and chapters keep their defaults, which must pass their own checks or no row could be
    // promoted.
    PromotionFacts f;
    f.Pages = c.pages;
    f.PagesTotal = c.pagesTotal;
    f.NewPageFiles = c.newFiles;
    f.CurrentPageFiles = c.currentFiles;
    f.LargestPageFiles = c.largestFiles;
    f.LargestName = c.largestFiles > 0 ? "L" : "";
    f.FirstExport = c.first;
    f.MinShare = c.minShare;
    std::string_view accepted = c.accepted;
    // Substring searches, so one string can set several flags, as "shrink total empty" does.
    f.AcceptShrink = accepted.find("shrink") != std::string_view::npos;
    f.AcceptMissingTotal = accepted.find("total") != std::string_view::npos;
    f.AcceptEmpty = accepted.find("empty") != std::string_view::npos;
    PromotionDecision d = DecidePromotion(f);
    // The empty reason doubles as the expected verdict: a promotion must come without a reason and
    // a refusal with one.
    EXPECT_EQ(d.Promote, c.reason[0] == '\0') << c.label;
    EXPECT_EQ(d.Reason, c.reason) << c.label;
  }
}

TEST(BackupPromotionTest, BooksAndChaptersAreCheckedToo) {
  PromotionFacts f;
  f.Books = 100;
  f.BooksTotal = 300;
  EXPECT_EQ(DecidePromotion(f).Reason,
            "the wiki reported 300 books but only 100 arrived (does the server cap its lists "
            "below 200 records?)");
  // Starts over, since the shortfall in books would refuse again and hide what the chapters do.
  f = PromotionFacts();
  f.Chapters = 1;
  f.ChaptersTotal = 2;
  EXPECT_FALSE(DecidePromotion(f).Promote);
  f = PromotionFacts();
  f.Chapters = 4;
  f.ChaptersTotal = -1;
  EXPECT_EQ(DecidePromotion(f).Reason,
            "the wiki's list of chapters gave no usable \"total\" (absent, null or negative), so "
            "nothing shows that all 4 arrived (--accept-missing-total promotes it)");
}

}  // namespace
}  // namespace folvane::backup
