#include "backup/night.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "backup/child.h"
#include "backup/destination.h"
#include "backup/history.h"
#include "backup/inspect.h"
#include "backup/journal.h"
#include "backup/manifest.h"
#include "backup/modes.h"
#include "backup/page-journal.h"
#include "backup/plan.h"
#include "backup/promotion.h"
#include "backup/relay.h"
#include "backup/report.h"
#include "backup/retention.h"
#include "backup/snapshots.h"
#include "backup/titles.h"
#include "console.h"
#include "file-io.h"
#include "folders.h"
#include "process.h"
#include "quote.h"
#include "url.h"

#ifndef FOLVANE_VERSION
#define FOLVANE_VERSION "unknown"
#endif

namespace folvane::backup {
namespace {

using Clock = std::chrono::steady_clock;

// A snapshot's pages and their bytes, as its manifest gives them.
struct Measured {
  std::string Name;
  int64_t Pages = 0;
  uint64_t Bytes = 0;
};

// Counts the entries that pass through, and their bytes.
class CountedEntries : public EntrySource {
 public:
  CountedEntries(EntrySource& from, Measured& into) : from_(from), into_(into) {}
  bool Next(ManifestEntry& out) override {
    if (!from_.Next(out)) return false;
    ++into_.Pages;
    into_.Bytes += static_cast<uint64_t>(std::max<int64_t>(out.Size, 0));
    return true;
  }

 private:
  EntrySource& from_;
  Measured& into_;
};

// Takes every entry of `entries`.
void Drain(EntrySource& entries) {
  for (ManifestEntry e; entries.Next(e);) {
  }
}

std::string readSmallFile(const std::string& path) {
  std::string text;
  int fd = -1;
  if (OpenRegularFile(path, fd) != 0) return text;
  // A status file past its size is no status file of ours: none is read.
  if (ReadAll(fd, 65536, text) != 0) text.clear();
  ::close(fd);
  return text;
}

// The counts the promotion check takes: the export's, those of `previous`
// (counted again by the export child, as it is now: `previousFiles`) and
// those of the largest snapshot of `ordered` (as recorded at its promotion,
// counted for one made before the history was kept).
PromotionFacts measuredFacts(const ExportSummary& summary, int64_t newFiles,
                             std::vector<HistoryEntry> ordered, const std::string& previous,
                             int64_t previousFiles, const std::string& snapshotsDir) {
  PromotionFacts f;
  f.Books = summary.Books;
  f.BooksTotal = summary.BooksTotal;
  f.Chapters = summary.Chapters;
  f.ChaptersTotal = summary.ChaptersTotal;
  f.Pages = summary.Pages;
  f.PagesTotal = summary.PagesTotal;
  f.NewPageFiles = newFiles;
  f.FirstExport = ordered.empty();
  f.CurrentPageFiles = previous.empty() ? 0 : previousFiles;
  for (HistoryEntry& e : ordered) {
    if (e.Name == previous) e.Files = f.CurrentPageFiles;
    if (e.Files < 0) e.Files = CountFiles(snapshotsDir + "/" + e.Name);
  }
  if (const HistoryEntry* largest = LargestSinceAcceptedShrink(ordered)) {
    f.LargestPageFiles = largest->Files;
    f.LargestName = largest->Name;
  }
  return f;
}

struct Night {
  explicit Night(const Options& opts) : Opts(opts) {}

  const Options& Opts;
  int SignalFd = -1;
  // Until the night's own deadline is known, messages wait as long as it takes.
  Clock::time_point OutputDeadline = Clock::time_point::max();
  std::string SnapshotsDir;
  RunReport Report;
  Clock::time_point Started;
  // The wall clock once the lock was taken, ns since the epoch: a file
  // written since has a later modification time, one of an earlier run not.
  int64_t StartedRealNs = 0;
  Clock::time_point Deadline;
  int LockFd = -1;
  std::string Name;                            // the snapshot's name as the export began
  std::string Unfinished;                      // the folder the export writes into
  std::string UnfinishedName;                  // its name in the snapshots folder
  std::pair<dev_t, ino_t> UnfinishedId{0, 0};  // the folder this run made there
  int SnapshotsFd = -1;      // DEST/snapshots, opened from LockFd without following links
  std::string Previous;      // the snapshot measured against and linked to, "" for none
  std::string StartCurrent;  // what `current` named when the run began: never pruned by it
  History Hist;              // DEST/history as read under the lock
  SnapshotJob Job;           // what the export child does
  ChildResult Child;
  PauseFloor Floor;             // the least pauses of the night, from the snapshot built on
  std::vector<Measured> Known;  // snapshots whose manifests this night read or wrote
  // The manifest of the snapshot built on (Job.BaseManifest) has had its
  // head read, and its entries wait for readBase; whether the night is full
  // by its head.
  bool BasePending = false;
  bool BaseFull = false;
  bool BaseRead = false;  // readBase ran: the night's kind and its floor are known

