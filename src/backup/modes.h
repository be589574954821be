// The changes to a destination's history made by hand: --pin NAME and
// --unpin NAME (whether nights may prune a snapshot), and --rollback NAME
// (current pointed back at an older snapshot, which is pinned so that no
// night prunes what the administrator chose). None requests anything from
// the wiki or writes the status file; each prints one line on standard
// output, or a message on standard error, and returns the exit status.
#pragma once

#include "backup/options.h"

namespace folvane::backup {

// Carries out options.Run (not Mode::Night) on options.Dest: 0 when done; 2
// when the snapshot to pin or roll back to is not in the destination; 1 when
// the history or `current` could not be read or written.
// REQUIRES: the caller holds the destination's lock.
int ChangeHistoryByHand(const Options& options);

// --accept-once: records options.AcceptOnce in the history. 0 when done, 1
// when the history could not be read or written.
// REQUIRES: the caller holds the destination's lock.
int AcceptOnceByHand(const Options& options);

}  // namespace folvane::backup
