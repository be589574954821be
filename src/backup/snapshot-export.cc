#include "backup/snapshot-export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "backup/page-journal.h"
#include "backup/plan.h"
#include "backup/snapshots.h"
#include "backup/titles.h"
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

// At most this many folders of one tree are kept open at once: a wiki of
// more folders opens some again, and the descriptors stay well within the
// usual limit of 1024 beside the writes'.
constexpr size_t kMaxOpenFolders = 256;

// The folders of one tree, entered a part at a time from its top without
// following a link anywhere, and kept open across the pages in them.
class TreeFolders {
 public:
  explicit TreeFolders(size_t most = kMaxOpenFolders) : most_(most) {}
  TreeFolders(const TreeFolders&) = delete;
  TreeFolders& operator=(const TreeFolders&) = delete;
  ~TreeFolders() { reset(-1); }

  // Starts over at the folder `top` (an O_PATH descriptor this takes over,
  // or -1 for none).
  void reset(int top) {
    for (auto& [dir, fd] : open_) {
      if (fd >= 0) ::close(fd);
    }
    open_.clear();
    if (top_ >= 0) ::close(top_);
    top_ = top;
  }

  // The folder `dir` ("" for the top, "/"-separated parts below it), or -1
  // when a part is missing, a link, not a folder, or "." or "..".
  int folder(std::string_view dir) {
    if (dir.empty() || top_ < 0) return top_;
    if (auto it = open_.find(dir); it != open_.end()) return it->second;
    if (open_.size() >= most_) reset(std::exchange(top_, -1));
    size_t slash = dir.rfind('/');
    std::string_view name = slash == std::string_view::npos ? dir : dir.substr(slash + 1);
    int parent = folder(slash == std::string_view::npos ? "" : dir.substr(0, slash));
    int fd = -1;
    if (parent >= 0 && !name.empty() && name != "." && name != "..") {
      fd = ::openat(parent, std::string(name).c_str(),
                    O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    open_.emplace(std::string(dir), fd);
    return fd;
  }

 private:
  size_t most_;
  int top_ = -1;
  std::map<std::string, int, std::less<>> open_;  // -1: cannot be entered
};

// A file of the snapshot built on, open for reading, and where it lies.
struct BaseFile {
  int DirFd = -1;  // its folder, which the TreeFolders holds
  std::string Name;
  int Fd = -1;
  struct stat St {};

  BaseFile() = default;
  BaseFile(const BaseFile&) = delete;
  BaseFile& operator=(const BaseFile&) = delete;
  ~BaseFile() {
    if (Fd >= 0) ::close(Fd);
  }
};

// The folder part ("" for none) and the name of a "/"-separated path.
std::pair<std::string_view, std::string_view> splitPath(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {"", path};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

// A file as it was checked, so that only it is linked.
struct CheckedFile {
  dev_t Dev = 0;
  ino_t Ino = 0;
  off_t Size = 0;
  int64_t MtimeNs = 0;

  static CheckedFile Of(const struct stat& st) {
    return {st.st_dev, st.st_ino, st.st_size, mtimeNs(st)};
  }
  bool operator==(const CheckedFile&) const = default;
};

// A page the plan keeps, whose file in the snapshot built on passed the
// check: linked at its turn.
struct ToLink {
  const Page* Listed = nullptr;
  const ManifestEntry* Base = nullptr;
  std::string FileName;
  CheckedFile Checked;
  // The folder it is linked from: 0 the snapshot built on, k job.Partials[k - 1].
  size_t Tree = 0;
  bool Carried = false;  // from a night cut short
};

// The checks of the files to link run on this many threads at most, each
// taking this many pages at a time, and on one thread for fewer: opening
// and hashing the files of a large wiki is most of what a night does
// between its lists and its first fetch.
constexpr size_t kCheckThreads = 4;
constexpr size_t kChecksAtATime = 32;
// The folders each of those threads keeps open.
constexpr size_t kCheckThreadFolders = 64;

// The night's state in the child: what the plan decided, and the manifest's
// entries as pages are linked (main thread) and written (on the writer
// threads, at the same time).
class SnapshotBuild {
 public:
  SnapshotBuild(const SnapshotJob& job, const Manifest& base, SnapshotFigures& figures);
  SnapshotBuild(const SnapshotBuild&) = delete;
  SnapshotBuild& operator=(const SnapshotBuild&) = delete;
  ~SnapshotBuild();

  // The export's PlanPages: keeps what may be linked, returns the rest.
  std::set<int64_t> plan(const BookMap& books, const ChapterMap& chapters, const PageMap& pages);
  // The export's LinkPage.
  bool linkAtTurn(const Page& listed);
  // The export's PageWritten.
  void written(const WrittenPage& page);
  // Once every write has ended: each file written that is the same, bytes
  // and mode, as the file at its path in the snapshot built on becomes a
  // link to that file (a full night's unchanged pages, a page edited back).
  void relinkWritten();
  // Writes the manifest of every page linked or written.
  void writeManifest();

 private:
  bool link(const ToLink& page);
  bool stillMatches(TreeFolders& tree, const ManifestEntry& entry, CheckedFile& checked) const;
  bool isPageFile(const struct stat& st) const;
  int placeFolder(const PagePlace& place);
  std::vector<char> checkAll(std::vector<ToLink>& pages) const;
  TreeFolders& tree(size_t index) { return index == 0 ? base_ : *partials_[index - 1]; }
  void keepWinners(std::vector<ManifestEntry>& entries) const;

  const SnapshotJob& job_;
  const Manifest& baseManifest_;  // of the snapshot built on
  SnapshotFigures& figures_;
  TreeFolders base_;                                    // the snapshot built on
  std::vector<std::unique_ptr<TreeFolders>> partials_;  // the nights cut short, as job_.Partials
  // The new tree's folders that links went into, by absolute path, made and
  // opened as the page export makes and opens them. Main thread only.
  std::map<std::string, int, std::less<>> placed_;
  // Set by plan, before the export walks the pages; read only after.
  const BookMap* books_ = nullptr;
  const ChapterMap* chapters_ = nullptr;
  std::vector<ToLink> toLink_;  // ascending by id, as the export reaches them
  size_t nextLink_ = 0;         // main thread only
  // Full night: for each page an incremental night would have linked, its
  // entry and the path that link would have had, to notice a page whose
  // file changed behind an unchanged list record.
  std::map<int64_t, std::pair<const ManifestEntry*, std::string>> wouldLink_;
  Titles titles_;  // of every record listed, taken before the first write
  std::mutex lock_;
  std::vector<ManifestEntry> entries_;  // linked; guarded by lock_
  std::vector<ManifestEntry> written_;  // guarded by lock_
  JournalWriter journal_;               // guarded by lock_
};

// Opens the folder `dir` for a TreeFolders, never following a link at it:
// a link put in a snapshot's place leads nowhere the night would link from.
int openTop(const std::string& dir) {
  return ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

SnapshotBuild::SnapshotBuild(const SnapshotJob& job, const Manifest& base, SnapshotFigures& figures)
    : job_(job), baseManifest_(base), figures_(figures) {
  if (!job.BaseDir.empty()) base_.reset(openTop(job.BaseDir));
  for (const std::string& dir : job.Partials) {
    partials_.push_back(std::make_unique<TreeFolders>());
    partials_.back()->reset(openTop(dir));
  }
}

SnapshotBuild::~SnapshotBuild() {
  for (auto& [dir, fd] : placed_) ::close(fd);
}

std::set<int64_t> SnapshotBuild::plan(const BookMap& books, const ChapterMap& chapters,
                                      const PageMap& pages) {
  books_ = &books;
  chapters_ = &chapters;
  std::set<int64_t> fetch;
  titles_ = TitlesOf(books, chapters, pages);
  entries_.reserve(pages.size());
  int64_t carried = 0;
  const std::vector<PagePlan> plans =
      PlanNight(books, chapters, pages, baseManifest_, job_.Full, job_.Carried,
                job_.Full ? 0 : job_.RefreshEvery, job_.NightsSinceFull);
  // A path that climbs out under tonight's lists is fetched, not linked:
  // the page's own answer may place it elsewhere, as the export would (a
  // manifest of an earlier version recorded the list's book).
  std::vector<ToLink> candidates;
  for (const PagePlan& p : plans) {
    if (!p.Link ||
        !PagePathIsValid(pages.at(p.Id), books, chapters, p.FileName, job_.Settings.ExportDir)) {
      continue;
    }
    ToLink page{&pages.at(p.Id), p.Base, p.FileName, {}, 0, p.Carried};
    if (p.Carried) page.Tree = 1 + job_.CarriedFrom[p.Base - job_.Carried.Entries.data()];
    candidates.push_back(std::move(page));
  }
  const std::vector<char> passed = checkAll(candidates);
  toLink_.reserve(candidates.size());
  size_t next = 0;  // in candidates, which follow the plans' order
  for (const PagePlan& p : plans) {
    if (!HasTime(pages.at(p.Id))) ++figures_.WithoutTime;
    const bool placeable = next < candidates.size() && candidates[next].Listed->Id == p.Id;
    if (placeable && passed[next]) {
      toLink_.push_back(std::move(candidates[next++]));
      carried += p.Carried ? 1 : 0;
      continue;
    }
    next += placeable ? 1 : 0;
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

// Opens the file at `path` below `tree`, reached without following a link;
// false when that fails.
bool openIn(TreeFolders& tree, std::string_view path, BaseFile& file) {
  auto [dir, name] = splitPath(path);
  file.DirFd = tree.folder(dir);
  if (file.DirFd < 0) return false;
  file.Name = std::string(name);
  file.Fd = ::openat(file.DirFd, file.Name.c_str(),
                     O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  return file.Fd >= 0 && ::fstat(file.Fd, &file.St) == 0;
}

// Whether `st` may stand for a page file of the new tree: a link shares its
// mode and owner, which must be those the export gives a new page file.
bool SnapshotBuild::isPageFile(const struct stat& st) const {
  return S_ISREG(st.st_mode) && (st.st_mode & 07777) == job_.FileMode && IsTrustedOwner(st.st_uid);
}

// Whether the file of `entry` below `tree` is still what the entry says:
// its size and modification time first, then its hash, so that a manifest
// line damaged or forged (two entries' paths swapped, a hash written by
// hand) never puts another file in the snapshot, and a file damaged since
// its night (or never whole on the disk, for a night cut short by the
// machine stopping) is found here. `st` is the file as checked.
bool SnapshotBuild::stillMatches(TreeFolders& tree, const ManifestEntry& entry,
                                 CheckedFile& checked) const {
  BaseFile file;
  int64_t size = 0;
  Sha256Digest sha;
  if (!openIn(tree, entry.Path, file) || !isPageFile(file.St) || file.St.st_size != entry.Size ||
      mtimeNs(file.St) != entry.MtimeNs || HashFile(file.Fd, size, sha) != 0 ||
      size != entry.Size || sha != entry.Sha256) {
    return false;
  }
  checked = CheckedFile::Of(file.St);
  return true;
}

// Checks the file of each of `pages` (stillMatches), on a few threads when
// they are many. Each thread opens the folders it needs itself, so that no
// cache is shared; a thread that cannot be started leaves its share to the
// others. Returns whether each passed.
std::vector<char> SnapshotBuild::checkAll(std::vector<ToLink>& pages) const {
  std::vector<char> passed(pages.size());
  std::atomic<size_t> taken{0};
  auto check = [&]() {
    std::vector<std::unique_ptr<TreeFolders>> trees;
    trees.push_back(std::make_unique<TreeFolders>(kCheckThreadFolders));
    if (!job_.BaseDir.empty()) trees.back()->reset(openTop(job_.BaseDir));
    for (const std::string& dir : job_.Partials) {
      trees.push_back(std::make_unique<TreeFolders>(kCheckThreadFolders));
      trees.back()->reset(openTop(dir));
    }
    for (size_t first; (first = taken.fetch_add(kChecksAtATime)) < pages.size();) {
      for (size_t i = first; i < std::min(first + kChecksAtATime, pages.size()); ++i) {
        passed[i] = stillMatches(*trees[pages[i].Tree], *pages[i].Base, pages[i].Checked);
      }
    }
  };
  std::vector<std::thread> helpers;
  for (size_t n = 1; n < std::min(kCheckThreads, pages.size() / kChecksAtATime); ++n) {
    try {
      helpers.emplace_back(check);
    } catch (const std::system_error&) {
      break;
    }
  }
  check();
  for (std::thread& t : helpers) t.join();
  return passed;
}

// The folder of the new tree that `place` names, opened (and made) as
// OpenPagePlace would, or kept from an earlier page.
int SnapshotBuild::placeFolder(const PagePlace& place) {
  if (placed_.size() >= kMaxOpenFolders) {
    for (auto& [dir, fd] : placed_) ::close(fd);
    placed_.clear();
  }
  // The page's own folder is made even when its slug puts the file elsewhere.
  auto folder = placed_.find(place.Folder);
  if (folder == placed_.end()) {
    folder = placed_.emplace(place.Folder, OpenPageFolder(place.Root, place.Folder)).first;
  }
  std::string_view fileFolder = splitPath(place.Path).first;
  if (fileFolder == place.Folder) return folder->second;
  auto file = placed_.find(fileFolder);
  if (file == placed_.end()) {
    file = placed_.emplace(std::string(fileFolder), OpenFileFolder(place.Root, place.Path)).first;
  }
  return file->second;
}

// Links `fromName` in `fromDir` as `name` in `dirFd`, and keeps the link
// only when it is the very file `checked` describes (the same inode, size
// and modification time), not one put at its name or changed meanwhile.
bool linkChecked(int fromDir, const std::string& fromName, const CheckedFile& checked, int dirFd,
                 const std::string& name) {
  if (::linkat(fromDir, fromName.c_str(), dirFd, name.c_str(), 0) != 0) return false;
  struct stat now;
  if (::fstatat(dirFd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
      CheckedFile::Of(now) == checked) {
    return true;
  }
  ::unlinkat(dirFd, name.c_str(), 0);
  return false;
}

bool SnapshotBuild::linkAtTurn(const Page& listed) {
  // The export asks in ascending id order, for exactly the pages plan kept.
  if (nextLink_ == toLink_.size() || toLink_[nextLink_].Listed->Id != listed.Id) return false;
  return link(toLink_[nextLink_++]);
}

bool SnapshotBuild::link(const ToLink& page) {
  auto [dir, name] = splitPath(page.Base->Path);
  const int fromDir = tree(page.Tree).folder(dir);
  // Placed where the export would write it, with the same checks, at the
  // page's turn: the folders it finds or makes are the export's.
  PagePlace place = PagePlacePaths(*page.Listed, *page.Listed, *books_, *chapters_, page.FileName,
                                   job_.Settings.ExportDir);
  const int dirFd = placeFolder(place);
  // EXDEV, EMLINK, EEXIST, ...: fetched instead
  if (fromDir < 0 || !linkChecked(fromDir, std::string(name), page.Checked, dirFd, place.Name)) {
    return false;
  }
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
  entry.FetchedNs = page.MtimeNs;  // written as soon as fetched; kept if the file is relinked
  entry.Sha256 =
      Sha256Of(page.Content);  // here, on the writer thread, while the bytes are in memory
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
  written_.push_back(std::move(entry));
}

void SnapshotBuild::relinkWritten() {
  std::lock_guard guard(lock_);
  // A path that two pages wrote holds the later write, which the entry of
  // either may not describe: such files stay as they are.
  std::map<std::string_view, int> writers;
  for (const auto* list : {&entries_, &written_}) {
    for (const ManifestEntry& e : *list) ++writers[e.Path];
  }
  TreeFolders fresh;
  fresh.reset(openTop(job_.Settings.ExportDir));
  const std::string tmp = ".link." + std::to_string(::getpid()) + ".tmp";
  for (ManifestEntry& e : written_) {
    BaseFile from;
    int64_t size = 0;
    Sha256Digest sha;
    if (writers[e.Path] != 1 || !openIn(base_, e.Path, from) || !isPageFile(from.St) ||
        from.St.st_size != e.Size) {
      continue;
    }
    const std::string name(splitPath(e.Path).second);
    const int dirFd = fresh.folder(splitPath(e.Path).first);
    struct stat copy;
    if (dirFd < 0 || ::fstatat(dirFd, name.c_str(), &copy, AT_SYMLINK_NOFOLLOW) != 0 ||
        (copy.st_mode & 07777) != (from.St.st_mode & 07777) ||
        (copy.st_dev == from.St.st_dev && copy.st_ino == from.St.st_ino) ||
        HashFile(from.Fd, size, sha) != 0 || size != e.Size || sha != e.Sha256) {
      continue;
    }
    // Linked under a name of its own first, then renamed over the copy: the
    // page's name never goes missing, even for a moment.
    if (!linkChecked(from.DirFd, from.Name, CheckedFile::Of(from.St), dirFd, tmp))
      continue;  // EXDEV, EMLINK
    if (::renameat(dirFd, tmp.c_str(), dirFd, name.c_str()) != 0) {
      int err = errno;
      ::unlinkat(dirFd, tmp.c_str(), 0);
      Panic(FailureText("replace", job_.Settings.ExportDir + "/" + e.Path, err));
    }
    e.MtimeNs = mtimeNs(from.St);
    ++figures_.Relinked;
  }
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
    Sha256Digest sha;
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
  std::move(written_.begin(), written_.end(), std::back_inserter(entries_));
  std::vector<ManifestEntry>().swap(written_);
  std::sort(entries_.begin(), entries_.end(),
            [](const ManifestEntry& a, const ManifestEntry& b) { return a.Id < b.Id; });
  keepWinners(entries_);
  figures_.Files = static_cast<int64_t>(entries_.size());  // one a path, as on disk
  for (const ManifestEntry& e : entries_) figures_.FileBytes += static_cast<uint64_t>(e.Size);
  Manifest manifest;
  manifest.Kind = job_.Full ? "full" : "incremental";
  manifest.NightsSinceFull = job_.NightsSinceFull;
  manifest.Entries = std::move(entries_);
  // Built on the manifest of the snapshot built on: most entries are its own.
  std::string base = job_.BaseDir.empty() ? "" : job_.BaseDir + std::string(kManifestSuffix);
  if (std::string err = WriteManifest(job_.ManifestPath, manifest, base); !err.empty()) {
    Panic(err);
  }
  // Beside the manifest, under the same name with its own suffix.
  std::string titles =
      job_.ManifestPath.substr(0, job_.ManifestPath.size() - kManifestSuffix.size());
  std::string same = job_.BaseDir.empty() ? "" : job_.BaseDir + std::string(kTitlesSuffix);
  if (std::string err = WriteTitles(titles + std::string(kTitlesSuffix), titles_, same);
      !err.empty()) {
    Panic(err);
  }
}

}  // namespace

ExportSummary ExportSnapshot(const SnapshotJob& job, SnapshotFigures& figures) {
  Manifest base;
  bool found = false;
  if (!job.BaseManifest.empty()) {
    // The supervisor read it whole: only a change made meanwhile fails here.
    if (std::string err = ReadManifest(job.BaseManifest, base, found); !err.empty() || !found) {
      Panic(err.empty() ? "manifest " + Quote(job.BaseManifest) + " is gone" : err);
    }
  }
  SnapshotBuild build(job, base, figures);
  ExportSettings settings = job.Settings;
  settings.PlanPages = [&build](const BookMap& books, const ChapterMap& chapters,
                                const PageMap& pages) {
    return build.plan(books, chapters, pages);
  };
  settings.LinkPage = [&build](const Page& listed) { return build.linkAtTurn(listed); };
  settings.PageWritten = [&build](const WrittenPage& page) { build.written(page); };
  ExportSummary summary = RunExport(settings);
  build.relinkWritten();
  build.writeManifest();
  // The supervisor's promotion check takes it, as the tree is now.
  if (!job.BaseDir.empty()) figures.BaseFiles = CountFiles(job.BaseDir);
  return summary;
}

}  // namespace folvane::backup
