#include "backup/night.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <optional>

#include "backup/child.h"
#include "backup/manifest.h"
#include "backup/promotion.h"
#include "backup/report.h"
#include "backup/snapshots.h"
#include "console.h"
#include "file-io.h"
#include "process.h"
#include "quote.h"
#include "url.h"

#ifndef FOLVANE_VERSION
#define FOLVANE_VERSION "unknown"
#endif

namespace folvane::backup {
namespace {

using Clock = std::chrono::steady_clock;

void printError(const std::string& message) {
  WriteAll(STDERR_FILENO, "folvane-backup: " + message + "\n");
}

std::string readSmallFile(const std::string& path) {
  std::string text;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0 && text.size() < 65536) {
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

// Takes the destination's lock without waiting. Returns the descriptor, -1
// when another run holds it, or -2 with `error` set.
int takeLock(const std::string& dest, std::string& error) {
  std::string path = dest + "/.lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    error = "open " + Quote(path) + ": " + std::strerror(errno);
    return -2;
  }
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return -1;
    error = "lock " + Quote(path) + ": " + std::strerror(err);
    return -2;
  }
  return fd;
}

struct Night {
  explicit Night(const Options& opts) : Opts(opts) {}

  const Options& Opts;
  int SignalFd = -1;
  std::string SnapshotsDir;
  RunReport Report;
  Clock::time_point Started;
  Clock::time_point Deadline;
  int LockFd = -1;
  std::string Name;        // the snapshot's name as the export began
  std::string Unfinished;  // the folder the export writes into
  std::string Previous;    // the snapshot measured against and linked to, "" for none
  SnapshotJob Job;         // what the export child does
  ChildResult Child;

  std::string manifestOf(const std::string& folder) const {
    return folder + std::string(kManifestSuffix);
  }
  // Removes the unfinished folder and its manifest.
  void discard() {
    RemoveTree(Unfinished);
    ::unlink(manifestOf(Unfinished).c_str());
  }

  int finish(int status, std::string result, std::string error = "") {
    Report.Status = status;
    Report.Result = std::move(result);
    Report.Error = std::move(error);
    Report.End = std::time(nullptr);
    Report.DurationSeconds = std::chrono::duration<double>(Clock::now() - Started).count();
    if (status == kStatusSnapshot) Report.LastSuccess = Report.End;
    Report.Snapshots = static_cast<int64_t>(ListSnapshots(SnapshotsDir).size());
    if (std::string err = WriteReports(Report, Opts.Dest, Opts.MetricsFile); !err.empty()) {
      printError(err);
    }
    PrintLine(SummaryLine(Report));
    return status;
  }

  // Ends the process by `sig` once the status file says the run was stopped.
  [[noreturn]] void stop(int sig, std::string error) {
    finish(128 + sig, "stopped", std::move(error));
    EndBySignal(sig);
  }

