#include "backup/plan.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <tuple>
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
// one the entry of path `path` describes, or "" when that path cannot be
// that file.
std::string fileNameFor(const ListedPage& listed, std::string_view path) {
  for (std::string_view ext : {".md", ".html"}) {
    std::string name = std::string(listed.Slug()).append(ext);
    if (path == name || endsWith(path, "/" + name)) return name;
  }
  return "";
}

// The same, of the path `ref` (split before its last "/") in `paths`.
std::string fileNameFor(const ListedPage& listed, const PathTable& paths, PathTable::Ref ref) {
  // A slug with a "/" reaches into the path's folder.
  if (listed.Slug().find('/') != std::string_view::npos) {
    return fileNameFor(listed, paths.Path(ref));
  }
  for (std::string_view ext : {".md", ".html"}) {
    std::string name = std::string(listed.Slug()).append(ext);
    if (paths.Name(ref) == name) return name;
  }
  return "";
}

// The folder of `path` before `fileName`, which it ends in.
std::string_view folderBefore(std::string_view path, const std::string& fileName) {
  path.remove_suffix(std::min(path.size(), fileName.size() + 1));
  return path;
}

// The hash of a page file's path: hashes rather than the paths keep the
// shared-path test small for a large wiki, and two paths that merely share
// a hash only cost a fetch.
uint64_t pathHash(const std::string& folder, std::string_view fileName) {
  return std::hash<std::string>{}(JoinPath(folder, fileName));
}

// Whether the manifest's time and the record's are one instant, in whatever
// offset each was written: a server that moves its zone has edited nothing.
bool sameInstant(const RecordTime& recorded, const Timestamp& listed) {
  std::optional<Timestamp> t = recorded.Instant();
  return t && t->Seconds == listed.Seconds && t->Nanos == listed.Nanos;
}

// The plan of one page; `fileName` is left with the name its entry's path
// ends in (`nameOf()`, "" when none can be the page's) when the entry still
// matches the record, else "".
template <typename Entry, typename NameOf>
PagePlan planPage(const ListedPage& listed, const Entry* entry, bool full, const NameOf& nameOf,
                  std::string& fileName) {
  PagePlan plan;
  plan.Id = listed.Id;
  fileName.clear();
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
             (fileName = nameOf()).empty()) {
    plan.Why = PlanReason::Moved;
  } else {
    plan.HasBase = true;
    plan.Link = !full;
    plan.Why = full ? PlanReason::FullNight : PlanReason::Unchanged;
    return plan;
  }
  fileName.clear();
  if (full) plan.Why = PlanReason::FullNight;
  return plan;
}

// `entry` kept in `paths`, its path split before `fileName`, which it ends in.
EntryRecord recordOf(const ManifestEntry& entry, const std::string& fileName, PathTable& paths) {
  return EntryRecord::Of(entry, paths, folderBefore(entry.Path, fileName));
}

// The entry of page `id` in `entries`, moving `at` on: pages are asked for
// in ascending id order, as the entries are.
const ManifestEntry* entryOf(int64_t id, const std::vector<ManifestEntry>& entries,
                             std::vector<ManifestEntry>::const_iterator& at) {
  while (at != entries.end() && at->Id < id) ++at;
  return at != entries.end() && at->Id == id ? &*at : nullptr;
}

// Fetches each page whose plan keeps a file (Base) at the path another
// page's plan keeps one at too: its folder, slug and suffix. The later id's
// file is the one such a path is left with, so neither may be linked in
// place of a write (nor, on a full night, be judged by its bytes there). A
// page fetched for another reason needs no such care: the link of a later
// page onto its file gives way to a fetch, and its write replaces the link
// of an earlier one, as the export's writes would. A page carried from a
// night cut short that shares its path is fetched as well.
void fetchShared(const BookMap& books, const ChapterMap& chapters, const PageList& pages, bool full,
                 NightPlan& night) {
  std::vector<uint64_t> taken;
  taken.reserve(pages.size());
  size_t i = 0;
  for (const ListedPage& listed : pages) {
    const PagePlan& plan = night.Pages[i++];
    if (plan.HasBase) {
      taken.push_back(pathHash(folderPath(listed, books, chapters), night.FileName(plan)));
    }
  }
  std::sort(taken.begin(), taken.end());
  i = 0;
  for (const ListedPage& listed : pages) {
    PagePlan& plan = night.Pages[i++];
    if (!plan.HasBase) continue;
    auto same =
        std::equal_range(taken.begin(), taken.end(),
                         pathHash(folderPath(listed, books, chapters), night.FileName(plan)));
    if (same.second - same.first < 2) continue;
    plan.Link = false;
    plan.Carried = false;
    plan.HasBase = false;
    plan.Why = full ? PlanReason::FullNight : PlanReason::SharedPath;
  }
}

