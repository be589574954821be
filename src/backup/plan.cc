#include "backup/plan.h"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <utility>

#include "content-map-funcs.h"
#include "export.h"
#include "paths.h"
#include "rfc3339.h"

namespace folvane::backup {
namespace {

bool endsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// The name the export would give the page's file when its content is the
// one `entry` describes, or "" when the entry's path cannot be that file.
std::string fileNameFor(const Page& listed, const ManifestEntry& entry) {
  for (std::string_view ext : {".md", ".html"}) {
    std::string name = listed.Slug + std::string(ext);
    if (entry.Path == name || endsWith(entry.Path, "/" + name)) return name;
  }
  return "";
}

// The hash of each listed page's folder and slug, in the order of `pages`.
// Two listed pages with the same folder and slug would write one file, the
// later id's, so neither may be linked in place of a write; hashes rather
// than the paths keep this small for a large wiki, and two paths that merely
// share a hash only cost a fetch.
std::vector<uint64_t> pathHashes(const BookMap& books, const ChapterMap& chapters,
                                 const PageMap& pages) {
  std::vector<uint64_t> hashes;
  hashes.reserve(pages.size());
  for (const auto& [id, listed] : pages) {
    hashes.push_back(
        std::hash<std::string>{}(JoinPath(folderPath(listed, books, chapters), listed.Slug)));
  }
  return hashes;
}

// Whether the manifest's time and the record's are one instant, in whatever
// offset each was written: a server that moves its zone has edited nothing.
bool sameInstant(const RecordTime& recorded, const Timestamp& listed) {
  std::optional<Timestamp> t = recorded.Instant();
  return t && t->Seconds == listed.Seconds && t->Nanos == listed.Nanos;
}

PagePlan planPage(const Page& listed, const ManifestEntry* entry, bool shared, bool full) {
  PagePlan plan;
  plan.Id = listed.Id;
  if (entry == nullptr) {
    plan.Why = PlanReason::New;
  } else if (!HasTime(listed)) {
    // Absent or null, the record's time is the zero value, which every edit
    // would leave the same.
    plan.Why = PlanReason::NoTime;
  } else if (!sameInstant(entry->UpdatedAt, listed.UpdatedAt) ||
             entry->RevisionCount != listed.RevisionCount) {
    plan.Why = PlanReason::Edited;
  } else if (entry->BookId != listed.BookId || entry->ChapterId != listed.ChapterId ||
             (plan.FileName = fileNameFor(listed, *entry)).empty()) {
    plan.Why = PlanReason::Moved;
  } else if (shared) {
    plan.Why = PlanReason::SharedPath;
  } else {
    plan.Base = entry;
    plan.Link = !full;
    plan.Why = full ? PlanReason::FullNight : PlanReason::Unchanged;
    return plan;
  }
  plan.FileName.clear();
  if (full) plan.Why = PlanReason::FullNight;
  return plan;
}

// The entry of page `id` in `entries`, moving `at` on: pages are asked for
// in ascending id order, as the entries are.
const ManifestEntry* entryOf(int64_t id, const std::vector<ManifestEntry>& entries,
                             std::vector<ManifestEntry>::const_iterator& at) {
  while (at != entries.end() && at->Id < id) ++at;
  return at != entries.end() && at->Id == id ? &*at : nullptr;
}

// Of the pages `plans` links from the snapshot built on, fetches again the
// RefreshCount oldest copies by their fetch time, the lower id first among
// copies of one time. Oldest first, a page fetched again goes to the back:
// N nights in a row reach every copy, and a night that did not run its
// share (it failed, or N was larger) leaves those copies first in line.
void refreshOldest(std::vector<PagePlan>& plans, int refreshEvery) {
  std::vector<PagePlan*> unchanged;
  for (PagePlan& p : plans) {
    if (p.Link && !p.Carried) unchanged.push_back(&p);
  }
  const auto due = static_cast<std::ptrdiff_t>(
      RefreshCount(static_cast<int64_t>(unchanged.size()), refreshEvery));
  std::nth_element(unchanged.begin(), unchanged.begin() + due, unchanged.end(),
                   [](const PagePlan* a, const PagePlan* b) {
                     return std::pair(a->Base->FetchedNs, a->Id) <
                            std::pair(b->Base->FetchedNs, b->Id);
                   });
  for (auto it = unchanged.begin(); it != unchanged.begin() + due; ++it) {
    (*it)->Link = false;
    (*it)->Why = PlanReason::Refresh;
  }
}

}  // namespace

std::string_view ReasonName(PlanReason reason) {
  switch (reason) {
    case PlanReason::Unchanged:
      return "unchanged";
    case PlanReason::New:
      return "new";
    case PlanReason::Edited:
      return "edited";
    case PlanReason::NoTime:
      return "no time";
    case PlanReason::Moved:
      return "moved";
    case PlanReason::SharedPath:
      return "shared path";
    case PlanReason::FullNight:
      return "full night";
    case PlanReason::Damaged:
      return "damaged";
    case PlanReason::Carried:
      return "carried over";
    case PlanReason::Refresh:
      return "refresh";
  }
  return "";
}

bool HasTime(const Page& listed) { return listed.UpdatedAt != Timestamp{}; }

std::vector<PagePlan> PlanNight(const BookMap& books, const ChapterMap& chapters,
                                const PageMap& pages, const Manifest& base, bool full,
                                const Manifest& carried, int refreshEvery) {
  std::vector<uint64_t> hashes = pathHashes(books, chapters, pages);
  std::vector<uint64_t> sorted = hashes;
  std::sort(sorted.begin(), sorted.end());
  std::vector<PagePlan> plans;
  plans.reserve(pages.size());
  // All ascending by id: one walk over each.
  auto entry = base.Entries.begin();
  auto kept = carried.Entries.begin();
  size_t i = 0;
  for (const auto& [id, listed] : pages) {
    auto same = std::equal_range(sorted.begin(), sorted.end(), hashes[i++]);
    bool shared = same.second - same.first > 1;
    const ManifestEntry* match = entryOf(id, base.Entries, entry);
    if (const ManifestEntry* fetched = entryOf(id, carried.Entries, kept)) {
      PagePlan plan = planPage(listed, fetched, shared, false);
      if (plan.Link) {
        plan.Carried = true;
        plan.Why = PlanReason::Carried;
        plans.push_back(std::move(plan));
        continue;
      }
    }
    plans.push_back(planPage(listed, match, shared, full));
  }
  if (refreshEvery > 0) refreshOldest(plans, refreshEvery);
  return plans;
}

int64_t RefreshCount(int64_t unchanged, int refreshEvery) {
  return (unchanged + refreshEvery - 1) / refreshEvery;
}

PauseFloor LeastPauses(const Manifest& base, bool full, int refreshEvery, const Manifest& carried) {
  std::set<int64_t> books, chapters;
  for (const ManifestEntry& e : base.Entries) {
    books.insert(e.BookId);
    if (e.ChapterId != 0) chapters.insert(e.ChapterId);
  }
  auto requests = [](size_t records) { return static_cast<int64_t>(records / 200 + 1); };
  PauseFloor floor;
  floor.ListRequests =
      requests(books.size()) + requests(chapters.size()) + requests(base.Entries.size());
  // Every page of the base that no night cut short fetched would be linked
  // if unchanged: the refresh takes its share of those.
  auto kept = carried.Entries.begin();
  int64_t left = 0;
  for (const ManifestEntry& e : base.Entries) {
    if (entryOf(e.Id, carried.Entries, kept) == nullptr) ++left;
  }
  floor.Pages = full ? left : refreshEvery > 0 ? RefreshCount(left, refreshEvery) : 0;
  floor.Total = std::chrono::duration_cast<std::chrono::milliseconds>(
      floor.ListRequests * kListPause + floor.Pages * kPagePause);
  return floor;
}

}  // namespace folvane::backup