  std::string manifestOf(const std::string& folder) const {
    return folder + std::string(kManifestSuffix);
  }
  std::string titlesOf(const std::string& folder) const {
    return folder + std::string(kTitlesSuffix);
  }
  // Removes the unfinished folder, its manifest and its journal.
  void discard() { RemoveUnfinished(SnapshotsDir, UnfinishedName); }
  // After an export that did not end in a complete folder: what it fetched
  // is kept for the next night once its journal was begun.
  void keepOrDiscard() {
    removeWritesLeft();
    struct stat st;
    if (::fstatat(SnapshotsFd, (UnfinishedName + std::string(kJournalSuffix)).c_str(), &st,
                  AT_SYMLINK_NOFOLLOW) != 0) {
      discard();
      return;
    }
    Report.Kept = UnfinishedName;
    countFetchedAndKept();
  }
  void countFetchedAndKept();
  void removeWritesLeft();
  void removeUnfinished(const std::string& name) {
    if (std::string err = RemoveUnfinished(SnapshotsDir, name); !err.empty()) {
      warning("leftover", err);
    }
  }
  void takeUpPartials();

  // A line on standard error (fd 2) or output (fd 1), never waiting for room
  // past the deadline: a reader that does not read must not keep the night.
  void say(int fd, const std::string& text, int priority = kPriorityInfo) {
    WriteBy(fd, ForJournal(fd, priority, text), std::max(OutputDeadline, Clock::now()));
  }
  void warn(const std::string& message, int priority = kPriorityError) {
    say(STDERR_FILENO, "folvane-backup: " + message + "\n", priority);
  }
  // Trouble the night goes on past: printed at once whatever --quiet says,
  // so that cron mails it, and kept for the status file and the metrics.
  void warning(std::string kind, const std::string& message) {
    Report.Warnings.push_back({std::move(kind), message});
    warn(message, kPriorityWarning);
  }

  // The reports first, then the lock is let go, and only then is anything
  // printed: the next run can start while a slow reader takes the summary.
  int finish(int status, std::string result, std::string error = "") {
    Report.Status = status;
    Report.Result = std::move(result);
    Report.Error = std::move(error);
    Report.End = std::time(nullptr);
    Report.DurationSeconds = std::chrono::duration<double>(Clock::now() - Started).count();
    if (status == kStatusSnapshot) Report.LastSuccess = Report.End;
    Report.Snapshots = static_cast<int64_t>(ListSnapshots(SnapshotsDir).size());
    measureCurrent();
    std::string err = WriteReports(Report, Opts.Dest, Opts.MetricsFile, Opts.DestAsGiven);
    if (LockFd >= 0) ::close(LockFd);
    LockFd = -1;
    if (!err.empty()) warn(err);
    // A night that made no snapshot is an error in the journal too.
    say(STDOUT_FILENO, SummaryLine(Report) + "\n",
        status == kStatusSnapshot ? kPriorityInfo : kPriorityError);
    return status;
  }

  // What `current` holds now, and the pins: for the metrics, whatever the
  // night did. The files are counted on disk (those of the snapshot this
  // night made were, by its export, as it placed them: a walk of its tree
  // would cost a 50,000-page night 0.016 s after its last page); the pages
  // and their bytes are its manifest's (a stat of each file would cost a
  // 50,000-page night a fifth of a second more), or measured on disk when it
  // has none. A figure that cannot be read is 0.
  void measureCurrent() {
    History now;
    if (ReadHistory(Opts.Dest, now).empty()) Report.Pinned = static_cast<int64_t>(now.Pins.size());
    std::string current = CurrentSnapshot(Opts.Dest);
    if (current.empty()) return;
    std::string dir = SnapshotsDir + "/" + current;
    auto known = std::find_if(Known.begin(), Known.end(),
                              [&current](const Measured& m) { return m.Name == current; });
    Measured counted;
    if (known != Known.end()) {
      counted = *known;
    } else {
      ManifestReader reader;
      bool found = false;
      CountedEntries entries(reader, counted);
      if (!reader.Open(manifestOf(dir), found).empty() || !found ||
          (Drain(entries), !reader.Fault().empty())) {
        MeasureTree(dir, Report.CurrentFiles, Report.CurrentBytes);
        Report.CurrentPages = Report.CurrentFiles;
        return;
      }
    }
    Report.CurrentFiles = current == Report.Snapshot ? Report.Files : CountFiles(dir);
    Report.CurrentPages = counted.Pages;
    Report.CurrentBytes = counted.Bytes;
  }

  // Ends the process by `sig` once the status file says the run was stopped.
  [[noreturn]] void stop(int sig, std::string error) {
    finish(128 + sig, "stopped", std::move(error));
    EndBySignal(sig);
  }

