// The destination's layout and the steps on it:
//   DEST/snapshots/2026-12-21T031500Z/   one folder per complete export, named
//                                        by its UTC start ("-2" and so on when
//                                        a name is taken)
//   DEST/snapshots/.unfinished-<name>/   an export under way, failed or refused
//   DEST/snapshots/.removing-<name>/     a snapshot being pruned
//   DEST/snapshots/<name>.manifest       what each page file of it is
//   DEST/current -> snapshots/<name>     the snapshot promoted last, or the
//                                        one rolled back to
//   DEST/history                         the promotion order and the pins
//                                        (history.h)
// Names are pure functions; the file-system steps return "" or a message and
// never end the process.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace folvane::backup {

inline constexpr std::string_view kUnfinishedPrefix = ".unfinished-";
inline constexpr std::string_view kRemovingPrefix = ".removing-";

// Whether `name` in DEST is one of the program's own temporary names, which a
// killed run may leave: ".current.<pid>", ".probe.<pid>",
// ".status.json.<pid>.<n>.tmp" and
// ".history.<pid>.<n>.tmp".
bool IsOwnTemporaryName(std::string_view name);

// "2026-12-21T031500Z" for that UTC second.
std::string SnapshotName(std::time_t when);

// Whether `name` is a snapshot's name: SnapshotName's form, optionally with
// "-N" (N from 2) after it.
bool IsSnapshotName(std::string_view name);

// Oldest first; "T031500Z-2" after "T031500Z", "-10" after "-9".
bool SnapshotBefore(std::string_view a, std::string_view b);

// The UTC second that the snapshot name `name` gives (its "-N" ignored).
// REQUIRES: IsSnapshotName(name).
std::time_t SnapshotTime(std::string_view name);

// The snapshot names in `snapshotsDir`, oldest first; other entries are left
// out. An unreadable folder gives none.
std::vector<std::string> ListSnapshots(const std::string& snapshotsDir);

// The unfinished folders in `snapshotsDir` that have their journals
// (".unfinished-<name>" with ".unfinished-<name>.journal"), newest first:
// what nights cut short fetched, for the next to take up.
std::vector<std::string> ResumableFolders(const std::string& snapshotsDir);

// Removes every unfinished or half-pruned folder in `snapshotsDir` (with its
// manifest and journal) but those named in `keep`, every manifest
// whose snapshot is gone, and in `dest` the program's own temporary names
// (IsOwnTemporaryName). Goes on past what it cannot remove; returns a
// message for each (none: all gone).
std::vector<std::string> RemoveLeftovers(const std::string& dest, const std::string& snapshotsDir,
                                         const std::vector<std::string>& keep = {});

// Removes the unfinished folder `name` in `snapshotsDir` with its manifest
// and journal.
std::string RemoveUnfinished(const std::string& snapshotsDir, const std::string& name);

// Makes a hard and a symbolic link in `dest` (and removes them): "" when the
// file system takes both, else the message.
std::string CheckLinksIn(const std::string& dest);

// Removes the folder `path` and everything below it, never following a link.
std::string RemoveTree(const std::string& path);

// The number of regular files below `dir` (its page files), never following
// a link, `dir` included; 0 when there is no such folder.
int64_t CountFiles(const std::string& dir);

// The regular files below `dir` and their bytes, links not followed.
void MeasureTree(const std::string& dir, int64_t& files, uint64_t& bytes);

// The snapshot that `dest`/current points at, when it is one in the snapshots
// folder; "" otherwise.
std::string CurrentSnapshot(const std::string& dest);

// The snapshot name that `dest`/current points at, whether or not that
// snapshot is still there; "" when the link names none.
std::string CurrentLinkName(const std::string& dest);

// Sets `free` to `name` when nothing in `snapshotsDir` has that name, else
// to the first free one of `name`-2, -3, ... (two runs in one second, or a
// clock set back). Returns "" or the message of a look-up that failed
// otherwise than "not found".
std::string FreeSnapshotName(const std::string& snapshotsDir, const std::string& name,
                             std::string& free);

// Points `dest`/current at snapshots/`name` in one step: a new link renamed
// over the old one.
std::string SwitchCurrent(const std::string& dest, const std::string& name);

// Prunes one snapshot and its manifest (snapshots/`name`.manifest, if any):
// renamed to a ".removing-" name first, so that a run killed half-way leaves
// no half snapshot under a snapshot's name.
std::string RemoveSnapshot(const std::string& snapshotsDir, const std::string& name);

}  // namespace folvane::backup
