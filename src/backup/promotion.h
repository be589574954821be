// Whether a complete export may become the current snapshot: a pure decision
// on counts, so that each rule is tested by itself. An export is refused
// when the server held records back (fewer collected than its lists'
// "total"); when a list gave no "total" that can be checked (absent, null or
// negative), unless that is accepted on purpose; when it is the first export
// and holds no pages, unless that is accepted on purpose; when it holds no
// pages while the current snapshot has some; and when it has fewer than a
// set share of the page files of the current snapshot or of the largest one
// kept. Accepting a shrink on purpose lifts the last two rules, never the
// first.
#pragma once

#include <cstdint>
#include <string>

namespace folvane::backup {

struct PromotionFacts {
  // What the export collected of each kind, and the "total" its lists gave
  // (negative: none that can be checked).
  int64_t Books = 0, BooksTotal = 0;
  int64_t Chapters = 0, ChaptersTotal = 0;
  int64_t Pages = 0, PagesTotal = 0;
  int64_t NewPageFiles = 0;      // page files in the new export
  bool FirstExport = false;      // the destination holds no snapshot yet
  int64_t CurrentPageFiles = 0;  // page files in the current snapshot (0: none)
  // The largest snapshot kept (LargestName "" for none), measured like current.
  int64_t LargestPageFiles = 0;
  std::string LargestName;
  int MinShare = 50;  // percent of CurrentPageFiles and of LargestPageFiles
  bool AcceptShrink = false;
  bool AcceptMissingTotal = false;
  bool AcceptEmpty = false;
};

struct PromotionDecision {
  bool Promote = false;
  std::string Reason;  // for a refusal: the rule and both counts
};

PromotionDecision DecidePromotion(const PromotionFacts& facts);

}  // namespace folvane::backup