  // Each step returns nothing when the night goes on, or the exit status it
  // ended with.
  std::optional<int> lock();
  void begin();
  std::optional<int> cleanUp();
  std::optional<int> chooseBase();
  void openBase(const std::string& path);
  bool readBase();
  void warnVanished(const std::vector<std::string>& onDisk);
  void warnCannotFit();
  std::optional<int> exportSnapshot();
  std::optional<int> checkOwnFolder();
  std::optional<int> checkPromotion();
  bool acceptShrink() const { return Opts.AcceptShrink || AcceptsOnce(Hist, "shrink"); }
  std::optional<int> promote();
  void prune();
};

// Takes the lock; a run that finds it held stops at once and reports nothing,
// since the status file is the other run's.
std::optional<int> Night::lock() {
  std::string error;
  LockFd = LockDestination(Opts.Dest, false, error);
  if (LockFd == -1) {
    // On standard output, as the run's one line: a night that found another
    // still at work is no failure to mail about (its status is 75).
    say(STDOUT_FILENO, "folvane-backup: " + LockHeldText(Opts.Dest) + "; this one stops\n");
    return kStatusLocked;
  }
  if (LockFd < 0) {
    warn(error);
    return kStatusExportFailed;
  }
  return std::nullopt;
}

// Reads what the night before left in the status file, and records this
// night as running, so that a night killed outright (SIGKILL, a power cut)
// is reported by the next one rather than leaving the older story in place.
void Night::begin() {
  std::string before = readSmallFile(Opts.Dest + "/status.json");
  Report.LastSuccess = LastSuccessIn(before);
  if (auto killed = KilledRunIn(before)) {
    Report.PreviousKilled = *killed;
    warning("killed-run",
            "the run that started at " + *killed +
                " never ended (it was killed, or the machine stopped); this night takes up "
                "what it fetched");
  }
  Report.Result = "running";
  if (std::string err = WriteStatus(Report, Opts.Dest); !err.empty()) warn(err);
}

std::optional<int> Night::cleanUp() {
  // Opened from the locked folder without following a link, and checked
  // again: the names below it are then this account's alone.
  std::string err;
  SnapshotsFd = OpenOwnFolderAt(LockFd, SnapshotsDir, "snapshots", true, 0755, err);
  if (SnapshotsFd < 0) return finish(kStatusExportFailed, "failed", err);
  // A file system without links would keep every night's full copy, and
  // could never switch `current`: found out before a whole export.
  err = CheckLinksIn(Opts.Dest);
  if (!err.empty()) return finish(kStatusExportFailed, "failed", err);
  // Under the lock nobody else writes here: whatever is unfinished was left
  // by a run that was killed, or refused by the last one. One that cannot be
  // removed (another user's files in it) costs disk, not the night.
  // Kept, though: the folders of nights cut short, with their journals.
  for (const std::string& problem :
       RemoveLeftovers(Opts.Dest, SnapshotsDir, ResumableFolders(SnapshotsDir))) {
    warning("leftover", problem + " (left by an earlier run; this night goes on)");
  }
  // Read before the export: a history that cannot be trusted (its pins, its
  // order) must stop the night before it costs the wiki a whole export.
  if (std::string err = ReadHistory(Opts.Dest, Hist); !err.empty()) {
    return finish(kStatusExportFailed, "failed", err);
  }
  return std::nullopt;
}

// Chooses the snapshot the night is measured against and builds on, and
// whether it fetches every page: when asked (--full, or --full-every nights
// since the last full one), and when that snapshot has no manifest that can
// be trusted, since only a manifest says which files may be linked.
std::optional<int> Night::chooseBase() {
  std::vector<std::string> onDisk = ListSnapshots(SnapshotsDir);
  std::vector<HistoryEntry> ordered = OrderSnapshots(Hist, onDisk);
  std::string current = CurrentSnapshot(Opts.Dest);
  // Current, or the newest snapshot if current was lost (removed by hand, say).
  Previous = !current.empty() ? current : ordered.empty() ? "" : ordered.back().Name;
  warnVanished(onDisk);
  Job.Full = true;
  Job.NightsSinceFull = 0;
  Job.RefreshEvery = Opts.RefreshEvery;
  // What nights cut short fetched is not fetched again: taken up first, so
  // that the figure of the pauses leaves it out.
  takeUpPartials();
  Floor = LeastPauses(Manifest{}, true);
  if (!Previous.empty()) {
    Job.BaseName = Previous;
    Job.BaseDir = SnapshotsDir + "/" + Previous;
    openBase(manifestOf(Job.BaseDir));
  }
  // A link shares its file's mode, which must be the one the export would
  // give a new page file.
  mode_t mask = ::umask(0);
  ::umask(mask);
  Job.FileMode = 0644 & ~mask;
  return std::nullopt;
}

// Reads the head of the manifest at `path` of the snapshot built on: whether
// the night is full. Its entries are read by readBase, which opens it again:
// nothing of the reader is in the export child's copy of this process.
void Night::openBase(const std::string& path) {
  auto reader = std::make_unique<ManifestReader>();
  bool found = false;
  std::string err = reader->Open(path, found);
  if (err.empty() && !found) return;
  if (!err.empty()) {
    warning("manifest", err + "; this night fetches every page");
    return;
  }
  BaseFull = Opts.Full ||
             reader->NightsSinceFull() >= (Opts.FullEvery == 0 ? INT_MAX : Opts.FullEvery - 1);
  Job.BaseManifest = path;
  Job.Full = BaseFull;
  Job.NightsSinceFull = BaseFull ? 0 : reader->NightsSinceFull() + 1;
  BasePending = true;
}

// Reads the entries of the manifest whose head openBase read, one at a time (the
// export child reads it again as its plan walks the pages, so that it is
// held by neither): whether the night may link from it, the least pauses of
// the night, and what the snapshot holds; then the night's kind is known.
// At 50,000 pages this takes a sixth of a second, so the night runs it once
// its export child is forked, in the child's first pause. Returns whether
// the night builds on that manifest; once, later calls return the same.
bool Night::readBase() {
  if (BaseRead) return !Job.BaseManifest.empty();
  BaseRead = true;
  if (BasePending) {
    BasePending = false;
    ManifestReader reader;
    bool found = false;
    std::string err = reader.Open(Job.BaseManifest, found);
    if (err.empty() && !found) err = "manifest " + Quote(Job.BaseManifest) + " is gone";
    Measured counted;
    if (err.empty()) {
      CountedEntries entries(reader, counted);
      PauseFloor floor =
          LeastPauses(entries, BaseFull, BaseFull ? 0 : Opts.RefreshEvery, Job.Carried);
      err = reader.Fault();
      if (err.empty()) Floor = floor;
    }
    if (err.empty()) {
      counted.Name = Previous;
      Known.push_back(counted);
    } else {
      warning("manifest", err + "; this night fetches every page");
      Job.BaseManifest.clear();
      Job.Full = true;
      Job.NightsSinceFull = 0;
    }
  }
  Report.Kind = Job.Full ? "full" : "incremental";
  warnCannotFit();
  return !Job.BaseManifest.empty();
}

// A night whose pauses alone outlast --max-runtime ends at the limit however
// fast the wiki answers: said before it costs the wiki hours. Only what the
// snapshot built on shows is counted (a first night's lists alone).
void Night::warnCannotFit() {
  const PauseFloor& floor = Floor;
  if (floor.Total <= Opts.MaxRuntime) return;
  auto seconds = [](std::chrono::milliseconds d) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f s", static_cast<double>(d.count()) / 1000);
    return std::string(buf);
  };
  warning("cannot-fit", "the pauses alone of this " + Report.Kind + " night take at least " +
                            seconds(floor.Total) + " (" + std::to_string(floor.ListRequests) +
                            " list requests x 0.5 s, " + std::to_string(floor.Pages) +
                            " pages x 1/6 s), more than --max-runtime (" +
                            seconds(Opts.MaxRuntime) +
                            "): raise it, or the night ends at the "
                            "limit");
}

// Snapshots that the history or `current` names but that are gone from
// snapshots/ were removed behind the program's back: said once, by the night
// that finds them, before the history forgets them.
void Night::warnVanished(const std::vector<std::string>& onDisk) {
  std::set<std::string, std::less<>> present(onDisk.begin(), onDisk.end());
  std::string linked = CurrentLinkName(Opts.Dest);
  if (!linked.empty() && !present.count(linked)) {
    warning("vanished", "snapshot " + linked + ", which current named, is gone from " +
                            Quote(SnapshotsDir) + " (removed by hand?); " +
                            (Previous.empty() ? "this night starts afresh"
                                              : "this night builds on " + Previous));
  }
  for (const HistoryEntry& e : Hist.Promoted) {
    if (e.Name == linked || present.count(e.Name)) continue;
    warning("vanished", "snapshot " + e.Name + " is gone from " + Quote(SnapshotsDir) +
                            " (removed by hand?); the history forgets it");
  }
}

// Runs the export into a new unfinished folder, once more after
// --retry-after when the first one failed and there is time for it.
std::optional<int> Night::exportSnapshot() {
  Job.Settings.BaseUrl = Opts.BaseUrl;
  Job.Settings.TokenId = Opts.TokenId;
  Job.Settings.TokenSecret = Opts.TokenSecret;
  std::string firstError;
  // A night that ends before its export still tells what kind it was.
  auto failed = [this](std::string error) {
    readBase();
    return finish(kStatusExportFailed, "failed", std::move(error));
  };
  for (int attempt = 1;; ++attempt) {
    Name = SnapshotName(std::time(nullptr));
    // A retry takes up what the first attempt fetched too.
    if (attempt > 1) takeUpPartials();
    // Never the name of a folder taken up (a night begun in the second the
    // one before it was cut).
    for (int n = 2; std::find(Job.Partials.begin(), Job.Partials.end(),
                              SnapshotsDir + "/" + std::string(kUnfinishedPrefix) + Name) !=
                    Job.Partials.end();
         ++n) {
      Name = SnapshotName(std::time(nullptr)) + "-" + std::to_string(n);
    }
    UnfinishedName = std::string(kUnfinishedPrefix) + Name;
    Unfinished = SnapshotsDir + "/" + UnfinishedName;
    ::unlink(manifestOf(Unfinished).c_str());
    ::unlink(titlesOf(Unfinished).c_str());
    if (std::string err = RemoveTree(Unfinished); !err.empty()) return failed(err);
    struct stat st;
    // Made as the export makes its own folder, so that the snapshot is the
    // export's tree down to its top folder's mode.
    if (::mkdirat(SnapshotsFd, UnfinishedName.c_str(), kFolderMode) != 0 ||
        ::fstatat(SnapshotsFd, UnfinishedName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return failed("mkdir " + Quote(Unfinished) + ": " + std::strerror(errno));
    }
    UnfinishedId = {st.st_dev, st.st_ino};
    Job.Settings.ExportDir = Unfinished;
    Job.ManifestPath = manifestOf(Unfinished);
    Job.JournalPath = Unfinished + std::string(kJournalSuffix);
    // The messages of a first attempt that may be retried are held back: a
    // night that succeeds on its retry has nothing to mail.
    bool mayRetry = attempt == 1 && Opts.RetryAfter.has_value();
    // The rest of the manifest built on is read once the first child is
    // forked, while it takes the pause before its first request.
    std::function<bool()> confirmBase;
    if (!BaseRead) confirmBase = [this] { return readBase(); };
    Child = RunExportChild(Job, Opts.Quiet, SignalFd, Deadline, mayRetry, confirmBase);
    readBase();  // when no child could be forked
    if (Child.Outcome == ChildResult::Kind::Exported) break;
    keepOrDiscard();
    bool retry = mayRetry && Child.Outcome == ChildResult::Kind::Failed &&
                 Clock::now() + *Opts.RetryAfter < Deadline;
    // Held as the relay made them ready: credentials hidden, prefixed.
    if (!retry) WriteBy(STDERR_FILENO, Child.HeldErrors, std::max(OutputDeadline, Clock::now()));
    if (Child.Outcome == ChildResult::Kind::Stopped) stop(Child.Signal, Child.Error);
    if (Child.Outcome == ChildResult::Kind::TimedOut) {
      return finish(kStatusTimeLimit, "timeout", Child.Error);
    }
    if (!retry) return finish(kStatusExportFailed, "failed", Child.Error);
    firstError = Child.Error;
    say(STDOUT_FILENO, "folvane-backup: the export failed, trying once more in " +
                           std::to_string(Opts.RetryAfter->count()) + " s: " + Child.Error + "\n");
    if (int sig = WaitForStopSignal(SignalFd, *Opts.RetryAfter); sig != 0) {
      stop(sig, Child.Error + "; stopped while waiting to retry");
    }
  }
  // The pages this night wrote; the lists' count (pages deleted meanwhile
  // included) is what the check against "total" takes.
  Report.PagesListed = Child.Summary.Pages;
  Report.PagesFetched = Child.Summary.PagesWritten + Child.Summary.PagesSkipped;
  Report.PagesLinked = Child.Figures.Linked;
  Report.Pages = Child.Summary.PagesWritten;
  Report.Bytes = Child.Summary.Bytes;
  Report.Requests = Child.Summary.Requests;
  Report.SilentChanges = Child.Figures.SilentChanges;
  Report.PagesWithoutTime = Child.Figures.WithoutTime;
  Report.PagesDamaged = Child.Figures.Damaged;
  // Linked in place of a fetch, and fetched but the same as before.
  Report.Linked = Child.Figures.Linked + Child.Figures.Relinked;
  Report.Files = Child.Figures.Files;
  Report.Resumed = !Job.Partials.empty();
  Report.PagesRefreshed = Child.Figures.Refreshed;
  Report.PagesCarried = Child.Figures.Carried;
  if (!firstError.empty()) {
    warning("retry",
            "the export succeeded only on its retry; the first attempt failed: " + firstError);
  }
  if (Child.Figures.Damaged != 0) {
    warning("damaged", std::to_string(Child.Figures.Damaged) + " page files of snapshot " +
                           Job.BaseName +
                           " no longer matched their manifest and were fetched again "
                           "(changed on disk since their night); --verify checks every snapshot");
  }
  if (Report.SilentChanges != 0) {
    warning("silent-changes", std::to_string(Report.SilentChanges) +
                                  " pages changed behind an unchanged list record, which "
                                  "incremental nights miss; consider --refresh-every 1");
  }
  if (Report.PagesWithoutTime != 0) {
    warning("pages-without-time",
            std::to_string(Report.PagesWithoutTime) +
                " listed pages carry no updated_at in their list record, so no edit shows "
                "there: they are fetched every night");
  }
  return std::nullopt;
}

// Reads the journals of the folders that nights cut short left, so that
// the export links what they list (each file hashed first) rather than
// fetching it again: of a page listed in several, the newest night's line.
// A folder left with no page in that union is removed; one whose journal
// cannot be read is too, with a warning, and its pages are fetched again.
void Night::takeUpPartials() {
  Job.Partials.clear();
  Job.Carried = Manifest{};
  Job.CarriedFrom.clear();
  std::vector<std::pair<ManifestEntry, uint32_t>> all;  // each entry, and its folder's index
  std::vector<std::string> folders = ResumableFolders(SnapshotsDir);
  for (uint32_t i = 0; i < folders.size(); ++i) {
    Manifest journal;
    bool found = false;
    std::string path = SnapshotsDir + "/" + folders[i];
    std::string err = ReadJournal(path + std::string(kJournalSuffix), journal, found);
    if (!err.empty()) {
      warning("journal", err + "; the pages it lists are fetched again");
      removeUnfinished(folders[i]);
      continue;
    }
    for (ManifestEntry& e : journal.Entries) all.emplace_back(std::move(e), i);
  }
  // Newest folder first within an id: the first of each id wins.
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
    return a.first.Id != b.first.Id ? a.first.Id < b.first.Id : a.second < b.second;
  });
  std::vector<uint32_t> index(folders.size(), UINT32_MAX);
  // Held for the whole night, by the export child too: no room beyond them.
  Job.Carried.Entries.reserve(all.size());
  Job.CarriedFrom.reserve(all.size());
  for (size_t k = 0; k < all.size(); ++k) {
    if (k > 0 && all[k].first.Id == all[k - 1].first.Id) continue;
    uint32_t& at = index[all[k].second];
    if (at == UINT32_MAX) {
      at = static_cast<uint32_t>(Job.Partials.size());
      Job.Partials.push_back(SnapshotsDir + "/" + folders[all[k].second]);
    }
    Job.Carried.Entries.push_back(std::move(all[k].first));
    Job.CarriedFrom.push_back(at);
  }
  // A folder every page of which a newer night holds has nothing to give.
  for (uint32_t i = 0; i < folders.size(); ++i) {
    if (index[i] == UINT32_MAX) removeUnfinished(folders[i]);
  }
}