// Of the pages `plans` links, fetches again the RefreshCount oldest copies
// by their fetch time, the lower id first among copies of one time. Oldest
// first, a page fetched again goes to the back: N nights in a row reach
// every copy, and a night that did not run its share (it failed, or N was
// larger) leaves those copies first in line. A page carried from a night
// cut short is among them: that night fetched it (its copy is then among
// the newest), or linked it, and its copy is as old as that link's. A fetch
// time after `now` was recorded by a clock set ahead: such copies come
// before all others (in their own order), or they would wait until the
// clock caught up; a clock set behind tonight leaves every copy in order.
void refreshOldest(NightPlan& night, int refreshEvery, int64_t now) {
  std::vector<PagePlan>& plans = night.Pages;
  std::vector<PagePlan*> unchanged;
  for (PagePlan& p : plans) {
    if (p.Link) unchanged.push_back(&p);
  }
  const auto due = static_cast<std::ptrdiff_t>(
      RefreshCount(static_cast<int64_t>(unchanged.size()), refreshEvery));
  std::nth_element(unchanged.begin(), unchanged.begin() + due, unchanged.end(),
                   [&night, now](const PagePlan* a, const PagePlan* b) {
                     auto order = [&night, now](const PagePlan* p) {
                       const int64_t at = night.Base(*p).FetchedNs;
                       return std::tuple(at <= now, at, p->Id);
                     };
                     return order(a) < order(b);
                   });
  for (auto it = unchanged.begin(); it != unchanged.begin() + due; ++it) {
    (*it)->Link = false;
    (*it)->Carried = false;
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

bool HasTime(const ListedPage& listed) { return listed.UpdatedAt != Timestamp{}; }

void BaseEntries::Add(const ManifestEntry& entry) {
  const size_t slash = entry.Path.rfind('/');
  Records.push_back(EntryRecord::Of(
      entry, Paths,
      std::string_view(entry.Path).substr(0, slash == std::string::npos ? 0 : slash)));
}

NightPlan PlanNight(const BookMap& books, const ChapterMap& chapters, const PageList& pages,
                    EntrySource& base, bool full, const Manifest& carried, int refreshEvery,
                    int64_t now) {
  BaseEntries entries;
  for (ManifestEntry e; base.Next(e);) entries.Add(e);
  return PlanNight(books, chapters, pages, std::move(entries), full, carried, refreshEvery, now);
}

NightPlan PlanNight(const BookMap& books, const ChapterMap& chapters, const PageList& pages,
                    BaseEntries base, bool full, const Manifest& carried, int refreshEvery,
                    int64_t now) {
  NightPlan result;
  std::vector<PagePlan>& plans = result.Pages;
  plans.reserve(pages.size());
  result.Bases = std::move(base.Records);
  result.Paths = std::move(base.Paths);
  const size_t entries = result.Bases.size();  // the carried ones follow them
  // All ascending by id: one walk over each.
  size_t at = 0;  // in the entries
  auto kept = carried.Entries.begin();
  std::string fileName;
  for (const ListedPage& listed : pages) {
    const int64_t id = listed.Id;
    while (at < entries && result.Bases[at].Id < id) ++at;
    EntryRecord* match = at < entries && result.Bases[at].Id == id ? &result.Bases[at] : nullptr;
    if (const ManifestEntry* fetched = entryOf(id, carried.Entries, kept)) {
      PagePlan plan = planPage(
          listed, fetched, false, [&] { return fileNameFor(listed, fetched->Path); }, fileName);
      if (plan.Link) {
        plan.Carried = true;
        plan.Why = PlanReason::Carried;
        plan.CarriedIndex = static_cast<uint32_t>(fetched - carried.Entries.data());
        plan.BaseIndex = static_cast<uint32_t>(result.Bases.size());
        result.Bases.push_back(recordOf(*fetched, fileName, result.Paths));
        plans.push_back(plan);
        continue;
      }
    }
    PagePlan plan = planPage(
        listed, match, full, [&] { return fileNameFor(listed, result.Paths, match->Path); },
        fileName);
    if (plan.HasBase) {
      plan.BaseIndex = static_cast<uint32_t>(at);
      // A slug with a "/": its path split again, before the file's name.
      if (result.Paths.Name(match->Path) != fileName) {
        const std::string path = result.Paths.Path(match->Path);
        match->Path = result.Paths.Add(path, folderBefore(path, fileName));
      }
    }
    plans.push_back(plan);
  }
  fetchShared(books, chapters, pages, full, result);
  if (refreshEvery > 0) refreshOldest(result, refreshEvery, now);
  return result;
}

int64_t RefreshCount(int64_t unchanged, int refreshEvery) {
  return (unchanged + refreshEvery - 1) / refreshEvery;
}

PauseFloor LeastPauses(EntrySource& base, bool full, int refreshEvery, const Manifest& carried) {
  std::set<int64_t> books, chapters;
  PauseFloor floor;
  int64_t entries = 0;
  // Every page of the base would be linked if unchanged, from it or from a
  // night cut short: the refresh takes its share of them all. A full night
  // fetches those that no night cut short fetched.
  int64_t left = 0;
  auto kept = carried.Entries.begin();
  for (ManifestEntry e; base.Next(e);) {
    ++entries;
    books.insert(e.BookId);
    if (e.ChapterId != 0) chapters.insert(e.ChapterId);
    if (entryOf(e.Id, carried.Entries, kept) == nullptr) ++left;
  }
  floor.Pages = full ? left : refreshEvery > 0 ? RefreshCount(entries, refreshEvery) : 0;
  auto requests = [](size_t records) { return static_cast<int64_t>(records / 200 + 1); };
  floor.ListRequests =
      requests(books.size()) + requests(chapters.size()) + requests(static_cast<size_t>(entries));
  floor.Total = std::chrono::duration_cast<std::chrono::milliseconds>(
      floor.ListRequests * kListPause + floor.Pages * kPagePause);
  return floor;
}

}  // namespace folvane::backup
