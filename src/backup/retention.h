// Which snapshots a night prunes: a pure decision on the snapshots in
// promotion order, so that each rule is tested by itself. A snapshot is kept
// when any rule keeps it: the newest `Keep` in promotion order; the newest of
// each of the last `Daily` UTC days, `Weekly` ISO weeks and `Monthly` months
// that hold one; a pinned one; and the ones the night protects (the snapshot
// `current` named when it began, and the one it made current).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "backup/history.h"

namespace folvane::backup {

struct RetentionRules {
  int Keep = 7;
  int Daily = 0;
  int Weekly = 0;
  int Monthly = 0;
};

// The rules that keep a snapshot, as bits: none set, it is pruned.
enum KeptBy : unsigned {
  kKeptNewest = 1,     // among the newest `Keep`
  kKeptDaily = 2,      // the newest of its day, within `Daily`
  kKeptWeekly = 4,     // ... of its ISO week, within `Weekly`
  kKeptMonthly = 8,    // ... of its month, within `Monthly`
  kKeptPinned = 16,    // pinned by hand
  kKeptProtected = 32  // current as the night began, or the night's own
};

// For each of `ordered` (index for index), the rules that keep it. The one
// decision behind SnapshotsToPrune, so that a dry run shows what a night does.
std::vector<unsigned> RetentionReasons(const std::vector<HistoryEntry>& ordered,
                                       const RetentionRules& rules,
                                       const std::vector<std::string>& pinned,
                                       const std::vector<std::string>& protect);

// The rule's word: "newest", "daily", "weekly", "monthly", "pinned", "current".
std::string_view KeptByWord(KeptBy rule);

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