// The temporary files of the writes beside the unfinished folder (its
// journal's start, its manifest, its titles: "." and the folder's name, then
// ".tmp" at the end) that an export stopped or failed in the middle of one
// leaves. Its child has ended, and no other run writes here under the lock:
// each such file is this night's own and goes now, not with the next night.
void Night::removeWritesLeft() {
  int fd = ::openat(SnapshotsFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = fd < 0 ? nullptr : ::fdopendir(fd);
  if (dir == nullptr) {
    if (fd >= 0) ::close(fd);
    return;
  }
  const std::string prefix = "." + UnfinishedName + ".";
  std::vector<std::string> left;
  while (const dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name.starts_with(prefix) && name.ends_with(".tmp")) left.emplace_back(name);
  }
  ::closedir(dir);
  // Never a folder, and a link is removed, not followed.
  for (const std::string& name : left) ::unlinkat(SnapshotsFd, name.c_str(), 0);
}

// The pages this night fetched that the folders kept for the next night
// hold, into the report: their journals' entries fetched since the night
// began (the others were linked from a snapshot or a night before; one
// fetched later than now was linked from a night whose clock was set
// ahead), each page once however many attempts fetched it, and of them
// those whose line says the rolling refresh fetched them. A journal that
// cannot be read counts none.
void Night::countFetchedAndKept() {
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  std::vector<int64_t> fetched, refreshed;
  for (const std::string& folder : ResumableFolders(SnapshotsDir)) {
    Manifest journal;
    bool found = false;
    std::vector<int64_t> refreshLines;
    if (!ReadJournal(SnapshotsDir + "/" + folder + std::string(kJournalSuffix), journal, found,
                     &refreshLines)
             .empty()) {
      continue;
    }
    for (const ManifestEntry& e : journal.Entries) {
      if (e.FetchedNs < StartedRealNs || e.FetchedNs > now) continue;
      fetched.push_back(e.Id);
      if (std::binary_search(refreshLines.begin(), refreshLines.end(), e.Id)) {
        refreshed.push_back(e.Id);
      }
    }
  }
  auto distinct = [](std::vector<int64_t>& ids) {
    std::sort(ids.begin(), ids.end());
    return std::unique(ids.begin(), ids.end()) - ids.begin();
  };
  Report.PagesFetched = distinct(fetched);
  Report.PagesRefreshed = distinct(refreshed);
}

