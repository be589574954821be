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

#include "backup/plan.h"
#include "backup/titles.h"
#include "console.h"
#include "folders.h"
#include "panic.h"
#include "rfc3339.h"

namespace folvane::backup {
namespace {

int64_t mtimeNs(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// The night's state in the child: what the plan decided, and the manifest's
// entries as pages are linked (main thread, before any write) and written
// (on the writer threads).
class SnapshotBuild {
 public:
  SnapshotBuild(const SnapshotJob& job, SnapshotFigures& figures) : job_(job), figures_(figures) {}

  // The export's PlanPages: links what the plan keeps, returns the rest.
  std::set<int64_t> plan(const BookMap& books, const ChapterMap& chapters, const PageMap& pages);
  // The export's PageWritten.
  void written(const WrittenPage& page);
  // Writes the manifest of every page linked or written.
  void writeManifest();

 private:
  bool link(const Page& listed, const PagePlan& plan, const BookMap& books,
            const ChapterMap& chapters);
  bool stillMatches(const std::string& file, const ManifestEntry& entry, struct stat& st) const;

  const SnapshotJob& job_;
  SnapshotFigures& figures_;
  // Full night: the entry each page would have been linked from, to notice
  // content that changed behind an unchanged list record. Filled before the
  // first write and only read after.
  std::map<int64_t, const ManifestEntry*> wouldLink_;
  Titles titles_;  // of every record listed, taken before the first write
  std::mutex lock_;
  std::vector<ManifestEntry> entries_;  // guarded by lock_
};

std::set<int64_t> SnapshotBuild::plan(const BookMap& books, const ChapterMap& chapters,
                                      const PageMap& pages) {
  std::set<int64_t> fetch;
  titles_ = TitlesOf(books, chapters, pages);
  entries_.reserve(pages.size());
  for (const PagePlan& p : PlanNight(books, chapters, pages, job_.Base, job_.Full)) {
    if (p.Link && link(pages.at(p.Id), p, books, chapters)) continue;
    if (p.Link) ++figures_.Damaged;
    if (job_.Full && p.Base != nullptr) wouldLink_[p.Id] = p.Base;
    fetch.insert(p.Id);
  }
  if (!job_.Full) {
    std::string line = "Linked " + std::to_string(figures_.Linked) +
                       " unchanged pages from snapshot " + job_.BaseName + ", fetching " +
                       std::to_string(fetch.size());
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

bool SnapshotBuild::link(const Page& listed, const PagePlan& plan, const BookMap& books,
                         const ChapterMap& chapters) {
  const std::string from = job_.BaseDir + "/" + plan.Base->Path;
  struct stat st;
  if (!stillMatches(from, *plan.Base, st)) return false;
  PagePlace place =
      OpenPagePlace(listed, listed, books, chapters, plan.FileName, job_.Settings.ExportDir);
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
  if (!linked) return false;  // EXDEV, EMLINK, ...: fetched instead
  ManifestEntry entry = *plan.Base;
  entry.Path = std::move(place.Relative);
  entry.BookId = listed.BookId;
  entry.ChapterId = listed.ChapterId;
  entries_.push_back(std::move(entry));  // no writer thread runs yet
  ++figures_.Linked;
  return true;
}

void SnapshotBuild::written(const WrittenPage& page) {
  ManifestEntry entry;
  entry.Id = page.Listed.Id;
  entry.BookId = page.Listed.BookId;
  entry.ChapterId = page.Listed.ChapterId;
  entry.Path = std::string(page.Path);
  entry.UpdatedAt = FormatRfc3339(page.Listed.UpdatedAt);
  entry.RevisionCount = page.Listed.RevisionCount;
  entry.Size = static_cast<int64_t>(page.Content.size());
  entry.MtimeNs = page.MtimeNs;
  entry.Sha256 =
      Sha256Hex(page.Content);  // here, on the writer thread, while the bytes are in memory
  std::lock_guard guard(lock_);
  if (auto base = wouldLink_.find(entry.Id);
      base != wouldLink_.end() && base->second->Sha256 != entry.Sha256) {
    ++figures_.SilentChanges;
  }
  entries_.push_back(std::move(entry));
}

void SnapshotBuild::writeManifest() {
  std::lock_guard guard(lock_);
  std::sort(entries_.begin(), entries_.end(),
            [](const ManifestEntry& a, const ManifestEntry& b) { return a.Id < b.Id; });
  // A file that two pages wrote holds one of them, and which is not known:
  // neither is recorded, so the next night fetches both.
  std::vector<const ManifestEntry*> byPath;
  byPath.reserve(entries_.size());
  for (const ManifestEntry& e : entries_) byPath.push_back(&e);
  std::sort(byPath.begin(), byPath.end(),
            [](const ManifestEntry* a, const ManifestEntry* b) { return a->Path < b->Path; });
  std::vector<bool> twice(entries_.size());
  for (size_t i = 1; i < byPath.size(); ++i) {
    if (byPath[i]->Path == byPath[i - 1]->Path) {
      twice[static_cast<size_t>(byPath[i] - entries_.data())] = true;
      twice[static_cast<size_t>(byPath[i - 1] - entries_.data())] = true;
    }
  }
  std::vector<const ManifestEntry*>().swap(byPath);
  Manifest manifest;
  manifest.Kind = job_.Full ? "full" : "incremental";
  manifest.NightsSinceFull = job_.NightsSinceFull;
  size_t kept = 0;
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (twice[i]) continue;
    if (kept != i) entries_[kept] = std::move(entries_[i]);
    ++kept;
  }
  entries_.resize(kept);
  manifest.Entries = std::move(entries_);
  if (std::string err = WriteManifest(job_.ManifestPath, manifest); !err.empty()) Panic(err);
  // Beside the manifest, under the same name with its own suffix.
  std::string titles =
      job_.ManifestPath.substr(0, job_.ManifestPath.size() - kManifestSuffix.size());
  if (std::string err = WriteTitles(titles + std::string(kTitlesSuffix), titles_); !err.empty()) {
    Panic(err);
  }
}

}  // namespace

ExportSummary ExportSnapshot(const SnapshotJob& job, SnapshotFigures& figures) {
  SnapshotBuild build(job, figures);
  ExportSettings settings = job.Settings;
  settings.PlanPages = [&build](const BookMap& books, const ChapterMap& chapters,
                                const PageMap& pages) {
    return build.plan(books, chapters, pages);
  };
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
