// Whether a complete export may become the current snapshot: a pure decision
// on counts, so that each rule is tested by itself. An export is refused when
// the server held records back (fewer collected than its lists' "total"),
// when it holds no pages while the current snapshot has some, or when it has
// fewer than a set share of the current snapshot's pages; accepting a shrink
// on purpose lifts the last two rules, never the first.
#pragma once

#include <cstdint>
#include <string>

namespace folvane::backup {

struct PromotionFacts {
  // What the export collected of each kind, and the "total" its lists gave.
  int64_t Books = 0, BooksTotal = 0;
  int64_t Chapters = 0, ChaptersTotal = 0;
  int64_t Pages = 0, PagesTotal = 0;
  int64_t NewPageFiles = 0;      // page files in the new export
  int64_t CurrentPageFiles = 0;  // page files in the current snapshot (0: none)
  int MinShare = 50;             // percent of CurrentPageFiles
  bool AcceptShrink = false;
};

struct PromotionDecision {
  bool Promote = false;
  std::string Reason;  // for a refusal: the rule and both counts
};

PromotionDecision DecidePromotion(const PromotionFacts& facts);

}  // namespace folvane::backup
