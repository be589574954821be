// The plan of a night: for every listed page, whether its file may be linked
// from the snapshot the night builds on or must be fetched, and why. A pure
// function of the three lists and that snapshot's manifest; it touches no
// file, so whether a file on disk still matches its entry is checked when it
// is linked (a mismatch makes it a fetch, for the reason Damaged).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "api.h"
#include "backup/manifest.h"

namespace folvane::backup {

enum class PlanReason : uint8_t {
  Unchanged,   // linked: the list record and the folder are as the manifest says
  New,         // not in the manifest
  Edited,      // its "updated_at" or "revision_count" differs
  NoTime,      // its list record carries no "updated_at": it cannot say it is unchanged
  Moved,       // its book, chapter or slug differs, or its entry names no page file
  SharedPath,  // another page to link has the same folder, slug and suffix
  FullNight,   // every page is fetched tonight
  Damaged,     // its file in the snapshot built on no longer matches its entry
  Carried,     // linked from the unfinished folder of a night cut short, which fetched it
  Refresh,     // unchanged, but its copy is due to be fetched again (the rolling refresh)
};

// "unchanged", "new", "edited", "no time", "moved", "shared path", "full
// night", "damaged", "carried over", "refresh".
std::string_view ReasonName(PlanReason reason);

struct PagePlan {
  int64_t Id = 0;
  uint32_t CarriedIndex = 0;  // with Carried: the entry's index in the journals' entries
  // With HasBase: the page's manifest entry, NightPlan::Bases[BaseIndex],
  // when its list record still matches it: set for every page to link, and
  // on a full night for each page it would have linked (so that a change of
  // its content can be noticed). Its path is kept split before the file's
  // name as the export gives it, the page's slug with the ".md" or ".html"
  // of its entry (the list does not say which; an unchanged record means
  // unchanged content, and so the same kind of file).
  // Not Carried, its entry's place in the manifest built on (the entries of
  // pages no longer listed counted too), where a check of its file made
  // before the plan is found.
  uint32_t BaseIndex = 0;
  PlanReason Why = PlanReason::New;
  bool Link = false;
  bool Carried = false;  // linked from the night cut short (its base is its journal's entry)
  bool HasBase = false;
};

// The entries of the manifest built on, held compactly in its order, each
// path split before its last "/": what a plan is made from.
struct BaseEntries {
  std::deque<EntryRecord> Records;  // grown without copies as it is read
  PathTable Paths;

  void Add(const ManifestEntry& entry);
};

// The plan of every listed page, the entries of the manifest built on (in
// its order) and of the pages carried over (after them), and their paths.
struct NightPlan {
  std::vector<PagePlan> Pages;  // ascending by id
  std::deque<EntryRecord> Bases;
  PathTable Paths;

  const EntryRecord& Base(const PagePlan& p) const { return Bases[p.BaseIndex]; }
  // The file's name as the export gives it.
  std::string_view FileName(const PagePlan& p) const { return Paths.Name(Base(p).Path); }
};

// Whether the list record `listed` says when the page last changed: an
// "updated_at" that was absent or null leaves the zero value.
bool HasTime(const ListedPage& listed);

// One plan per page of `pages`, in ascending id order. A page is linked when
// its list record has an "updated_at" and its id, that "updated_at" (in
// FormatRfc3339's text), "revision_count", book,
// chapter and slug match its entry in `base`, its entry's path ends in that
// slug with ".md" or ".html", and no other listed page that would be linked
// so has the same folder, slug and suffix (a page fetched that writes onto
// a linked page's file replaces it, or makes it a fetch, at its turn); the
// folder itself comes from the books' and chapters' slugs of
// tonight's lists, so a renamed book or chapter keeps its pages linked.
// `carried` lists what a night cut short fetched: a page whose entry there
// matches its record by the same rules is linked from it, even on a full
// night (it was fetched by the night this one takes up), before `base` is
// looked at.
// With `refreshEvery` N (0: never), of the U pages it would link (from
// `base` or `carried`), the RefreshCount(U, N) whose entries say their copies were
// fetched longest ago (FetchedNs; the lower id first on a tie) are fetched
// instead, for the reason Refresh and with Base set. N nights in a row so
// fetch every unchanged page again. The copies fetched after `now` (ns
// since the epoch: by a clock that was set ahead) come first.
NightPlan PlanNight(const BookMap& books, const ChapterMap& chapters, const PageList& pages,
                    BaseEntries base, bool full, const Manifest& carried = {}, int refreshEvery = 0,
                    int64_t now = INT64_MAX);
// The same of the entries of `base`, taken to its end.
NightPlan PlanNight(const BookMap& books, const ChapterMap& chapters, const PageList& pages,
                    EntrySource& base, bool full, const Manifest& carried = {},
                    int refreshEvery = 0, int64_t now = INT64_MAX);
inline NightPlan PlanNight(const BookMap& books, const ChapterMap& chapters, const PageList& pages,
                           const Manifest& base, bool full, const Manifest& carried = {},
                           int refreshEvery = 0, int64_t now = INT64_MAX) {
  ManifestEntries entries(base);
  return PlanNight(books, chapters, pages, entries, full, carried, refreshEvery, now);
}

// How many of `unchanged` pages the rolling refresh fetches again in a night:
// one in `refreshEvery`, rounded up. REQUIRES: refreshEvery >= 1.
int64_t RefreshCount(int64_t unchanged, int refreshEvery);

// The least time a night spends in its pauses alone, from what the snapshot
// it builds on holds: half a second before each list request (200 records a
// batch, until one comes back short; its books and chapters counted from
// the pages' entries, so that those without pages are missed) and a sixth
// of a second after each page it fetches for certain: on a full night every
// one that `carried` does not list (a night cut short fetched those), on
// another the rolling refresh's RefreshCount of them all (with PlanNight's
// `refreshEvery`), as if none had changed. Pure.
struct PauseFloor {
  int64_t ListRequests = 0;
  int64_t Pages = 0;
  std::chrono::milliseconds Total{0};
};
// Takes the entries of `base` to its end.
PauseFloor LeastPauses(EntrySource& base, bool full, int refreshEvery = 0,
                       const Manifest& carried = {});
inline PauseFloor LeastPauses(const Manifest& base, bool full, int refreshEvery = 0,
                              const Manifest& carried = {}) {
  ManifestEntries entries(base);
  return LeastPauses(entries, full, refreshEvery, carried);
}

}  // namespace folvane::backup
