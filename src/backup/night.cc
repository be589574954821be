#include "backup/night.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>

#include "backup/child.h"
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
  const Options& Opts;
  std::string SnapshotsDir;
  RunReport Report;
  Clock::time_point Started;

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
};

}  // namespace

int RunNight(const Options& opts) {
  int signalFd = BlockSignals();
  if (signalFd < 0) {
    printError(std::string("signalfd: ") + std::strerror(errno));
    return kStatusExportFailed;
  }
  std::string error;
  int lockFd = takeLock(opts.Dest, error);
  if (lockFd == -1) {
    printError("another run is backing up into " + Quote(opts.Dest) + " (it holds " +
               Quote(opts.Dest + "/.lock") + "); this one stops");
    return kStatusLocked;
  }
  if (lockFd < 0) {
    printError(error);
    return kStatusExportFailed;
  }

  Night night{opts, opts.Dest + "/snapshots", {}, Clock::now()};
  night.Report.Start = std::time(nullptr);
  night.Report.LastSuccess = LastSuccessIn(readSmallFile(opts.Dest + "/status.json"));
  const Clock::time_point deadline = night.Started + opts.MaxRuntime;

  if (int err = MakeDirs(night.SnapshotsDir, 0755); err != 0) {
    return night.finish(kStatusExportFailed, "failed",
                        "mkdir " + Quote(night.SnapshotsDir) + ": " + std::strerror(err));
  }
  // Under the lock nobody else writes here: whatever is unfinished was left
  // by a run that was killed, or refused by the last one.
  if (std::string err = RemoveLeftovers(opts.Dest, night.SnapshotsDir); !err.empty()) {
    return night.finish(kStatusExportFailed, "failed", err);
  }

  ExportSettings settings{opts.BaseUrl, opts.TokenId, opts.TokenSecret, ""};
  std::string name, unfinished;
  ChildResult child;
  for (int attempt = 1;; ++attempt) {
    name = SnapshotName(std::time(nullptr));
    unfinished = night.SnapshotsDir + "/" + std::string(kUnfinishedPrefix) + name;
    if (std::string err = RemoveTree(unfinished); !err.empty()) {
      return night.finish(kStatusExportFailed, "failed", err);
    }
    if (::mkdir(unfinished.c_str(), 0755) != 0) {
      return night.finish(kStatusExportFailed, "failed",
                          "mkdir " + Quote(unfinished) + ": " + std::strerror(errno));
    }
    settings.ExportDir = unfinished;
    child = RunExportChild(settings, opts.Quiet, signalFd, deadline);
    if (child.Outcome == ChildResult::Kind::Exported) break;
    RemoveTree(unfinished);
    if (child.Outcome == ChildResult::Kind::Stopped) {
      night.finish(128 + child.Signal, "stopped", child.Error);
      EndBySignal(child.Signal);
    }
    if (child.Outcome == ChildResult::Kind::TimedOut) {
      return night.finish(kStatusTimeLimit, "timeout", child.Error);
    }
    if (attempt > 1 || !opts.RetryAfter || Clock::now() + *opts.RetryAfter >= deadline) {
      return night.finish(kStatusExportFailed, "failed", child.Error);
    }
    printError("the export failed; trying once more in " +
               std::to_string(opts.RetryAfter->count()) + " s");
    if (int sig = WaitForStopSignal(signalFd, *opts.RetryAfter); sig != 0) {
      night.finish(128 + sig, "stopped", child.Error + "; stopped while waiting to retry");
      EndBySignal(sig);
    }
  }

  // The pages this night wrote; the lists' count (pages deleted meanwhile
  // included) is what the check against "total" takes.
  night.Report.Pages = child.Summary.PagesWritten;
  night.Report.Bytes = child.Summary.Bytes;
  std::string current = CurrentSnapshot(opts.Dest);
  std::vector<std::string> existing = ListSnapshots(night.SnapshotsDir);
  // What the new export is measured against and linked to: current, or the
  // newest snapshot if current was lost (removed by hand, say).
  std::string previous = !current.empty() ? current : existing.empty() ? "" : existing.back();
  PromotionFacts facts;
  facts.Books = child.Summary.Books;
  facts.BooksTotal = child.Summary.BooksTotal;
  facts.Chapters = child.Summary.Chapters;
  facts.ChaptersTotal = child.Summary.ChaptersTotal;
  facts.Pages = child.Summary.Pages;
  facts.PagesTotal = child.Summary.PagesTotal;
  facts.NewPageFiles = CountFiles(unfinished);
  facts.CurrentPageFiles = previous.empty() ? 0 : CountFiles(night.SnapshotsDir + "/" + previous);
  facts.MinShare = opts.MinShare;
  facts.AcceptShrink = opts.AcceptShrink;
  PromotionDecision decision = DecidePromotion(facts);
  if (!decision.Promote) {
    // Kept as it is, for inspection, until the next run clears it.
    return night.finish(kStatusRefused, "refused",
                        decision.Reason + "; kept in " + Quote(unfinished));
  }

  if (!previous.empty()) {
    if (std::string err =
            LinkUnchanged(unfinished, night.SnapshotsDir + "/" + previous, night.Report.Linked);
        !err.empty()) {
      RemoveTree(unfinished);
      return night.finish(kStatusExportFailed, "failed", err);
    }
  }
  // The last moment a stop leaves everything as it was; from here the two
  // renames run to their end.
  if (int sig = WaitForStopSignal(signalFd, std::chrono::milliseconds(0)); sig != 0) {
    RemoveTree(unfinished);
    night.finish(128 + sig, "stopped", "stopped before promotion");
    EndBySignal(sig);
  }
  std::string final = FreeSnapshotName(night.SnapshotsDir, name);
  std::string finalPath = night.SnapshotsDir + "/" + final;
  if (::rename(unfinished.c_str(), finalPath.c_str()) != 0) {
    int err = errno;
    RemoveTree(unfinished);
    return night.finish(kStatusExportFailed, "failed",
                        "rename " + Quote(unfinished) + ": " + std::strerror(err));
  }
  if (std::string err = SwitchCurrent(opts.Dest, final); !err.empty()) {
    // Complete, but not current: the next run's retention treats it as one
    // more snapshot, and nothing else was changed.
    return night.finish(kStatusExportFailed, "failed", err);
  }
  SyncDir(night.SnapshotsDir);
  SyncDir(opts.Dest);
  night.Report.Snapshot = final;

  for (const std::string& old :
       SnapshotsToRemove(ListSnapshots(night.SnapshotsDir), opts.Keep, final)) {
    if (std::string err = RemoveSnapshot(night.SnapshotsDir, old); !err.empty()) printError(err);
  }
  int status = night.finish(kStatusSnapshot, "success");
  ::close(lockFd);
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
