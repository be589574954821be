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

#include "backup/manifest.h"
#include "export.h"

namespace folvane::backup {

struct SnapshotJob {
  ExportSettings Settings;   // the wiki and the token; ExportDir: the unfinished folder
  std::string ManifestPath;  // where the new manifest goes
  std::string BaseDir;       // the snapshot built on, "" for none
  std::string BaseName;      // its name, for the progress line
  Manifest Base;             // its manifest; empty when it has none
  bool Full = true;          // fetch every page
  int NightsSinceFull = 0;   // what the new manifest records
  mode_t FileMode = 0644;    // what the export gives a new page file: 0644 less the umask
};

// What the night did beside the export's own figures.
struct SnapshotFigures {
  int64_t Linked = 0;         // pages linked from the snapshot built on, unfetched
  int64_t Damaged = 0;        // pages fetched again since their file there changed
  int64_t SilentChanges = 0;  // full night: pages whose content changed behind an unchanged record
  int64_t WithoutTime = 0;    // listed pages whose record has no "updated_at": always fetched
  int64_t Relinked = 0;       // fetched pages whose file, the same as there, became a link to it
  int64_t Files = 0;          // page files in the new tree (fewer than pages when slugs collide)
  int64_t BaseFiles = 0;      // page files in the snapshot built on, counted tonight
};

// Runs the export of `job` and writes its manifest. A page is linked only
// when PlanPages says so and its file in the snapshot built on, reached from
// that snapshot's folder without following a link, is a regular file of its
// entry's size, modification time and hash, with the mode a new page file
// gets; otherwise it is fetched. Each page fetched whose file is the same,
// bytes and mode, as the file at its path there becomes a link to that file.
// REQUIRES: StartExport has run.
ExportSummary ExportSnapshot(const SnapshotJob& job, SnapshotFigures& figures);

}  // namespace folvane::backup