// Whether the unfinished folder is still the one this run made: a folder
// put in its place (by hand, or by a run that should not have been running)
// is never promoted.
std::optional<int> Night::checkOwnFolder() {
  struct stat st;
  if (::fstatat(SnapshotsFd, UnfinishedName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISDIR(st.st_mode) && std::pair(st.st_dev, st.st_ino) == UnfinishedId) {
    return std::nullopt;
  }
  return finish(kStatusExportFailed, "failed",
                Quote(Unfinished) +
                    " is not the folder this run exported into (removed or replaced meanwhile); "
                    "not promoted");
}

std::optional<int> Night::checkPromotion() {
  if (auto status = checkOwnFolder()) return status;
  // Measured against the snapshot chooseBase built on (Previous).
  std::vector<HistoryEntry> ordered = OrderSnapshots(Hist, ListSnapshots(SnapshotsDir));
  PromotionFacts facts = measuredFacts(Child.Summary, Report.Files, ordered, Previous,
                                       Child.Figures.BaseFiles, SnapshotsDir);
  facts.MinShare = Opts.MinShare;
  facts.AcceptShrink = acceptShrink();
  facts.AcceptMissingTotal = Opts.AcceptMissingTotal || AcceptsOnce(Hist, "missing-total");
  facts.AcceptEmpty = Opts.AcceptEmpty || AcceptsOnce(Hist, "empty");
  PromotionDecision decision = DecidePromotion(facts);
  if (!decision.Promote) {
    // Kept as it is, for inspection, until the next run clears it.
    return finish(kStatusRefused, "refused", decision.Reason + "; kept in " + Quote(Unfinished));
  }
  return std::nullopt;
}

// Renames the unfinished folder to its snapshot name and points `current` at it.
std::optional<int> Night::promote() {
  // The last moment a stop leaves everything as it was; from here the two
  // renames run to their end.
  if (int sig = WaitForStopSignal(SignalFd, std::chrono::milliseconds(0)); sig != 0) {
    discard();
    stop(sig, "stopped before promotion");
  }
  if (auto status = checkOwnFolder()) return status;
  std::string final;
  if (std::string err = FreeSnapshotName(SnapshotsDir, Name, final); !err.empty()) {
    discard();
    return finish(kStatusExportFailed, "failed", err);
  }
  std::string finalPath = SnapshotsDir + "/" + final;
  // Recorded before it exists under its name: a snapshot is never there
  // without its place in the order (an entry whose folder never came is
  // dropped by the next night).
  RecordPromotion(Hist, {final, std::time(nullptr), Report.Files, acceptShrink()});
  // What --accept-once recorded was for this night: spent with its promotion.
  Hist.AcceptOnce.clear();
  if (std::string err = WriteHistory(Opts.Dest, Hist); !err.empty()) {
    discard();
    return finish(kStatusExportFailed, "failed", err);
  }
  // Before the folder: a snapshot is never there without its manifest, even
  // when the run is killed between the two. A manifest whose folder never
  // came is a leftover the next night removes, before it picks a name. Lost,
  // it costs the next night its links, not its snapshot.
  if (::renameat(SnapshotsFd, manifestOf(UnfinishedName).c_str(), SnapshotsFd,
                 manifestOf(final).c_str()) != 0) {
    warning("manifest", "rename " + Quote(manifestOf(Unfinished)) + ": " + std::strerror(errno) +
                            "; the next night fetches every page");
  }
  if (::renameat(SnapshotsFd, UnfinishedName.c_str(), SnapshotsFd, final.c_str()) != 0) {
    int err = errno;
    discard();
    ::unlinkat(SnapshotsFd, manifestOf(final).c_str(), 0);
    return finish(kStatusExportFailed, "failed",
                  "rename " + Quote(Unfinished) + ": " + std::strerror(err));
  }
  // Lost, it costs the snapshot's page names in --changes and --history only.
  if (::renameat(SnapshotsFd, titlesOf(UnfinishedName).c_str(), SnapshotsFd,
                 titlesOf(final).c_str()) != 0 &&
      errno != ENOENT) {
    warning("manifest", "rename " + Quote(titlesOf(Unfinished)) + ": " + std::strerror(errno) +
                            "; the snapshot's page names are not kept");
  }
  // The journal told the story of an unfinished folder; the night taken up
  // is whole now.
  ::unlinkat(SnapshotsFd, (UnfinishedName + std::string(kJournalSuffix)).c_str(), 0);
  for (const std::string& dir : Job.Partials) removeUnfinished(dir.substr(dir.rfind('/') + 1));
  if (std::string err = SwitchCurrent(Opts.Dest, final); !err.empty()) {
    // Complete, but not current: removed again, since no retention would
    // count it against `current` (its entry in the history goes with the
    // next night's look at what is on disk).
    if (std::string removeErr = RemoveSnapshot(SnapshotsDir, final); !removeErr.empty()) {
      warning("leftover", removeErr);
    }
    return finish(kStatusExportFailed, "failed", err);
  }
  SyncDir(SnapshotsDir);
  SyncDir(Opts.Dest);
  Report.Snapshot = final;
  Known.push_back({final, Child.Figures.Files, Child.Figures.FileBytes});
  return std::nullopt;
}

// Only once the new snapshot is current: a failure here never costs the
// night its success.
void Night::prune() {
  std::vector<std::string> onDisk = ListSnapshots(SnapshotsDir);
  RetentionRules rules{Opts.Keep, Opts.KeepDaily, Opts.KeepWeekly, Opts.KeepMonthly};
  for (const std::string& old : SnapshotsToPrune(OrderSnapshots(Hist, onDisk), rules, Hist.Pins,
                                                 {StartCurrent, Report.Snapshot})) {
    if (std::string err = RemoveSnapshot(SnapshotsDir, old); !err.empty()) {
      warning("prune", err);
    }
  }
  ForgetMissing(Hist, ListSnapshots(SnapshotsDir));
  if (std::string err = WriteHistory(Opts.Dest, Hist); !err.empty()) warning("history", err);
}

// --check-secret-file: the checks a night makes on its secret file, for the
// original of the copy that systemd hands the unit (whose mode is the
// copy's own). Nothing is kept of the secret.
int checkSecretFile(const Settings& given, const std::string& file) {
  if (given.size() != 1) {
    PrintError("--check-secret-file takes no other option");
    return kStatusBadSettings;
  }
  std::string secret;
  std::string problem = ReadSecretFile(file, secret);
  std::fill(secret.begin(), secret.end(), '\0');
  if (!problem.empty()) {
    PrintError("--check-secret-file: " + Quote(file) + ": " + problem);
    return kStatusBadSettings;
  }
  return 0;
}

// A change made by hand, under the lock like a night, so that no night
// rewrites the history or switches `current` meanwhile.
int runByHand(const Options& opts) {
  std::string error;
  int lockFd = LockDestination(opts.Dest, false, error);
  if (lockFd == -1) {
    PrintError(LockHeldText(opts.Dest) + "; try again once it has ended");
    return kStatusLocked;
  }
  if (lockFd < 0) {
    PrintError(error);
    return kStatusExportFailed;
  }
  int status = opts.Run == Mode::AcceptOnce ? AcceptOnceByHand(opts) : ChangeHistoryByHand(opts);
  ::close(lockFd);
  return status;
}

}  // namespace

