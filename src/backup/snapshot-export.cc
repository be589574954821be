#include "backup/snapshot-export.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "backup/page-journal.h"
#include "backup/plan.h"
#include "backup/snapshots.h"
#include "backup/titles.h"
#include "console.h"
#include "file-io.h"
#include "folders.h"
#include "inflight-writes.h"
#include "panic.h"
#include "paths.h"
#include "quote.h"
#include "rfc3339.h"

namespace folvane::backup {
namespace {

int64_t mtimeNs(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

int64_t ctimeNs(const struct stat& st) {
  return static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
}

int64_t nowNs() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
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
    if (top_ >= 0 && top_ != top) ::close(top_);
    top_ = top;
    struct stat st;
    dev_ = top >= 0 && ::fstat(top, &st) == 0 ? st.st_dev : 0;
  }

  // The device of the top: a file on another (below a mount point) can
  // never be linked into the new tree.
  dev_t dev() const { return dev_; }

  // The folder `dir` ("" for the top, "/"-separated parts below it), or -1
  // when a part is missing, a link, not a folder, or "." or "..".
  int folder(std::string_view dir) {
    if (dir.empty() || top_ < 0) return top_;
    if (auto it = open_.find(dir); it != open_.end()) return it->second;
    if (open_.size() >= most_) reset(top_);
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
  dev_t dev_ = 0;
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

// A file as it was checked, so that only it is linked: its inode (on the
// device of the tree it is in) and its change time when it was read, which
// every write, change of mode or owner, new name or new time moves on.
struct CheckedFile {
  ino_t Ino = 0;
  int64_t CtimeNs = INT64_MIN;  // INT64_MIN: not checked
};

// Whether `st` is the inode `ino` of `dev`, of `size` bytes and
// modification time `mtime`.
bool sameFile(const struct stat& st, dev_t dev, ino_t ino, int64_t size, int64_t mtime) {
  return st.st_dev == dev && st.st_ino == ino && st.st_size == size && mtimeNs(st) == mtime;
}

// What the check of a file of a tree found.
enum class FileCheck : char {
  Damaged,    // not what its entry says (or gone)
  Passed,     // its entry's, byte for byte
  Elsewhere,  // on another device than its tree: never linked, but no damage either
};

// A page the plan keeps: plan_.Pages[Plan], whose file in the tree it is
// linked from passed the check (as SnapshotBuild::checks_ holds it), and
// where its link went.
struct ToLink {
  uint32_t Plan = 0;
  // The folder it is linked from: 0 the snapshot built on, k job.Partials[k - 1].
  uint32_t Tree = 0;
  bool Linked = false;
  PathTable::Ref NewPath;  // once Linked
};

// A page file the export wrote, as its manifest entry will be.
using Written = EntryRecord;

// The checks of the files to link run on this many threads at most, each
// taking this many pages at a time, and on one thread for fewer: opening
// and hashing the files of a large wiki is most of what a night does
// between its lists and its first fetch.
constexpr size_t kCheckThreads = 4;
constexpr size_t kChecksAtATime = 32;
// The folders each of those threads keeps open.
constexpr size_t kCheckThreadFolders = 64;

// Opens the folder `dir` for a TreeFolders, never following a link at it:
// a link put in a snapshot's place leads nowhere the night would link from.
int openTop(const std::string& dir) {
  return ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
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

// Whether `st` may stand for a page file of the new tree, whose new files
// get `mode`: a link shares its mode and owner, which must be those the
// export gives a new page file.
bool isPageFile(const struct stat& st, mode_t mode) {
  return S_ISREG(st.st_mode) && (st.st_mode & 07777) == mode && IsTrustedOwner(st.st_uid);
}

// What the check of a file takes from its entry.
struct FileFacts {
  int64_t Size = 0;
  int64_t MtimeNs = 0;
  Sha256Digest Sha256;
};

// Whether the file at `path` below `tree` is still what its entry says
// (`want`): its size and modification time first, then its hash, so that a
// manifest line damaged or forged (two entries' paths swapped, a hash
// written by hand) never puts another file in the snapshot, and a file
// damaged since its night (or never whole on the disk, for a night cut
// short by the machine stopping) is found here. `checked` is the file as
// read: its change time is taken before its bytes are, so that a change
// made during the reading shows at its link. `settled`, when given, is
// asked with that change time before the bytes are read, and may wait
// (false: the check is given up, the file counted as not matching).
FileCheck checkFile(TreeFolders& tree, std::string_view path, const FileFacts& want, mode_t mode,
                    CheckedFile& checked,
                    const std::function<bool(int64_t ctimeNs)>& settled = nullptr) {
  BaseFile file;
  if (!openIn(tree, path, file)) return FileCheck::Damaged;
  if (file.St.st_dev != tree.dev()) return FileCheck::Elsewhere;
  if (!isPageFile(file.St, mode) || file.St.st_size != want.Size ||
      mtimeNs(file.St) != want.MtimeNs) {
    return FileCheck::Damaged;
  }
  const int64_t ctime = ctimeNs(file.St);
  // A change time that moved while it settled: something is at the file.
  if (settled &&
      (!settled(ctime) || ::fstat(file.Fd, &file.St) != 0 || ctimeNs(file.St) != ctime)) {
    return FileCheck::Damaged;
  }
  int64_t size = 0;
  Sha256Digest sha;
  if (HashFile(file.Fd, size, sha) != 0 || size != want.Size || sha != want.Sha256) {
    return FileCheck::Damaged;
  }
  checked = {file.St.st_ino, ctime};
  return FileCheck::Passed;
}

// A file whose change time is this close to the moment it is read is read
// once that time is this far behind: a change made within the same tick of
// the file system's clock (a second, on some) would leave the same change
// time, and go unseen at the link.
constexpr int64_t kSettleNs = 2'000'000'000;

// The manifest of the snapshot built on, read, and each entry's file
// opened and hashed with the checks of the plan's (checkFile), on a thread
// of their own from the export child's start, while the lists are
// collected: a large wiki's lists take minutes of pauses, its manifest and
// files seconds of reading, which would otherwise lie between its last list
// request and its first page request. The entries are kept as the plan
// keeps them (BaseEntries), each one's outcome by its place among them,
// compactly (the inode and change time of a file that passed). finish()
// ends the checks where they are (a small wiki's lists may end first) and
// reads what is left of the manifest: the plan checks the rest itself. A
// link is made only of an inode whose change time is still the one of its
// check (SnapshotBuild::link). Without `checkFiles` (a full night links
// nothing from it) the manifest alone is read.
class EarlyChecks {
 public:
  EarlyChecks(std::string manifest, std::string dir, mode_t mode, bool checkFiles)
      : manifest_(std::move(manifest)), dir_(std::move(dir)), mode_(mode), checkFiles_(checkFiles) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // No thread: finish reads the manifest, and the plan checks every file.
    }
  }
  EarlyChecks(const EarlyChecks&) = delete;
  EarlyChecks& operator=(const EarlyChecks&) = delete;
  ~EarlyChecks() { stop(); }

  // Stops the checks (after the file at hand), waits for their end, reads
  // the rest of the manifest and hands over its entries. A manifest gone
  // or refused since the supervisor read it ends the night here.
  BaseEntries finish() {
    stop();
    if (!opened_) open();
    if (!error_.empty()) Panic(error_);
    for (ManifestEntry e; reader_.Next(e);) entries_.Add(e);
    if (!reader_.Fault().empty()) Panic(reader_.Fault());
    return std::move(entries_);
  }

  // Once finished: the file of each entry, by its place, as checked (not
  // checked: those that did not pass or were not reached, up to `size`).
  std::deque<CheckedFile> checks(size_t size) {
    outcomes_.resize(size);
    return std::move(outcomes_);
  }

 private:
  void stop() {
    {
      std::lock_guard guard(lock_);
      stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  void open() {
    opened_ = true;
    bool found = false;
    error_ = reader_.Open(manifest_, found);
    if (error_.empty() && !found) error_ = "manifest " + Quote(manifest_) + " is gone";
  }

  // The checks, then a wait for stop(): a thread that has ended but was
  // never joined when the export aborts in its lists (a request refused,
  // say) is one ThreadSanitizer reports as leaked, on the abort's standard
  // error.
  void run() {
    check();
    std::unique_lock guard(lock_);
    wake_.wait(guard, [this] { return stop_; });
  }

  void check() {
    open();
    if (!error_.empty()) return;
    TreeFolders tree(kCheckThreadFolders);
    if (checkFiles_) tree.reset(openTop(dir_));
    auto settled = [this](int64_t ctime) { return waitPast(ctime + kSettleNs); };
    for (ManifestEntry e; !stopping() && reader_.Next(e);) {
      CheckedFile file;
      if (checkFiles_ && checkFile(tree, e.Path, {e.Size, e.MtimeNs, e.Sha256}, mode_, file,
                                   settled) != FileCheck::Passed) {
        file = CheckedFile{};
      }
      entries_.Add(e);
      if (checkFiles_) outcomes_.push_back(file);
    }
  }

  bool stopping() {
    std::lock_guard guard(lock_);
    return stop_;
  }

  // Waits until the clock is past `ns` (since the epoch), unless stopped
  // first: true once past. A time far ahead (a clock set back since) is
  // not waited for.
  bool waitPast(int64_t ns) {
    std::unique_lock guard(lock_);
    for (;;) {
      const int64_t left = ns - nowNs();
      if (left < 0) return !stop_;
      if (stop_ || left > kSettleNs) return false;
      wake_.wait_for(guard, std::chrono::nanoseconds(left) + std::chrono::milliseconds(1));
    }
  }

  const std::string manifest_;
  const std::string dir_;
  const mode_t mode_;
  const bool checkFiles_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool stop_ = false;  // guarded by lock_
  // The thread's until it has ended, then the plan's.
  bool opened_ = false;
  std::string error_;
  ManifestReader reader_;
  BaseEntries entries_;
  std::deque<CheckedFile> outcomes_;
  std::thread thread_;  // last: started once the rest is made
};

// The night's state in the child: what the plan decided, and the manifest's
// entries as pages are linked (main thread) and written (on the writer
// threads, at the same time). Each entry is held compactly (EntryRecord):
// a linked page's is its plan's, with the path of its link.
class SnapshotBuild {
 public:
  SnapshotBuild(SnapshotJob& job, SnapshotFigures& figures);
  SnapshotBuild(const SnapshotBuild&) = delete;
  SnapshotBuild& operator=(const SnapshotBuild&) = delete;
  ~SnapshotBuild();

  // Ends the early checks, of a manifest the night no longer builds on.
  void forgetEarlyChecks() { early_.reset(); }
  // The export's PlanPages: keeps what may be linked, returns the rest.
  std::vector<bool> plan(const BookMap& books, const ChapterMap& chapters, const PageList& pages);
  // The export's LinkPage.
  bool linkAtTurn(const ListedPage& listed);
  // The export's KeepPage.
  bool keepCopy(const WrittenPage& page, int dirFd, const std::string& name, int slot);
  // The export's PageWritten.
  void written(const WrittenPage& page);
  // Once every write has ended: each file written that is the same, bytes
  // and mode, as the file at its path in the snapshot built on becomes a
  // link to that file (a full night's unchanged pages, a page edited back).
  void relinkWritten();
  // Writes the manifest of every page linked or written.
  void writeManifest();
  // Writes the titles of every record listed, beside where the manifest goes.
  void writeTitles(const BookMap& books, const ChapterMap& chapters, const PageList& pages) const;

 private:
  bool link(ToLink& page, const ListedPage& listed);
  bool isPageFile(const struct stat& st) const { return backup::isPageFile(st, job_.FileMode); }
  FileCheck check(TreeFolders& tree, const std::string& path, const EntryRecord& entry,
                  CheckedFile& checked) const {
    return checkFile(tree, path, {entry.Size, entry.MtimeNs, entry.Sha256}, job_.FileMode, checked);
  }
  int placeFolder(const PagePlace& place);
  void checkLeft(std::vector<char>& passed);
  void checkAll(const std::vector<uint32_t>& which, std::vector<char>& passed);
  TreeFolders& tree(size_t index) { return index == 0 ? base_ : *partials_[index - 1]; }
  std::string fileName(const PagePlan& plan) const { return std::string(plan_.FileName(plan)); }
  // The entry of a linked page.
  EntryRecord linkedEntry(const ToLink& page) const {
    EntryRecord e = plan_.Base(plan_.Pages[page.Plan]);
    e.Path = page.NewPath;
    return e;
  }
  std::vector<uint64_t> pathHashes() const;
  std::vector<char> losers() const;

  const SnapshotJob& job_;
  Manifest& carried_;  // job_.Carried, freed once planned
  SnapshotFigures& figures_;
  TreeFolders base_;  // the snapshot built on
  // Its files checked while the lists are collected; ended by plan.
  std::unique_ptr<EarlyChecks> early_;
  // The file of each of plan_.Bases, by its index, as checked: set for the
  // pages to link, by the early checks or the plan's, and again at a link.
  // Apart from toLink_, so that the early checks' outcomes are never held
  // twice.
  std::deque<CheckedFile> checks_;
  // The same, for keepCopy on the writer threads; guarded by keepLock_.
  TreeFolders keepBase_;
  std::mutex keepLock_;
  std::vector<std::unique_ptr<TreeFolders>> partials_;  // the nights cut short, as job_.Partials
  // The new tree's folders that links went into, by absolute path, made and
  // opened as the page export makes and opens them. Main thread only.
  std::map<std::string, int, std::less<>> placed_;
  // Set by plan, before the export walks the pages; read only after, but
  // for the paths (guarded by lock_ from the first write on).
  const BookMap* books_ = nullptr;
  const ChapterMap* chapters_ = nullptr;
  NightPlan plan_;
  std::vector<ToLink> toLink_;  // ascending by id, as the export reaches them
  size_t nextLink_ = 0;         // main thread only
  std::mutex lock_;
  std::vector<Written> written_;  // guarded by lock_
  std::vector<int64_t> kept_;     // of written_, those keepCopy linked; guarded by lock_
  JournalWriter journal_;         // guarded by lock_
};

SnapshotBuild::SnapshotBuild(SnapshotJob& job, SnapshotFigures& figures)
    : job_(job), carried_(job.Carried), figures_(figures) {
  if (!job.BaseDir.empty()) {
    base_.reset(openTop(job.BaseDir));
    keepBase_.reset(openTop(job.BaseDir));
  }
  // A full night links nothing from the snapshot built on.
  if (!job.BaseManifest.empty()) {
    early_ = std::make_unique<EarlyChecks>(job.BaseManifest, job.BaseDir, job.FileMode,
                                           !job.Full && !job.BaseDir.empty());
  }
  for (const std::string& dir : job.Partials) {
    partials_.push_back(std::make_unique<TreeFolders>());
    partials_.back()->reset(openTop(dir));
  }
}

SnapshotBuild::~SnapshotBuild() {
  for (auto& [dir, fd] : placed_) ::close(fd);
}

std::vector<bool> SnapshotBuild::plan(const BookMap& books, const ChapterMap& chapters,
                                      const PageList& pages) {
  books_ = &books;
  chapters_ = &chapters;
  std::vector<bool> fetch(pages.size());  // one a plan: they follow the pages' order
  size_t fetching = 0;
  int64_t carried = 0;
  // The manifest of the snapshot built on was read (and its files checked)
  // while the lists were collected, and is held as the plan holds it: the
  // supervisor read it whole before, so that only a change made meanwhile
  // fails here, before any page is linked.
  plan_ = PlanNight(books, chapters, pages, early_ ? early_->finish() : BaseEntries{}, job_.Full,
                    job_.Carried, job_.Full ? 0 : job_.RefreshEvery, nowNs());
  // Room for an outcome of each (a full night links only what it carries
  // over, if anything).
  if (std::any_of(plan_.Pages.begin(), plan_.Pages.end(),
                  [](const PagePlan& p) { return p.Link; })) {
    checks_ = early_ ? early_->checks(plan_.Bases.size()) : std::deque<CheckedFile>();
    checks_.resize(plan_.Bases.size());
  }
  early_.reset();
  // The plan keeps its own records of the entries carried over: the whole
  // entries go, and the room they took (shared with the supervisor until
  // now) goes back to the system.
  carried_ = Manifest{};
  ::malloc_trim(0);
  // A path that climbs out under tonight's lists is fetched, not linked:
  // the page's own answer may place it elsewhere, as the export would (a
  // manifest of an earlier version recorded the list's book).
  auto placeable = [&](const PagePlan& p, const ListedPage& listed) {
    return p.Link && PagePathIsValid(listed, books, chapters, fileName(p), job_.Settings.ExportDir);
  };
  // The candidates, then those that passed the check: one vector, of room
  // for every page to link (those whose path climbs out are few).
  toLink_.reserve(static_cast<size_t>(std::count_if(plan_.Pages.begin(), plan_.Pages.end(),
                                                    [](const PagePlan& p) { return p.Link; })));
  auto listed = pages.begin();
  for (uint32_t i = 0; i < plan_.Pages.size(); ++i, ++listed) {
    const PagePlan& p = plan_.Pages[i];
    if (!placeable(p, *listed)) continue;
    ToLink page;
    page.Plan = i;
    if (p.Carried) page.Tree = 1 + job_.CarriedFrom[p.CarriedIndex];
    toLink_.push_back(page);
  }
  std::vector<char> passed(toLink_.size());  // a FileCheck for each
  checkLeft(passed);
  size_t next = 0;  // in the candidates, which follow the plans' order
  size_t kept = 0;
  listed = pages.begin();
  for (uint32_t i = 0; i < plan_.Pages.size(); ++i, ++listed) {
    const PagePlan& p = plan_.Pages[i];
    if (!HasTime(*listed)) ++figures_.WithoutTime;
    const bool candidate = next < toLink_.size() && toLink_[next].Plan == i;
    const auto outcome = candidate ? static_cast<FileCheck>(passed[next]) : FileCheck::Damaged;
    if (candidate && outcome == FileCheck::Passed) {
      toLink_[kept++] = toLink_[next++];
      carried += p.Carried ? 1 : 0;
      continue;
    }
    next += candidate ? 1 : 0;
    if (candidate && !p.Carried && outcome == FileCheck::Damaged) ++figures_.Damaged;
    if (p.Why == PlanReason::Refresh) ++figures_.Refreshed;
    fetch[i] = true;
    ++fetching;
  }
  toLink_.resize(kept);
  // A record for each page fetched, made as it is written.
  written_.reserve(fetching);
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
                       std::to_string(fetching);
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

// Whether each of toLink_ passed: Passed for those the early checks passed
// (linked from the snapshot built on), the plan's own checks (checkAll) for
// the others.
void SnapshotBuild::checkLeft(std::vector<char>& passed) {
  std::vector<uint32_t> left;
  for (uint32_t i = 0; i < toLink_.size(); ++i) {
    const ToLink& page = toLink_[i];
    if (page.Tree == 0 &&
        checks_[plan_.Pages[page.Plan].BaseIndex].CtimeNs != CheckedFile{}.CtimeNs) {
      passed[i] = static_cast<char>(FileCheck::Passed);
    } else {
      left.push_back(i);
    }
  }
  checkAll(left, passed);
}

// Checks the file of each of toLink_ that `which` names (check), on a few
// threads when they are many, into `passed`. Each thread opens the folders
// it needs itself, so that no cache is shared; a thread that cannot be
// started leaves its share to the others.
void SnapshotBuild::checkAll(const std::vector<uint32_t>& which, std::vector<char>& passed) {
  std::atomic<size_t> taken{0};
  auto checks = [&]() {
    std::vector<std::unique_ptr<TreeFolders>> trees;
    trees.push_back(std::make_unique<TreeFolders>(kCheckThreadFolders));
    if (!job_.BaseDir.empty()) trees.back()->reset(openTop(job_.BaseDir));
    for (const std::string& dir : job_.Partials) {
      trees.push_back(std::make_unique<TreeFolders>(kCheckThreadFolders));
      trees.back()->reset(openTop(dir));
    }
    for (size_t first; (first = taken.fetch_add(kChecksAtATime)) < which.size();) {
      for (size_t k = first; k < std::min(first + kChecksAtATime, which.size()); ++k) {
        const ToLink& page = toLink_[which[k]];
        const PagePlan& plan = plan_.Pages[page.Plan];
        const EntryRecord& base = plan_.Base(plan);
        passed[which[k]] = static_cast<char>(
            check(*trees[page.Tree], plan_.Paths.Path(base.Path), base, checks_[plan.BaseIndex]));
      }
    }
  };
  std::vector<std::thread> helpers;
  for (size_t n = 1; n < std::min(kCheckThreads, which.size() / kChecksAtATime); ++n) {
    try {
      helpers.emplace_back(checks);
    } catch (const std::system_error&) {
      break;
    }
  }
  checks();
  for (std::thread& t : helpers) t.join();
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
// only when it is the very file checked (inode `ino` of `dev`, of `size`
// bytes and modification time `mtime`), not one put at its name meanwhile.
bool linkChecked(int fromDir, const std::string& fromName, dev_t dev, ino_t ino, int64_t size,
                 int64_t mtime, int dirFd, const std::string& name) {
  if (::linkat(fromDir, fromName.c_str(), dirFd, name.c_str(), 0) != 0) return false;
  struct stat now;
  if (::fstatat(dirFd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
      sameFile(now, dev, ino, size, mtime)) {
    return true;
  }
  ::unlinkat(dirFd, name.c_str(), 0);
  return false;
}

bool SnapshotBuild::linkAtTurn(const ListedPage& listed) {
  // The export asks in ascending id order, for exactly the pages plan kept.
  if (nextLink_ == toLink_.size() || plan_.Pages[toLink_[nextLink_].Plan].Id != listed.Id) {
    return false;
  }
  return link(toLink_[nextLink_++], listed);
}

bool SnapshotBuild::link(ToLink& page, const ListedPage& listed) {
  const PagePlan& plan = plan_.Pages[page.Plan];
  const EntryRecord& base = plan_.Base(plan);
  std::string from;
  std::string name;
  {
    std::lock_guard guard(lock_);  // the writes of earlier pages may be adding paths
    from = plan_.Paths.Path(base.Path);
    name = fileName(plan);
  }
  auto [dir, fromName] = splitPath(from);
  TreeFolders& folders = tree(page.Tree);
  CheckedFile& checked = checks_[plan.BaseIndex];
  int fromDir = folders.folder(dir);
  if (fromDir < 0) return false;
  // The file checked, unchanged since (its change time is the one it had
  // then), or checked again now: its check may lie minutes back, made while
  // the lists were collected.
  struct stat st;
  if (::fstatat(fromDir, std::string(fromName).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !sameFile(st, folders.dev(), checked.Ino, base.Size, base.MtimeNs) ||
      ctimeNs(st) != checked.CtimeNs) {
    const FileCheck again = check(folders, from, base, checked);
    if (again != FileCheck::Passed) {
      if (again == FileCheck::Damaged && !plan.Carried) ++figures_.Damaged;
      return false;
    }
    fromDir = folders.folder(dir);  // as the check left the folders open
  }
  // Placed where the export would write it, with the same checks, at the
  // page's turn: the folders it finds or makes are the export's.
  PagePlace place =
      PagePlacePaths(listed, listed, *books_, *chapters_, name, job_.Settings.ExportDir);
  const int dirFd = placeFolder(place);
  // EXDEV, EMLINK, EEXIST, ...: fetched instead
  if (!linkChecked(fromDir, std::string(fromName), folders.dev(), checked.Ino, base.Size,
                   base.MtimeNs, dirFd, place.Name)) {
    return false;
  }
  std::lock_guard guard(lock_);
  // The file's name, kept once for both paths, and the folder its link is in.
  const std::string& path = place.Relative;
  if (path.size() > name.size() && path.ends_with(name) &&
      path[path.size() - name.size() - 1] == '/') {
    page.NewPath = plan_.Paths.WithFolder(
        base.Path, std::string_view(path).substr(0, path.size() - name.size() - 1));
  } else if (path == name) {
    page.NewPath = plan_.Paths.WithFolder(base.Path, "");
  } else {
    page.NewPath = plan_.Paths.Add(path, "");
  }
  page.Linked = true;
  // Its book and chapter are the entry's: the plan links only a page whose
  // record matches them.
  if (std::string err = journal_.Add(linkedEntry(page).Entry(plan_.Paths), JournalLine::Linked);
      !err.empty()) {
    Panic(err);
  }
  ++figures_.Linked;
  if (plan.Carried) ++figures_.Carried;
  return true;
}

// A fetched page whose bytes are those of the file at its path in the
// snapshot built on gets a link to that file rather than a new copy, as
// relinkWritten would make of the copy once every write has ended: the pages
// a refresh fetches are nearly all such, and a link costs a fraction of a
// written, flushed and then replaced copy. Only where the new tree has
// nothing at the page's name yet (a path two pages write goes on as written).
bool SnapshotBuild::keepCopy(const WrittenPage& page, int dirFd, const std::string& name,
                             int slot) {
  if (job_.BaseDir.empty()) return false;
  const std::string_view dir = splitPath(page.Path).first;
  BaseFile from;
  {
    std::lock_guard guard(keepLock_);
    if (!openIn(keepBase_, page.Path, from)) return false;
  }
  struct stat there;
  if (!isPageFile(from.St) || static_cast<size_t>(from.St.st_size) != page.Content.size() ||
      ::fstatat(dirFd, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT ||
      !HoldsExactly(from.Fd, page.Content)) {
    return false;
  }
  std::string tmp;
  {
    // Its folder looked up again: another thread may have reopened them all.
    std::lock_guard guard(keepLock_);
    const int fromDir = keepBase_.folder(dir);
    if (fromDir < 0 || LinkTempFile(slot, fromDir, from.Name, dirFd, tmp) != 0) return false;
  }
  // The very file that was read, not one put at its name meanwhile.
  struct stat now;
  if (::fstatat(dirFd, tmp.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
      !sameFile(now, from.St.st_dev, from.St.st_ino, from.St.st_size, mtimeNs(from.St)) ||
      RenameTempFile(slot, name) != 0) {
    RemoveTempFile(slot);
    return false;
  }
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
  // Written as soon as fetched, and kept if the file is relinked; a copy kept
  // at its write has its old time, and was just confirmed by this fetch.
  entry.FetchedNs = page.Kept ? nowNs() : page.MtimeNs;
  entry.Sha256 =
      Sha256Of(page.Content);  // here, on the writer thread, while the bytes are in memory
  // The copy a link would have taken, on a full night or for the refresh:
  // the plans are read only once made.
  auto it = std::lower_bound(plan_.Pages.begin(), plan_.Pages.end(), entry.Id,
                             [](const PagePlan& p, int64_t id) { return p.Id < id; });
  const PagePlan* base = it != plan_.Pages.end() && it->Id == entry.Id && it->HasBase &&
                                 (job_.Full || it->Why == PlanReason::Refresh)
                             ? &*it
                             : nullptr;
  std::string folder = base != nullptr ? folderPath(page.Listed, *books_, *chapters_) : "";
  std::lock_guard guard(lock_);
  // A silent change: the file an incremental night would have linked is not
  // the one the page gives now, in its bytes or in its name (Markdown
  // emptied leaves the same bytes in an ".html" file). That file's path is
  // below the tree as the entry's is: a book whose slug is empty leaves a
  // "/" in front of its chapter's folder.
  std::string linked = base != nullptr ? JoinPath(folder, plan_.FileName(*base)) : "";
  if (linked.starts_with('/')) linked.erase(0, 1);
  if (base != nullptr && (plan_.Base(*base).Sha256 != entry.Sha256 || linked != entry.Path)) {
    ++figures_.SilentChanges;
  }
  // Told apart from a change's, for the report of a night cut short.
  const bool refresh =
      it != plan_.Pages.end() && it->Id == entry.Id && it->Why == PlanReason::Refresh;
  if (std::string err =
          journal_.Add(entry, refresh ? JournalLine::Refreshed : JournalLine::Fetched);
      !err.empty()) {
    Panic(err);
  }
  if (page.Kept) {
    kept_.push_back(entry.Id);
    ++figures_.Relinked;
  }
  written_.push_back(EntryRecord::Of(entry, plan_.Paths, splitPath(entry.Path).first));
}

// The hash of the path of every page file linked or written: two that share
// one are taken as one path (two that merely share a hash only cost a
// relink), so that a large wiki's paths are never held as text at once.
std::vector<uint64_t> SnapshotBuild::pathHashes() const {
  std::vector<uint64_t> hashes;
  hashes.reserve(toLink_.size() + written_.size());
  for (const ToLink& page : toLink_) {
    if (page.Linked) hashes.push_back(std::hash<std::string>{}(plan_.Paths.Path(page.NewPath)));
  }
  for (const Written& e : written_) {
    hashes.push_back(std::hash<std::string>{}(plan_.Paths.Path(e.Path)));
  }
  std::sort(hashes.begin(), hashes.end());
  return hashes;
}

void SnapshotBuild::relinkWritten() {
  std::lock_guard guard(lock_);
  // A path that two pages wrote holds the later write, which the entry of
  // either may not describe: such files stay as they are.
  const std::vector<uint64_t> hashes = pathHashes();
  TreeFolders fresh;
  fresh.reset(openTop(job_.Settings.ExportDir));
  const std::string tmp = ".link." + std::to_string(::getpid()) + ".tmp";
  std::sort(kept_.begin(), kept_.end());
  for (Written& e : written_) {
    const std::string path = plan_.Paths.Path(e.Path);
    auto same = std::equal_range(hashes.begin(), hashes.end(), std::hash<std::string>{}(path));
    if (std::binary_search(kept_.begin(), kept_.end(), e.Id)) {
      // Linked at its write; a later write to the same path replaced it.
      if (same.second - same.first != 1) --figures_.Relinked;
      continue;
    }
    BaseFile from;
    int64_t size = 0;
    Sha256Digest sha;
    if (same.second - same.first != 1 || !openIn(base_, path, from) || !isPageFile(from.St) ||
        from.St.st_size != e.Size) {
      continue;
    }
    const std::string name(splitPath(path).second);
    const int dirFd = fresh.folder(splitPath(path).first);
    struct stat copy;
    if (dirFd < 0 || ::fstatat(dirFd, name.c_str(), &copy, AT_SYMLINK_NOFOLLOW) != 0 ||
        (copy.st_mode & 07777) != (from.St.st_mode & 07777) ||
        (copy.st_dev == from.St.st_dev && copy.st_ino == from.St.st_ino) ||
        HashFile(from.Fd, size, sha) != 0 || size != e.Size || sha != e.Sha256) {
      continue;
    }
    // Linked under a name of its own first, then renamed over the copy: the
    // page's name never goes missing, even for a moment.
    if (!linkChecked(from.DirFd, from.Name, from.St.st_dev, from.St.st_ino, from.St.st_size,
                     mtimeNs(from.St), dirFd, tmp))
      continue;  // EXDEV, EMLINK
    if (::renameat(dirFd, tmp.c_str(), dirFd, name.c_str()) != 0) {
      int err = errno;
      ::unlinkat(dirFd, tmp.c_str(), 0);
      Panic(FailureText("replace", job_.Settings.ExportDir + "/" + path, err));
    }
    e.MtimeNs = mtimeNs(from.St);
    ++figures_.Relinked;
  }
}

// Of the pages whose files share a path (slugs that collide), finds the
// entry of the one whose file the export left there, by the file's bytes and
// modification time (the later write replaced the earlier). Returns for
// each of toLink_ and then of written_ whether its entry is left out.
// REQUIRES: written_ is ascending by id.
std::vector<char> SnapshotBuild::losers() const {
  const size_t links = toLink_.size();
  auto entryAt = [&](size_t at) {
    return at < links ? linkedEntry(toLink_[at]) : written_[at - links];
  };
  std::vector<std::pair<uint64_t, size_t>> all;  // the path's hash, and where
  all.reserve(links + written_.size());
  for (size_t at = 0; at < links + written_.size(); ++at) {
    if (at < links && !toLink_[at].Linked) continue;
    all.emplace_back(std::hash<std::string>{}(plan_.Paths.Path(entryAt(at).Path)), at);
  }
  std::sort(all.begin(), all.end());
  // Only the entries whose path's hash another shares are looked at further,
  // by path, ascending by id within one.
  std::vector<std::tuple<std::string, int64_t, size_t>> shared;
  for (size_t i = 0; i < all.size(); ++i) {
    if ((i > 0 && all[i - 1].first == all[i].first) ||
        (i + 1 < all.size() && all[i + 1].first == all[i].first)) {
      EntryRecord e = entryAt(all[i].second);
      shared.emplace_back(plan_.Paths.Path(e.Path), e.Id, all[i].second);
    }
  }
  std::vector<std::pair<uint64_t, size_t>>().swap(all);
  std::sort(shared.begin(), shared.end());
  std::vector<char> drop(links + written_.size());
  for (size_t start = 0, end = 0; start < shared.size(); start = end) {
    const std::string& path = std::get<0>(shared[start]);
    end = start + 1;
    while (end < shared.size() && std::get<0>(shared[end]) == path) ++end;
    if (end - start == 1) continue;
    const std::string file = job_.Settings.ExportDir + "/" + path;
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
    struct stat st;
    int64_t size = 0;
    Sha256Digest sha;
    int err = fd < 0 ? errno : ::fstat(fd, &st) != 0 ? errno : HashFile(fd, size, sha);
    if (fd >= 0) ::close(fd);
    if (err != 0) Panic(FailureText("read", file, err));
    // Ascending by id within the path: the last that matches is the later
    // write, and one whose time matches too is the file itself.
    size_t winner = SIZE_MAX;
    int64_t winnerMtime = 0;
    for (size_t k = start; k < end; ++k) {
      EntryRecord e = entryAt(std::get<2>(shared[k]));
      if (e.Size != size || e.Sha256 != sha) continue;
      if (winner == SIZE_MAX || e.MtimeNs == mtimeNs(st) || winnerMtime != mtimeNs(st)) {
        winner = std::get<2>(shared[k]);
        winnerMtime = e.MtimeNs;
      }
    }
    if (winner == SIZE_MAX) {
      Panic("read " + Quote(file) + ": it holds none of the pages written there");
    }
    for (size_t k = start; k < end; ++k) {
      drop[std::get<2>(shared[k])] = std::get<2>(shared[k]) != winner;
    }
  }
  return drop;
}

// The entries of the new manifest, ascending by id: the linked pages' and the
// written ones' merged, but those left out.
class NewEntries : public EntrySource {
 public:
  using Entries = std::function<EntryRecord(size_t at)>;
  NewEntries(size_t links, size_t written, Entries entryAt, const std::vector<char>& drop,
             const PathTable& paths)
      : links_(links),
        written_(written),
        entryAt_(std::move(entryAt)),
        drop_(drop),
        paths_(paths) {}
  bool Next(ManifestEntry& out) override {
    for (;;) {
      while (a_ < links_ && drop_[a_]) ++a_;
      while (b_ < written_ && drop_[links_ + b_]) ++b_;
      if (a_ == links_ && b_ == written_) return false;
      std::optional<EntryRecord> linked, written;
      if (a_ < links_) linked = entryAt_(a_);
      if (b_ < written_) written = entryAt_(links_ + b_);
      bool fromLinked = linked && (!written || linked->Id < written->Id);
      (fromLinked ? a_ : b_)++;
      out = (fromLinked ? *linked : *written).Entry(paths_);
      return true;
    }
  }

 private:
  size_t links_, written_;
  Entries entryAt_;
  const std::vector<char>& drop_;
  const PathTable& paths_;
  size_t a_ = 0, b_ = 0;
};

void SnapshotBuild::writeManifest() {
  std::lock_guard guard(lock_);
  std::sort(written_.begin(), written_.end(),
            [](const Written& a, const Written& b) { return a.Id < b.Id; });
  std::vector<char> drop = losers();
  const size_t links = toLink_.size();
  for (size_t at = 0; at < links; ++at) drop[at] = drop[at] || !toLink_[at].Linked;
  auto entryAt = [&](size_t at) {
    return at < links ? linkedEntry(toLink_[at]) : written_[at - links];
  };
  for (size_t at = 0; at < drop.size(); ++at) {
    if (drop[at]) continue;
    ++figures_.Files;  // one a path, as on disk
    figures_.FileBytes += static_cast<uint64_t>(entryAt(at).Size);
  }
  NewEntries entries(links, written_.size(), entryAt, drop, plan_.Paths);
  // Built on the manifest of the snapshot built on, which was read whole:
  // most entries are its own.
  if (std::string err = WriteManifest(job_.ManifestPath, job_.Full ? "full" : "incremental",
                                      job_.NightsSinceFull, entries, job_.BaseManifest);
      !err.empty()) {
    Panic(err);
  }
}

void SnapshotBuild::writeTitles(const BookMap& books, const ChapterMap& chapters,
                                const PageList& pages) const {
  // Beside the manifest, under the same name with its own suffix.
  std::string titles =
      job_.ManifestPath.substr(0, job_.ManifestPath.size() - kManifestSuffix.size());
  std::string same = job_.BaseDir.empty() ? "" : job_.BaseDir + std::string(kTitlesSuffix);
  if (std::string err =
          WriteTitles(titles + std::string(kTitlesSuffix), books, chapters, pages, same);
      !err.empty()) {
    Panic(err);
  }
}

}  // namespace

namespace {

// Waits for the supervisor's word on the manifest built on, when it was
// still reading it as this process began; one it refused makes the night a
// full one, as if it had been refused before. Returns false then.
bool baseConfirmed(SnapshotJob& job) {
  if (job.BaseVerdictFd < 0) return true;
  char verdict = 0;
  ssize_t n = 0;
  do {
    n = ::read(job.BaseVerdictFd, &verdict, 1);
  } while (n < 0 && errno == EINTR);
  ::close(job.BaseVerdictFd);
  job.BaseVerdictFd = -1;
  // No word at all: the supervisor is gone (and this process is sent SIGTERM).
  if (n != 1) Panic("the supervisor ended before it had read " + Quote(job.BaseManifest));
  if (verdict == '1') return true;
  job.Full = true;
  job.NightsSinceFull = 0;
  job.BaseManifest.clear();
  return false;
}

}  // namespace

ExportSummary ExportSnapshot(SnapshotJob& job, SnapshotFigures& figures) {
  SnapshotBuild build(job, figures);
  ExportSettings settings = job.Settings;
  // The links, and what is done with each answer, within the pauses.
  settings.PauseFromAnswer = true;
  // The snapshot built on does not change under the night's lock: its files
  // are counted on a thread of their own from the plan on, within the
  // pauses of the fetches, not after the last page. (The titles are written
  // at the end: written then too, their compressed text raised the peak of
  // a night of 200,000 pages by 2.5 MB.)
  std::future<void> early;
  // The thread ends only once the pages are done: one that has ended but was
  // never joined when the export aborts among its pages is one
  // ThreadSanitizer reports as leaked, on the abort's standard error. Made
  // after `early`, so that it is gone (and waits no more) before `early` is.
  std::promise<void> pagesDone;
  settings.PlanPages = [&build, &job, &figures, &early, &pagesDone](const BookMap& books,
                                                                    const ChapterMap& chapters,
                                                                    const PageList& pages) {
    if (!baseConfirmed(job)) build.forgetEarlyChecks();
    std::vector<bool> fetch = build.plan(books, chapters, pages);
    auto work = [&job, &figures, done = pagesDone.get_future().share()] {
      // The supervisor's promotion check takes it, as the tree is tonight.
      if (!job.BaseDir.empty()) figures.BaseFiles = CountFiles(job.BaseDir);
      done.wait();
    };
    try {
      early = std::async(std::launch::async, work);
    } catch (const std::system_error&) {
      early = std::async(std::launch::deferred, work);  // no thread to be had: at the end
    }
    return fetch;
  };
  settings.LinkPage = [&build](const ListedPage& listed) { return build.linkAtTurn(listed); };
  settings.PageWritten = [&build](const WrittenPage& page) { build.written(page); };
  settings.KeepPage = [&build](const WrittenPage& page, int dirFd, const std::string& name,
                               int slot) { return build.keepCopy(page, dirFd, name, slot); };
  // From the lists themselves, while the export still holds them: nothing of
  // every page is kept for it beside them.
  settings.Finished = [&build, &early, &pagesDone](const BookMap& books, const ChapterMap& chapters,
                                                   const PageList& pages) {
    pagesDone.set_value();
    if (early.valid()) early.get();
    build.writeTitles(books, chapters, pages);
  };
  ExportSummary summary = RunExport(settings);
  build.relinkWritten();
  build.writeManifest();
  return summary;
}

}  // namespace folvane::backup
