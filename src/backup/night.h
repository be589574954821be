// One night's run, once the options are checked: the lock, the leftovers of
// killed runs, the export in its child (retried once if asked), the check
// before promotion, the new snapshot with its hard links, the switch of
// `current`, the pruning, and the reports. Returns the exit status; never
// ends the process itself, except that a termination signal, once the child
// has stopped and the status file says so, ends it by that same signal.
#pragma once

#include "backup/options.h"

namespace folvane::backup {

// REQUIRES: the process has one thread; CheckFiles accepted `options`.
int RunNight(const Options& options);

// The whole program: parses, checks and runs; returns the exit status.
int BackupMain(int argc, char** argv);

}  // namespace folvane::backup
