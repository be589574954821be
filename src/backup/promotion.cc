#include "backup/promotion.h"

namespace folvane::backup {
namespace {

std::string n(int64_t v) { return std::to_string(v); }

// In integers: 100 × new < share × old, so that 49.9% never rounds up.
bool belowShare(int64_t fresh, int64_t old, int share) {
  return fresh * 100 < static_cast<int64_t>(share) * old;
}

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
    if (k.Total >= 0 && k.Got < k.Total) {
      return {false, "the wiki reported " + n(k.Total) + " " + k.Name + " but only " + n(k.Got) +
                         " arrived (does the server cap its lists below 200 records?)"};
    }
  }
  // Without a total, a capped list looks like a wiki that shrank a little:
  // nothing shows that every record arrived.
  for (const Kind& k : kinds) {
    if (k.Total < 0 && !f.AcceptMissingTotal) {
      return {false, std::string("the wiki's list of ") + k.Name +
                         " gave no usable \"total\" (absent, null or negative), so nothing "
                         "shows that all " +
                         n(k.Got) + " arrived (--accept-missing-total promotes it)"};
    }
  }
  if (f.FirstExport && f.NewPageFiles == 0 && !f.AcceptEmpty) {
    return {false, "the first export holds no pages (--accept-empty promotes it)"};
  }
  if (f.AcceptShrink) return {true, ""};
  if (f.NewPageFiles == 0 && f.CurrentPageFiles > 0) {
    return {false, "the export holds no pages while current holds " + n(f.CurrentPageFiles) +
                       " (--accept-shrink promotes it)"};
  }
  if (belowShare(f.NewPageFiles, f.CurrentPageFiles, f.MinShare)) {
    return {false, "the export holds " + n(f.NewPageFiles) + " pages, fewer than " +
                       std::to_string(f.MinShare) + "% of the " + n(f.CurrentPageFiles) +
                       " in current (--accept-shrink promotes it)"};
  }
  // A wiki that shrinks a little every night passes the check against the
  // night before each time; the largest snapshot kept still shows the slide.
  if (!f.LargestName.empty() && belowShare(f.NewPageFiles, f.LargestPageFiles, f.MinShare)) {
    return {false, "the export holds " + n(f.NewPageFiles) + " pages, fewer than " +
                       std::to_string(f.MinShare) + "% of the " + n(f.LargestPageFiles) +
                       " in snapshot " + f.LargestName +
                       ", the largest kept (--accept-shrink promotes it)"};
  }
  return {true, ""};
}

}  // namespace folvane::backup