int RunNight(const Options& opts) {
  Night night(opts);
  night.SignalFd = BlockSignals();
  if (night.SignalFd < 0) {
    PrintError(std::string("signalfd: ") + std::strerror(errno));
    return kStatusExportFailed;
  }
  night.Started = Clock::now();
  night.Deadline = night.Started + opts.MaxRuntime;
  night.OutputDeadline = night.Deadline;
  if (auto status = night.lock()) return *status;
  night.StartCurrent = CurrentSnapshot(opts.Dest);
  night.SnapshotsDir = opts.Dest + "/snapshots";
  night.Report.Start = std::time(nullptr);
  night.StartedRealNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  night.begin();

  for (auto step : {&Night::cleanUp, &Night::chooseBase, &Night::exportSnapshot,
                    &Night::checkPromotion, &Night::promote}) {
    if (auto status = (night.*step)()) return *status;
  }
  night.prune();
  return night.finish(kStatusSnapshot, "success");
}

int BackupMain(int argc, char** argv) {
  OpenMissingStandardFiles();
  // Read before the environment goes: whether output goes to the journal.
  NoteJournalStream(std::getenv("JOURNAL_STREAM"));
  HardenProcess();
  IgnoreBrokenPipe();

  const int first = argc > 0 ? 1 : 0;
  std::vector<std::string> args(argv + first, argv + argc);
  CommandLine line = ParseCommandLine(args);
  // A password in the base URL leaves the process table as soon as it is read.
  for (const FlagValueSpan& span : line.Spans) {
    if (span.Name != "base-url") continue;
    char* arg = argv[first + static_cast<int>(span.Arg)];
    if (auto pw = url::PasswordSpan(std::string_view(arg + span.Offset, span.Length))) {
      WipeArgument(arg, span.Offset + pw->first, pw->second - pw->first);
    }
  }
  switch (line.Outcome) {
    case CommandOutcome::Help:
      WriteAll(STDOUT_FILENO, ForJournal(STDOUT_FILENO, kPriorityInfo, HelpText()));
      return 0;
    case CommandOutcome::Version:
      PrintInfo("folvane-backup " FOLVANE_VERSION);
      return 0;
    case CommandOutcome::Error:
      PrintError(line.Message);
      WriteAll(STDERR_FILENO, ForJournal(STDERR_FILENO, kPriorityError,
                                         "Try 'folvane-backup --help' for more information.\n"));
      return kStatusBadSettings;
    case CommandOutcome::Run:
      break;
  }

  if (auto it = line.Given.find("check-secret-file"); it != line.Given.end()) {
    return checkSecretFile(line.Given, it->second.Value);
  }
  Settings fromFile;
  if (auto it = line.Given.find("config"); it != line.Given.end()) {
    if (std::string err = ReadConfigFile(it->second.Value, fromFile); !err.empty()) {
      PrintError(err);
      return kStatusBadSettings;
    }
  }
  Options options;
  if (std::string err = ResolveOptions(line.Given, fromFile, options); !err.empty()) {
    PrintError(err);
    return kStatusBadSettings;
  }
  Settings origins = fromFile;
  for (const auto& [key, setting] : line.Given) origins[key] = setting;
  if (std::string err = CheckFiles(origins, options); !err.empty()) {
    PrintError(err);
    return kStatusBadSettings;
  }
  if (options.Run == Mode::Verify) return RunVerify(options);
  if (options.Run == Mode::Changes) return RunChanges(options);
  if (options.Run == Mode::List) return RunList(options);
  if (options.Run == Mode::History) return RunHistory(options);
  if (options.Run != Mode::Night) return runByHand(options);
  return RunNight(options);
}

}  // namespace folvane::backup
