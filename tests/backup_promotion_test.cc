#include <gtest/gtest.h>

#include "backup/promotion.h"

namespace folvane::backup {
namespace {

TEST(BackupPromotionTest, Decisions) {
  struct {
    const char* label;
    int64_t pages, pagesTotal, newFiles, currentFiles;
    int minShare;
    bool accept;
    const char* reason;  // "" to promote
  } cases[] = {
      // Promoted
      {"first night", 3, 3, 3, 0, 50, false, ""},
      {"empty wiki, empty current", 0, 0, 0, 0, 50, false, ""},
      {"same size", 10, 10, 10, 10, 50, false, ""},
      {"exactly the share", 5, 5, 5, 10, 50, false, ""},
      {"grown", 20, 20, 20, 10, 50, false, ""},
      {"share 0 takes anything", 1, 1, 1, 1000, 0, false, ""},
      {"shrink accepted", 1, 1, 1, 10, 50, true, ""},
      {"empty accepted", 0, 0, 0, 10, 50, true, ""},
      {"more than the total", 12, 10, 12, 10, 50, false, ""},
      // Refused
      {"empty while current has pages", 0, 0, 0, 7, 50, false,
       "the export holds no pages while current holds 7 (--accept-shrink promotes it)"},
      {"just below the share", 499, 499, 499, 1000, 50, false,
       "the export holds 499 pages, fewer than 50% of the 1000 in current (--accept-shrink "
       "promotes it)"},
      {"share 100", 9, 9, 9, 10, 100, false,
       "the export holds 9 pages, fewer than 100% of the 10 in current (--accept-shrink "
       "promotes it)"},
      {"capped list", 100, 250, 100, 0, 50, false,
       "the wiki reported 250 pages but only 100 arrived (does the server cap its lists below "
       "200 records?)"},
      {"capped list is never accepted", 100, 250, 100, 250, 50, true,
       "the wiki reported 250 pages but only 100 arrived (does the server cap its lists below "
       "200 records?)"},
  };
  for (const auto& c : cases) {
    PromotionFacts f;
    f.Pages = c.pages;
    f.PagesTotal = c.pagesTotal;
    f.NewPageFiles = c.newFiles;
    f.CurrentPageFiles = c.currentFiles;
    f.MinShare = c.minShare;
    f.AcceptShrink = c.accept;
    PromotionDecision d = DecidePromotion(f);
    EXPECT_EQ(d.Promote, c.reason[0] == '\0') << c.label;
    EXPECT_EQ(d.Reason, c.reason) << c.label;
  }
}

TEST(BackupPromotionTest, CappedBooksAndChaptersAreRefusedToo) {
  PromotionFacts f;
  f.Books = 100;
  f.BooksTotal = 300;
  EXPECT_EQ(DecidePromotion(f).Reason,
            "the wiki reported 300 books but only 100 arrived (does the server cap its lists "
            "below 200 records?)");
  f = PromotionFacts();
  f.Chapters = 1;
  f.ChaptersTotal = 2;
  EXPECT_FALSE(DecidePromotion(f).Promote);
}

}  // namespace
}  // namespace folvane::backup
