// The export child: the export runs in a process forked from this one (never
// exec'd, so that the secret stays in memory and off every command line),
// while this process supervises it. The child's standard error comes through
// a pipe, is passed on and its first line kept; its summary comes back
// through a second pipe. Termination signals and the child's end are read
// from a signalfd, so the supervisor stays one thread and never calls the
// abort.
#pragma once

#include <chrono>
#include <string>

#include "backup/snapshot-export.h"
#include "export.h"

namespace folvane::backup {

// How long a child that was sent SIGTERM gets to remove its temporary files
// before it is killed.
inline constexpr std::chrono::seconds kStopGrace{10};

// Blocks SIGINT, SIGTERM, SIGHUP and SIGCHLD and returns a descriptor that
// reads them, or -1 with errno set.
// REQUIRES: the process has one thread.
int BlockSignals();

// The termination signal waiting on `signalFd`, or 0 when there is none
// after waiting `wait`. SIGCHLD is consumed and ignored.
int WaitForStopSignal(int signalFd, std::chrono::milliseconds wait);

struct ChildResult {
  enum class Kind { Exported, Failed, TimedOut, Stopped };
  Kind Outcome = Kind::Failed;
  ExportSummary Summary;    // for Exported
  SnapshotFigures Figures;  // for Exported
  std::string Error;        // the first line of the child's standard error, or what ended it
  int Signal = 0;           // for Stopped: the signal this process received
};

// Runs the export of `job` (ExportSnapshot) in a forked child and waits for its end. The
// child's standard output is this process's, or /dev/null when `quiet`. Past
// `deadline`, or on a termination signal read from `signalFd`, the child is
// sent SIGTERM and, after kStopGrace, SIGKILL.
// REQUIRES: the process has one thread; BlockSignals made `signalFd`.
ChildResult RunExportChild(const SnapshotJob& job, bool quiet, int signalFd,
                           std::chrono::steady_clock::time_point deadline);

}  // namespace folvane::backup
