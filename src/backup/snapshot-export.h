// One night's export into its unfinished folder, as the export child runs it:
// the lists as the export collects them, the night's plan (PlanNight), a hard
// link from the snapshot built on for each page it keeps, the library's page
// export for the rest, and the new snapshot's manifest, written beside the
// folder once every page is in it. Every failure aborts the child through
// Panic, as the export's own do.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "backup/manifest.h"
#include "export.h"

namespace folvane::backup {

struct SnapshotJob {
  ExportSettings Settings;   // the wiki and the token; ExportDir: the unfinished folder
  std::string ManifestPath;  // where the new manifest goes
  std::string BaseDir;       // the snapshot built on, "" for none
  std::string BaseName;      // its name, for the progress line
  std::string BaseManifest;  // its manifest, "" for none (or one refused)
  // The unfinished folders of nights cut short that this one takes up, the
  // pages their journals list (the newest line of each page), and for each
  // of those the index of its folder in Partials.
  std::vector<std::string> Partials;
  Manifest Carried;
  std::vector<uint32_t> CarriedFrom;
  std::string JournalPath;  // this night's journal (journal.h)
  bool Full = true;         // fetch every page
  int RefreshEvery = 0;     // each unchanged page fetched again every N nights (0: never)
  int NightsSinceFull = 0;  // what the new manifest records
  mode_t FileMode = 0644;   // what the export gives a new page file: 0644 less the umask
  // In the child, when the supervisor forked it while still reading
  // BaseManifest: where it says, before the plan, whether the night builds
  // on that manifest ('1') or fetches every page ('0'). -1 for none.
  int BaseVerdictFd = -1;
};

// What the night did beside the export's own figures.
struct SnapshotFigures {
  int64_t Linked = 0;         // pages linked, from the snapshot built on or carried over
  int64_t Carried = 0;        // of those, linked from the nights cut short
  int64_t Damaged = 0;        // pages fetched again since their file there changed
  int64_t Refreshed = 0;      // unchanged pages fetched again by the rolling refresh
  int64_t SilentChanges = 0;  // full night: pages whose content changed behind an unchanged record
  int64_t WithoutTime = 0;    // listed pages whose record has no "updated_at": always fetched
  int64_t Relinked = 0;       // fetched pages whose file, the same as there, became a link to it
  int64_t Files = 0;          // page files in the new tree (fewer than pages when slugs collide)
  int64_t BaseFiles = 0;      // page files in the snapshot built on, counted tonight
  uint64_t FileBytes = 0;     // the bytes of the new tree's page files, as its manifest gives them
};

// Runs the export of `job` and writes its manifest. A page is linked only
// when PlanNight says so and its file in the snapshot built on (or in the
// folder of a night cut short), reached from that folder without following a
// link, is a regular file of its entry's size, modification time and hash,
// with the mode a new page file gets, and at its link still the inode
// checked, its change time unchanged since (the checks begin at the
// child's start, while the lists are collected, and what they have not
// reached by the plan the plan checks); otherwise it is fetched. Each page
// fetched whose file is the same, bytes and mode, as the file at its path
// in the snapshot built on becomes a link to that file. The night's journal
// is begun once the plan is made and gets a line for every page file linked
// or written.
// The entries carried over (job.Carried) are freed once the plan has taken
// what it keeps of them: a resumed night of a large wiki holds them once.
// REQUIRES: StartExport has run.
ExportSummary ExportSnapshot(SnapshotJob& job, SnapshotFigures& figures);

}  // namespace folvane::backup
