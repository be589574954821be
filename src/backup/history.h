// The destination's history, DEST/history: the snapshots in the order they
// were promoted (with when, how many page files each held, and whether a
// shrink was accepted for it) and the snapshots pinned by hand. The order is
// recorded, not read from the names, so that a clock once set ahead or back
// changes nothing about which snapshot is newest. Snapshots that the file
// does not name (made before it was kept) count as older than every one it
// names, among themselves in name order. Reading, ordering and formatting are
// pure; writing replaces the file in one rename. Nothing here ends the
// process.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace folvane::backup {

inline constexpr std::string_view kHistoryFile = "history";

struct HistoryEntry {
  std::string Name;
  std::time_t Promoted = 0;     // UTC seconds; for an unrecorded one, its name's time
  int64_t Files = -1;           // page files in it; -1: not recorded
  bool AcceptedShrink = false;  // promoted with --accept-shrink
};

// What --accept-once recorded for the next night that makes a snapshot
// current, which then forgets it: each as its --accept-* option would.
inline constexpr std::string_view kAcceptOnceWhat[] = {"shrink", "missing-total", "empty"};

struct History {
  std::vector<HistoryEntry> Promoted;   // oldest first, each name once
  std::vector<std::string> Pins;        // sorted, each name once
  std::vector<std::string> AcceptOnce;  // of kAcceptOnceWhat, sorted, each once
};

// Whether the history holds `what` (of kAcceptOnceWhat) for the next night.
bool AcceptsOnce(const History& history, std::string_view what);

// The file's text. Pure.
std::string HistoryText(const History& history);

// Reads the text of the history file `file`. Returns "" and fills `out`, or a
// message naming the file and the first line refused (a line of no known
// form, a name that is no snapshot's, a name given twice).
std::string ParseHistory(std::string_view text, const std::string& file, History& out);

// Reads DEST/history; a missing file is an empty history.
std::string ReadHistory(const std::string& dest, History& out);

// Replaces DEST/history, flushed to the disk, in one rename.
std::string WriteHistory(const std::string& dest, const History& history);

// The snapshots of `onDisk` in promotion order, oldest first: those the
// history does not name first, by name (their Promoted from the name, Files
// -1), then those it names, as it orders them. Names not on disk are left out.
std::vector<HistoryEntry> OrderSnapshots(const History& history,
                                         const std::vector<std::string>& onDisk);

// Appends `entry` as the newest promotion (replacing an entry of that name).
void RecordPromotion(History& history, HistoryEntry entry);

// Keeps only the entries and pins of snapshots in `onDisk`.
void ForgetMissing(History& history, const std::vector<std::string>& onDisk);

bool IsPinned(const History& history, std::string_view name);
void Pin(History& history, const std::string& name);
// Returns whether `name` was pinned.
bool Unpin(History& history, std::string_view name);

// Of `ordered` (oldest first, every Files known), the one with the most page
// files among those promoted since the newest that --accept-shrink promoted
// (that one included; all of them when none was). nullptr for none. A tie
// goes to the newer.
const HistoryEntry* LargestSinceAcceptedShrink(const std::vector<HistoryEntry>& ordered);

}  // namespace folvane::backup
