// Which snapshots a night prunes: a pure decision on the snapshots in
// promotion order, so that each rule is tested by itself. A snapshot is kept
// when any rule keeps it: the newest `Keep` in promotion order; the newest of
// each of the last `Daily` UTC days, `Weekly` ISO weeks and `Monthly` months
// that hold one; a pinned one; and the ones the night protects (the snapshot
// `current` named when it began, and the one it made current).
#pragma once

#include <string>
#include <vector>

#include "backup/history.h"

namespace folvane::backup {

struct RetentionRules {
  int Keep = 7;
  int Daily = 0;
  int Weekly = 0;
  int Monthly = 0;
};

// The names of `ordered` (oldest first in promotion order, each with the time
// it was promoted) to prune, oldest first. The days, weeks and months are
// those of the promotion times in UTC, met walking back from the newest
// promotion: a snapshot whose period is not yet held for a tier is the newest
// of that period and is kept while the tier has room. So a time far ahead
// (a clock once set wrong) holds a place only as long as its position in the
// order allows.
std::vector<std::string> SnapshotsToPrune(const std::vector<HistoryEntry>& ordered,
                                          const RetentionRules& rules,
                                          const std::vector<std::string>& pinned,
                                          const std::vector<std::string>& protect);

}  // namespace folvane::backup
