/*
 * Carries out the history changes an administrator asks for on the command line. Both entry points
 * read the history into memory, edit that copy and write it back whole, so nothing on disk changes
 * until writeHistory runs. They take no lock themselves: runByHand holds the destination's lock
 * around them, which keeps a night from rewriting the history in between. A rollback goes one step
 * further and switches current once its pin is written.
 */
#include "backup/modes.h"

#include <unistd.h>

#include <algorithm>

#include "backup/destination.h"
#include "backup/history.h"
#include "backup/journal.h"
#include "backup/snapshots.h"
#include "console.h"
#include "file-io.h"
#include "quote.h"

namespace folvane::backup {
namespace {

int failed(const std::string& message) {
  PrintError(message);
  return kStatusExportFailed;
}

const char* optionOf(Mode mode) {
  return mode == Mode::Rollback ? "--rollback" : mode == Mode::Pin ? "--pin" : "--unpin";
}

// The history file replaced, and given to the destination's owner when root
// changed it for them.
std::string writeHistory(const std::string& dest, const History& history) {
  if (std::string err = WriteHistory(dest, history); !err.empty()) return err;
  // An error here comes after the file was replaced: the caller reports failure although the
  // change is already in the history.
  return GiveToOwner(dest, kHistoryFile);
}

}  // namespace

int ChangeHistoryByHand(const Options& opts) {
  const std::string& name = opts.ModeSnapshot;
  const std::string snapshotsDir = opts.Dest + "/snapshots";
  History history;
  if (std::string err = ReadHistory(opts.Dest, history); !err.empty()) return failed(err);
  std::vector<std::string> onDisk = ListSnapshots(snapshotsDir);
  // Asked before the snapshots removed by hand are forgotten: a pin of one
  // of them is taken off as asked, not reported as never there.
  const bool wasPinned = IsPinned(history, name);
  // Only the copy in memory changes here; the early returns below leave the file with its old
  // entries.
  ForgetMissing(history, onDisk);

  if (opts.Run == Mode::Unpin) {
    if (!wasPinned) {
      PrintInfo("folvane-backup: snapshot " + name + " was not pinned");
      return kStatusSnapshot;
    }
    Unpin(history, name);
    if (std::string err = writeHistory(opts.Dest, history); !err.empty()) return failed(err);
    if (std::find(onDisk.begin(), onDisk.end(), name) == onDisk.end()) {
      PrintInfo("folvane-backup: snapshot " + name + " is no longer pinned; it is gone from " +
                Quote(snapshotsDir) + " (removed by hand?)");
    } else {
      PrintInfo("folvane-backup: snapshot " + name + " is no longer pinned: nights may prune it");
    }
    return kStatusSnapshot;
  }
  // Checked before Pin, so that neither a pin nor a rollback records a name that has no snapshot
  // on disk.
  if (std::find(onDisk.begin(), onDisk.end(), name) == onDisk.end()) {
    PrintError(std::string(optionOf(opts.Run)) + ": no snapshot " + Quote(name) + " in " +
               Quote(snapshotsDir));
    return kStatusBadSettings;
  }
  // The pin first: a rollback whose switch then fails has still protected
  // the snapshot it was for.
  Pin(history, name);
  if (std::string err = writeHistory(opts.Dest, history); !err.empty()) return failed(err);
  if (opts.Run == Mode::Pin) {
    PrintInfo("folvane-backup: snapshot " + name + " is pinned: no night prunes it");
    return kStatusSnapshot;
  }
  // Only a rollback gets this far, since the other two modes have returned.
  if (std::string err = SwitchCurrent(opts.Dest, name); !err.empty()) return failed(err);
  if (std::string err = GiveToOwner(opts.Dest, "current"); !err.empty()) return failed(err);
  SyncDir(opts.Dest);
  PrintInfo("folvane-backup: current is snapshot " + name + ", pinned (--unpin " + name +
            " lets nights prune it again)");
  return kStatusSnapshot;
}

int AcceptOnceByHand(const Options& opts) {
  History history;
  if (std::string err = ReadHistory(opts.Dest, history); !err.empty()) return failed(err);
  // Asking twice changes nothing: the file is left alone and the answer is the same.
  if (!AcceptsOnce(history, opts.AcceptOnce)) {
    // Inserted in sorted place: with "empty" and "shrink" recorded, "missing-total" goes between
    // them. The next promotion clears the whole list, so all three would be spent together.
    history.AcceptOnce.insert(
        std::lower_bound(history.AcceptOnce.begin(), history.AcceptOnce.end(), opts.AcceptOnce),
        opts.AcceptOnce);
    if (std::string err = writeHistory(opts.Dest, history); !err.empty()) return failed(err);
  }
  PrintInfo("folvane-backup: the next night that makes a snapshot current accepts " +
            std::string(opts.AcceptOnce == "shrink"          ? "a shrink"
                        : opts.AcceptOnce == "missing-total" ? "a missing total"
                                                             : "an empty wiki") +
            " (--accept-" + opts.AcceptOnce + "), once");
  return kStatusSnapshot;
}

}  // namespace folvane::backup
