#include "backup/promotion.h"

namespace folvane::backup {
namespace {

std::string n(int64_t v) { return std::to_string(v); }

}  // namespace

PromotionDecision DecidePromotion(const PromotionFacts& f) {
  struct Kind {
    const char* Name;
    int64_t Got, Total;
  } kinds[] = {{"books", f.Books, f.BooksTotal},
               {"chapters", f.Chapters, f.ChaptersTotal},
               {"pages", f.Pages, f.PagesTotal}};
  // Missing records are a server that caps its batches below the size asked
  // for, never a wiki that shrank: no option accepts them.
  for (const Kind& k : kinds) {
    if (k.Got < k.Total) {
      return {false, "the wiki reported " + n(k.Total) + " " + k.Name + " but only " + n(k.Got) +
                         " arrived (does the server cap its lists below 200 records?)"};
    }
  }
  if (f.AcceptShrink) return {true, ""};
  if (f.NewPageFiles == 0 && f.CurrentPageFiles > 0) {
    return {false, "the export holds no pages while current holds " + n(f.CurrentPageFiles) +
                       " (--accept-shrink promotes it)"};
  }
  // In integers: 100 × new < share × current, so that 49.9% never rounds up.
  if (f.NewPageFiles * 100 < static_cast<int64_t>(f.MinShare) * f.CurrentPageFiles) {
    return {false, "the export holds " + n(f.NewPageFiles) + " pages, fewer than " +
                       std::to_string(f.MinShare) + "% of the " + n(f.CurrentPageFiles) +
                       " in current (--accept-shrink promotes it)"};
  }
  return {true, ""};
}

}  // namespace folvane::backup
