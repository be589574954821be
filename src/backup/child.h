// The export child: the export runs in a process forked from this one (never
// exec'd, so that the secret stays in memory and off every command line),
// while this process supervises it. The child's standard output and error
// come through pipes and are passed on (relay.h: credentials hidden, never
// waiting past the deadline), the first line of its error and an abort's
// "request: " line kept; its summary comes back through a third pipe. Termination signals and the
// child's end are read from a signalfd, so the supervisor stays one thread and never calls the
// abort.
#pragma once

#include <chrono>
#include <functional>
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
  // The first line of the child's standard error, with the abort's
  // "request: " line after "; " when there is one; or what ended it.
  std::string Error;
  std::string HeldErrors;  // with `holdErrors`: what the child wrote to standard error
  int Signal = 0;          // for Stopped: the signal this process received
};

// Runs the export of `job` (ExportSnapshot) in a forked child and waits for
// its end. The
// child's standard output goes to this process's, or to /dev/null when
// `quiet`; its standard error to this process's, or is held back into
// HeldErrors when `holdErrors` (a failure that will be retried). Past
// `deadline`, or on a termination signal read from `signalFd`, the child is
// sent SIGTERM and, after kStopGrace, SIGKILL; output that finds no room by
// the deadline is dropped.
// With `confirmBase`, the child is forked before the manifest of the
// snapshot built on (job.BaseManifest) has been read past its head: this
// process runs confirmBase as soon as the child is forked, while the child
// takes its first pause, and before it passes on any of the child's output;
// its answer (false: the night cannot build on that manifest and fetches
// every page) goes to the child, which waits for it before its plan.
// REQUIRES: the process has one thread; BlockSignals made `signalFd`.
// The child frees what its plan took of `job` (ExportSnapshot), in its own
// copy of this process's memory only.
ChildResult RunExportChild(SnapshotJob& job, bool quiet, int signalFd,
                           std::chrono::steady_clock::time_point deadline, bool holdErrors = false,
                           const std::function<bool()>& confirmBase = {});

}  // namespace folvane::backup
