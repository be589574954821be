#include "backup/snapshot-export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "backup/page-journal.h"
#include "backup/plan.h"
#include "console.h"
#include "folders.h"
#include "panic.h"
#include "paths.h"
#include "quote.h"
#include "rfc3339.h"

namespace folvane::backup {
namespace {

int64_t mtimeNs(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// A page the plan keeps, whose file in the snapshot built on passed the
// check: linked at its turn.
struct ToLink {
  const Page* Listed = nullptr;
  const ManifestEntry* Base = nullptr;
  std::string FileName;
  struct stat Checked;               // the file as checked, so that only it is linked
  const std::string* Dir = nullptr;  // the folder it is linked from
  bool Carried = false;              // from a night cut short
};

// The night's state in the child: what the plan decided, and the manifest's
// entries as pages are linked (main thread) and written (on the writer
// threads, at the same time).
class SnapshotBuild {
 public:
  SnapshotBuild(const SnapshotJob& job, SnapshotFigures& figures) : job_(job), figures_(figures) {}

  // The export's PlanPages: keeps what may be linked, returns the rest.
  std::set<int64_t> plan(const BookMap& books, const ChapterMap& chapters, const PageMap& pages);
  // The export's LinkPage.
  bool linkAtTurn(const Page& listed);
  // The export's PageWritten.
  void written(const WrittenPage& page);
  // Writes the manifest of every page linked or written.
  void writeManifest();

 private:
  bool link(const ToLink& page);
  bool stillMatches(const std::string& file, const ManifestEntry& entry, struct stat& st) const;
  static bool hashMatches(const std::string& file, const struct stat& st,
                          const ManifestEntry& entry);
  bool keep(const PagePlan& p, const Page& listed);
  void keepWinners(std::vector<ManifestEntry>& entries) const;

  const SnapshotJob& job_;
  SnapshotFigures& figures_;
  // Set by plan, before the export walks the pages; read only after.
  const BookMap* books_ = nullptr;
  const ChapterMap* chapters_ = nullptr;
  std::vector<ToLink> toLink_;  // ascending by id, as the export reaches them
  size_t nextLink_ = 0;         // main thread only
  // Full night: for each page an incremental night would have linked, its
  // entry and the path that link would have had, to notice a page whose
  // file changed behind an unchanged list record.
  std::map<int64_t, std::pair<const ManifestEntry*, std::string>> wouldLink_;
  std::mutex lock_;
  std::vector<ManifestEntry> entries_;  // guarded by lock_
  JournalWriter journal_;               // guarded by lock_
};

std::set<int64_t> SnapshotBuild::plan(const BookMap& books, const ChapterMap& chapters,
                                      const PageMap& pages) {
  books_ = &books;
  chapters_ = &chapters;
  std::set<int64_t> fetch;
  entries_.reserve(pages.size());
  int64_t carried = 0;
  for (const PagePlan& p : PlanNight(books, chapters, pages, job_.Base, job_.Full, job_.Carried,
                                     job_.Full ? 0 : job_.RefreshEvery, job_.NightsSinceFull)) {
    // A path that climbs out under tonight's lists is fetched, not linked:
    // the page's own answer may place it elsewhere, as the export would (a
    // manifest of an earlier version recorded the list's book).
    bool placeable = p.Link && PagePathIsValid(pages.at(p.Id), books, chapters, p.FileName,
                                               job_.Settings.ExportDir);
    if (placeable && keep(p, pages.at(p.Id))) {
      carried += p.Carried ? 1 : 0;
      continue;
    }
    if (placeable && !p.Carried) ++figures_.Damaged;
    if (p.Why == PlanReason::Refresh) ++figures_.Refreshed;
    // What the page's fetch finds is compared with the copy it would have
    // linked: a change behind an unchanged list record shows.
    if ((job_.Full || p.Why == PlanReason::Refresh) && p.Base != nullptr) {
      wouldLink_[p.Id] = {p.Base,
                          JoinPath(folderPath(pages.at(p.Id), books, chapters), p.FileName)};
    }
    fetch.insert(p.Id);
  }
  // Before the first page is linked or fetched: from here on a night cut
  // short leaves a journal of what its folder holds.
  if (std::string err = journal_.Start(job_.JournalPath); !err.empty()) Panic(err);
  if (!job_.Partials.empty()) {
    std::string names;
    for (const std::string& dir : job_.Partials) {
      names += (names.empty() ? "" : ", ") + dir.substr(dir.rfind('/') + 1);
    }
    PrintLine("Carrying over " + std::to_string(carried) + " pages from the nights cut short (" +
              names + ")");
  }
  if (!job_.Full) {
    std::string line = "Linked " + std::to_string(toLink_.size() - static_cast<size_t>(carried)) +
                       " unchanged pages from snapshot " + job_.BaseName + ", fetching " +
                       std::to_string(fetch.size());
    if (figures_.Refreshed != 0) {
      line += ", " + std::to_string(figures_.Refreshed) + " of them to refresh their copies";
    }
    // A file changed on disk since its night is worth a look (a disk going bad?).
    if (figures_.Damaged != 0) {
      line += " (" + std::to_string(figures_.Damaged) +
              " whose file there no longer matches its manifest)";
    }
    PrintLine(line);
  }
  return fetch;
}

// Whether `file` is still what `entry` says, by the quick checks (its size
// and modification time; the full hash is --verify's), and has the mode and
// owner the export would give a new page file: a link shares them.
bool SnapshotBuild::stillMatches(const std::string& file, const ManifestEntry& entry,
                                 struct stat& st) const {
  return ::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == entry.Size &&
         mtimeNs(st) == entry.MtimeNs && (st.st_mode & 07777) == job_.FileMode &&
         IsTrustedOwner(st.st_uid);
}

// Whether the file `file`, found as `st`, holds the bytes `entry` hashed.
bool SnapshotBuild::hashMatches(const std::string& file, const struct stat& st,
                                const ManifestEntry& entry) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat opened;
  int64_t size = 0;
  std::string sha256;
  bool same = ::fstat(fd, &opened) == 0 && opened.st_dev == st.st_dev &&
              opened.st_ino == st.st_ino && HashFile(fd, size, sha256) == 0 && size == entry.Size &&
              sha256 == entry.Sha256;
  ::close(fd);
  return same;
}

// Keeps a page the plan links for its turn, once its file passed the checks.
bool SnapshotBuild::keep(const PagePlan& p, const Page& listed) {
  ToLink page{&listed, p.Base, p.FileName, {}, &job_.BaseDir, p.Carried};
  if (p.Carried) page.Dir = &job_.Partials[job_.CarriedFrom[p.Base - job_.Carried.Entries.data()]];
  const std::string file = *page.Dir + "/" + p.Base->Path;
  if (!stillMatches(file, *p.Base, page.Checked)) return false;
  // A night cut short may have been cut by the machine stopping before its
  // files reached the disk: each is read back whole before it is trusted.
  if (p.Carried && !hashMatches(file, page.Checked, *p.Base)) return false;
  toLink_.push_back(std::move(page));
  return true;
}

bool SnapshotBuild::linkAtTurn(const Page& listed) {
  // The export asks in ascending id order, for exactly the pages plan kept.
  if (nextLink_ == toLink_.size() || toLink_[nextLink_].Listed->Id != listed.Id) return false;
  return link(toLink_[nextLink_++]);
}

bool SnapshotBuild::link(const ToLink& page) {
  const std::string from = *page.Dir + "/" + page.Base->Path;
  const struct stat& st = page.Checked;
  // Placed where the export would write it, with the same checks, at the
  // page's turn: the folders it finds or makes are the export's.
  PagePlace place = OpenPagePlace(*page.Listed, *page.Listed, *books_, *chapters_, page.FileName,
                                  job_.Settings.ExportDir);
  bool linked = ::linkat(AT_FDCWD, from.c_str(), place.DirFd, place.Name.c_str(), 0) == 0;
  if (linked) {
    // The very file checked, not one put in its place meanwhile.
    struct stat now;
    if (::fstatat(place.DirFd, place.Name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
        now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
      ::unlinkat(place.DirFd, place.Name.c_str(), 0);
      linked = false;
    }
  }
  ::close(place.DirFd);
  if (!linked) return false;  // EXDEV, EMLINK, EEXIST, ...: fetched instead
  ManifestEntry entry = *page.Base;
  entry.Path = std::move(place.Relative);
  entry.BookId = page.Listed->BookId;
  entry.ChapterId = page.Listed->ChapterId;
  std::lock_guard guard(lock_);  // the writes of earlier pages may be running
  if (std::string err = journal_.Add(entry, false); !err.empty()) Panic(err);
  entries_.push_back(std::move(entry));
  ++figures_.Linked;
  if (page.Carried) ++figures_.Carried;
  return true;
}

void SnapshotBuild::written(const WrittenPage& page) {
  ManifestEntry entry;
  entry.Id = page.Listed.Id;
  // The page as its own answer gave the file: where it put it, and the
  // version written. A list record that says otherwise does not match, and
  // the page is fetched again next night.
  entry.BookId = page.Fetched.BookId;
  entry.ChapterId = page.Fetched.ChapterId;
  entry.Path = std::string(page.Path);
  entry.UpdatedAt = FormatRfc3339(page.Fetched.UpdatedAt);
  entry.RevisionCount = page.Fetched.RevisionCount;
  entry.Size = static_cast<int64_t>(page.Content.size());
  entry.MtimeNs = page.MtimeNs;
  entry.Sha256 =
      Sha256Hex(page.Content);  // here, on the writer thread, while the bytes are in memory
  std::lock_guard guard(lock_);
  // A silent change: the file an incremental night would have linked is not
  // the one the page gives now, in its bytes or in its name (Markdown
  // emptied leaves the same bytes in an ".html" file).
  if (auto base = wouldLink_.find(entry.Id);
      base != wouldLink_.end() &&
      (base->second.first->Sha256 != entry.Sha256 || base->second.second != entry.Path)) {
    ++figures_.SilentChanges;
  }
  if (std::string err = journal_.Add(entry, true); !err.empty()) Panic(err);
  entries_.push_back(std::move(entry));
}

// Of the pages whose files share a path (slugs that collide), keeps the entry
// of the one whose file the export left there, found by the file's bytes
// and modification time: the later write replaced the earlier.
void SnapshotBuild::keepWinners(std::vector<ManifestEntry>& entries) const {
  std::vector<size_t> byPath(entries.size());
  for (size_t i = 0; i < byPath.size(); ++i) byPath[i] = i;
  std::stable_sort(byPath.begin(), byPath.end(),
                   [&](size_t a, size_t b) { return entries[a].Path < entries[b].Path; });
  std::vector<bool> drop(entries.size());
  for (size_t start = 0, end = 0; start < byPath.size(); start = end) {
    end = start + 1;
    while (end < byPath.size() && entries[byPath[end]].Path == entries[byPath[start]].Path) ++end;
    if (end - start == 1) continue;
    const std::string file = job_.Settings.ExportDir + "/" + entries[byPath[start]].Path;
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
    struct stat st;
    int64_t size = 0;
    std::string sha;
    int err = fd < 0 ? errno : ::fstat(fd, &st) != 0 ? errno : HashFile(fd, size, sha);
    if (fd >= 0) ::close(fd);
    if (err != 0) Panic(FailureText("read", file, err));
    // Ascending by id within the path: the last that matches is the later
    // write, and one whose time matches too is the file itself.
    size_t winner = entries.size();
    for (size_t k = start; k < end; ++k) {
      const ManifestEntry& e = entries[byPath[k]];
      if (e.Size != size || e.Sha256 != sha) continue;
      if (winner == entries.size() || e.MtimeNs == mtimeNs(st) ||
          entries[winner].MtimeNs != mtimeNs(st)) {
        winner = byPath[k];
      }
    }
    if (winner == entries.size()) {
      Panic("read " + Quote(file) + ": it holds none of the pages written there");
    }
    for (size_t k = start; k < end; ++k) drop[byPath[k]] = byPath[k] != winner;
  }
  size_t kept = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (drop[i]) continue;
    if (kept != i) entries[kept] = std::move(entries[i]);
    ++kept;
  }
  entries.resize(kept);
}

void SnapshotBuild::writeManifest() {
  std::lock_guard guard(lock_);
  std::sort(entries_.begin(), entries_.end(),
            [](const ManifestEntry& a, const ManifestEntry& b) { return a.Id < b.Id; });
  keepWinners(entries_);
  Manifest manifest;
  manifest.Kind = job_.Full ? "full" : "incremental";
  manifest.NightsSinceFull = job_.NightsSinceFull;
  manifest.Entries = std::move(entries_);
  if (std::string err = WriteManifest(job_.ManifestPath, manifest); !err.empty()) Panic(err);
}

}  // namespace

ExportSummary ExportSnapshot(const SnapshotJob& job, SnapshotFigures& figures) {
  SnapshotBuild build(job, figures);
  ExportSettings settings = job.Settings;
  settings.PlanPages = [&build](const BookMap& books, const ChapterMap& chapters,
                                const PageMap& pages) {
    return build.plan(books, chapters, pages);
  };
  settings.LinkPage = [&build](const Page& listed) { return build.linkAtTurn(listed); };
  settings.PageWritten = [&build](const WrittenPage& page) { build.written(page); };
  ExportSummary summary = RunExport(settings);
  build.writeManifest();
  return summary;
}

std::string RestatManifest(const std::string& manifestPath, const std::string& tree) {
  Manifest manifest;
  bool found = false;
  if (std::string err = ReadManifest(manifestPath, manifest, found); !err.empty() || !found) {
    return err;
  }
  bool changed = false;
  for (ManifestEntry& e : manifest.Entries) {
    struct stat st;
    if (::lstat((tree + "/" + e.Path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (mtimeNs(st) != e.MtimeNs) {
      e.MtimeNs = mtimeNs(st);
      changed = true;
    }
  }
  return changed ? WriteManifest(manifestPath, manifest) : "";
}

}  // namespace folvane::backup