  // Each step returns nothing when the night goes on, or the exit status it
  // ended with.
  std::optional<int> lock();
  std::optional<int> cleanUp();
  std::optional<int> chooseBase();
  std::optional<int> exportSnapshot();
  std::optional<int> checkPromotion();
  std::optional<int> linkUnchanged();
  std::optional<int> promote();
  void prune();
};

// Takes the lock; a run that finds it held stops at once and reports nothing,
// since the status file is the other run's.
std::optional<int> Night::lock() {
  std::string error;
  LockFd = takeLock(Opts.Dest, error);
  if (LockFd == -1) {
    printError("another run is backing up into " + Quote(Opts.Dest) + " (it holds " +
               Quote(Opts.Dest + "/.lock") + "); this one stops");
    return kStatusLocked;
  }
  if (LockFd < 0) {
    printError(error);
    return kStatusExportFailed;
  }
  return std::nullopt;
}

std::optional<int> Night::cleanUp() {
  if (int err = MakeDirs(SnapshotsDir, 0755); err != 0) {
    return finish(kStatusExportFailed, "failed",
                  "mkdir " + Quote(SnapshotsDir) + ": " + std::strerror(err));
  }
  // Under the lock nobody else writes here: whatever is unfinished was left
  // by a run that was killed, or refused by the last one.
  if (std::string err = RemoveLeftovers(Opts.Dest, SnapshotsDir); !err.empty()) {
    return finish(kStatusExportFailed, "failed", err);
  }
  return std::nullopt;
}

// Chooses the snapshot the night is measured against and builds on, and
// whether it fetches every page: when asked (--full, or --full-every nights
// since the last full one), and when that snapshot has no manifest that can
// be trusted, since only a manifest says which files may be linked.
std::optional<int> Night::chooseBase() {
  std::string current = CurrentSnapshot(Opts.Dest);
  std::vector<std::string> existing = ListSnapshots(SnapshotsDir);
  // Current, or the newest snapshot if current was lost (removed by hand, say).
  Previous = !current.empty() ? current : existing.empty() ? "" : existing.back();
  Job.Full = true;
  Job.NightsSinceFull = 0;
  if (!Previous.empty()) {
    Job.BaseName = Previous;
    Job.BaseDir = SnapshotsDir + "/" + Previous;
    bool found = false;
    if (std::string err = ReadManifest(manifestOf(Job.BaseDir), Job.Base, found); !err.empty()) {
      printError(err + "; this night fetches every page");
    } else if (found && !Opts.Full && Job.Base.NightsSinceFull + 1 < Opts.FullEvery) {
      Job.Full = false;
      Job.NightsSinceFull = Job.Base.NightsSinceFull + 1;
    }
  }
  // A link shares its file's mode, which must be the one the export would
  // give a new page file.
  mode_t mask = ::umask(0);
  ::umask(mask);
  Job.FileMode = 0644 & ~mask;
  Report.Kind = Job.Full ? "full" : "incremental";
  return std::nullopt;
}

// Runs the export into a new unfinished folder, once more after
// --retry-after when the first one failed and there is time for it.
std::optional<int> Night::exportSnapshot() {
  Job.Settings.BaseUrl = Opts.BaseUrl;
  Job.Settings.TokenId = Opts.TokenId;
  Job.Settings.TokenSecret = Opts.TokenSecret;
  for (int attempt = 1;; ++attempt) {
    Name = SnapshotName(std::time(nullptr));
    Unfinished = SnapshotsDir + "/" + std::string(kUnfinishedPrefix) + Name;
    ::unlink(manifestOf(Unfinished).c_str());
    if (std::string err = RemoveTree(Unfinished); !err.empty()) {
      return finish(kStatusExportFailed, "failed", err);
    }
    if (::mkdir(Unfinished.c_str(), 0755) != 0) {
      return finish(kStatusExportFailed, "failed",
                    "mkdir " + Quote(Unfinished) + ": " + std::strerror(errno));
    }
    Job.Settings.ExportDir = Unfinished;
    Job.ManifestPath = manifestOf(Unfinished);
    Child = RunExportChild(Job, Opts.Quiet, SignalFd, Deadline);
    if (Child.Outcome == ChildResult::Kind::Exported) break;
    discard();
    if (Child.Outcome == ChildResult::Kind::Stopped) stop(Child.Signal, Child.Error);
    if (Child.Outcome == ChildResult::Kind::TimedOut) {
      return finish(kStatusTimeLimit, "timeout", Child.Error);
    }
    if (attempt > 1 || !Opts.RetryAfter || Clock::now() + *Opts.RetryAfter >= Deadline) {
      return finish(kStatusExportFailed, "failed", Child.Error);
    }
    printError("the export failed; trying once more in " +
               std::to_string(Opts.RetryAfter->count()) + " s");
    if (int sig = WaitForStopSignal(SignalFd, *Opts.RetryAfter); sig != 0) {
      stop(sig, Child.Error + "; stopped while waiting to retry");
    }
  }
  // The pages this night wrote; the lists' count (pages deleted meanwhile
  // included) is what the check against "total" takes.
  Report.PagesFetched = Child.Summary.PagesWritten + Child.Summary.PagesSkipped;
  Report.PagesLinked = Child.Figures.Linked;
  Report.Pages = Child.Summary.PagesWritten + Child.Figures.Linked;
  Report.Bytes = Child.Summary.Bytes;
  Report.Requests = Child.Summary.Requests;
  Report.SilentChanges = Child.Figures.SilentChanges;
  return std::nullopt;
}

std::optional<int> Night::checkPromotion() {
  PromotionFacts facts;
  facts.Books = Child.Summary.Books;
  facts.BooksTotal = Child.Summary.BooksTotal;
  facts.Chapters = Child.Summary.Chapters;
  facts.ChaptersTotal = Child.Summary.ChaptersTotal;
  facts.Pages = Child.Summary.Pages;
  facts.PagesTotal = Child.Summary.PagesTotal;
  facts.NewPageFiles = CountFiles(Unfinished);
  facts.CurrentPageFiles = Previous.empty() ? 0 : CountFiles(SnapshotsDir + "/" + Previous);
  facts.MinShare = Opts.MinShare;
  facts.AcceptShrink = Opts.AcceptShrink;
  PromotionDecision decision = DecidePromotion(facts);
  if (!decision.Promote) {
    // Kept as it is, for inspection, until the next run clears it.
    return finish(kStatusRefused, "refused", decision.Reason + "; kept in " + Quote(Unfinished));
  }
  return std::nullopt;
}

std::optional<int> Night::linkUnchanged() {
  Report.Linked = Child.Figures.Linked;  // linked already, in place of a fetch
  if (Previous.empty()) return std::nullopt;
  int64_t before = Report.Linked;
  std::string err = LinkUnchanged(Unfinished, SnapshotsDir + "/" + Previous, Report.Linked);
  // A file replaced by its older copy has that copy's modification time.
  if (err.empty() && Report.Linked != before)
    err = RestatManifest(manifestOf(Unfinished), Unfinished);
  if (!err.empty()) {
    discard();
    return finish(kStatusExportFailed, "failed", err);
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
  std::string final = FreeSnapshotName(SnapshotsDir, Name);
  std::string finalPath = SnapshotsDir + "/" + final;
  if (::rename(Unfinished.c_str(), finalPath.c_str()) != 0) {
    int err = errno;
    discard();
    return finish(kStatusExportFailed, "failed",
                  "rename " + Quote(Unfinished) + ": " + std::strerror(err));
  }
  // After the folder, so that no manifest is ever beside a folder it does not
  // describe; lost, it costs the next night its links, not its snapshot.
  if (::rename(manifestOf(Unfinished).c_str(), manifestOf(finalPath).c_str()) != 0) {
    printError("rename " + Quote(manifestOf(Unfinished)) + ": " + std::strerror(errno) +
               "; the next night fetches every page");
  }
  if (std::string err = SwitchCurrent(Opts.Dest, final); !err.empty()) {
    // Complete, but not current: the next run's retention treats it as one
    // more snapshot, and nothing else was changed.
    return finish(kStatusExportFailed, "failed", err);
  }
  SyncDir(SnapshotsDir);
  SyncDir(Opts.Dest);
  Report.Snapshot = final;
  return std::nullopt;
}

// Only once the new snapshot is current: a failure here never costs the
// night its success.
void Night::prune() {
  for (const std::string& old :
       SnapshotsToRemove(ListSnapshots(SnapshotsDir), Opts.Keep, Report.Snapshot)) {
    if (std::string err = RemoveSnapshot(SnapshotsDir, old); !err.empty()) printError(err);
  }
}

}  // namespace

int RunNight(const Options& opts) {
  Night night(opts);
  night.SignalFd = BlockSignals();
  if (night.SignalFd < 0) {
    printError(std::string("signalfd: ") + std::strerror(errno));
    return kStatusExportFailed;
  }
  if (auto status = night.lock()) return *status;
  night.SnapshotsDir = opts.Dest + "/snapshots";
  night.Started = Clock::now();
  night.Deadline = night.Started + opts.MaxRuntime;
  night.Report.Start = std::time(nullptr);
  night.Report.LastSuccess = LastSuccessIn(readSmallFile(opts.Dest + "/status.json"));

  for (auto step : {&Night::cleanUp, &Night::chooseBase, &Night::exportSnapshot,
                    &Night::checkPromotion, &Night::linkUnchanged, &Night::promote}) {
    if (auto status = (night.*step)()) return *status;
  }
  night.prune();
  int status = night.finish(kStatusSnapshot, "success");
  ::close(night.LockFd);
  return status;
}

int BackupMain(int argc, char** argv) {
  OpenMissingStandardFiles();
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
      WriteAll(STDOUT_FILENO, HelpText());
      return 0;
    case CommandOutcome::Version:
      WriteAll(STDOUT_FILENO, "folvane-backup " FOLVANE_VERSION "\n");
      return 0;
    case CommandOutcome::Error:
      printError(line.Message);
      WriteAll(STDERR_FILENO, "Try 'folvane-backup --help' for more information.\n");
      return kStatusBadSettings;
    case CommandOutcome::Run:
      break;
  }

  Settings fromFile;
  if (auto it = line.Given.find("config"); it != line.Given.end()) {
    if (std::string err = ReadConfigFile(it->second.Value, fromFile); !err.empty()) {
      printError(err);
      return kStatusBadSettings;
    }
  }
  Options options;
  if (std::string err = ResolveOptions(line.Given, fromFile, options); !err.empty()) {
    printError(err);
    return kStatusBadSettings;
  }
  Settings origins = fromFile;
  for (const auto& [key, setting] : line.Given) origins[key] = setting;
  if (std::string err = CheckFiles(origins, options); !err.empty()) {
    printError(err);
    return kStatusBadSettings;
  }
  return RunNight(options);
}

}  // namespace folvane::backup
