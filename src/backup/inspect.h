// The modes that only read the destination: --verify rehashes snapshots
// against their manifests (or a tree copied out of one), --changes compares
// two manifests, --list shows the snapshots and what the next night's
// retention prunes, --history follows one page through every snapshot. None
// makes a request or needs the token; none writes anything. Their findings go to
// standard output one line each; a refusal is one message on standard error.
// Each returns its exit status and never ends the process.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "backup/manifest.h"
#include "backup/options.h"

namespace folvane::backup {

// --verify's answer for one snapshot, apart from its last line: a snapshot
// that matches its manifest has none.
struct VerifyFinding {
  enum class Kind { Changed, Missing, Extra, Unreadable };
  Kind What = Kind::Changed;
  std::string Path;    // below the snapshot's folder
  std::string Detail;  // for Unreadable: the system's text
};

// The SHA-256 of each file read in this run, by device, inode, size and
// modification and change times, so that a file hard-linked into several
// snapshots is read once.
struct HashCache {
  std::map<std::tuple<uint64_t, uint64_t, int64_t, int64_t, int64_t>, Sha256Digest> Sha256;
};

// Rehashes the tree `snapshotDir` against `manifest`: each entry whose file is
// not there (Missing) or whose size or SHA-256 differ, or that is no regular
// file (Changed), and each file or link below the folder that no entry names
// (Extra), sorted by path; a folder or file that cannot be read is
// Unreadable.
// REQUIRES: `manifest` was accepted by ParseManifest.
std::vector<VerifyFinding> VerifyTree(const std::string& snapshotDir, const Manifest& manifest,
                                      HashCache& hashes);

// One line of --changes: `added 12 "b/page.md"`, `moved 12 "a.md" -> "b.md"`,
// or with `json` one object, {"change":"moved","id":12,"old_path":"a.md",
// "path":"b.md"}. A page's `title`, when known, follows: `titled "Page"`, or
// "name":"Page". Paths and titles are quoted as messages quote them, or JSON
// strings.
std::string ChangeLine(const ManifestChange& change, bool json, const std::string* title = nullptr);

// --verify: exit 0 when every snapshot checked matches its manifest, 1 when
// any does not (or the one named has no manifest, or its manifest is
// refused), 2 when the snapshot named does not exist, 75 while a night holds
// the destination's lock.
// REQUIRES: CheckFiles accepted `options`; options.Run is Mode::Verify.
int RunVerify(const Options& options);

// --changes: exit 0 once the changes are listed, 1 when a manifest is missing
// or refused or there is no snapshot to compare with, 2 when a snapshot
// named does not exist.
// REQUIRES: CheckFiles accepted `options`; options.Run is Mode::Changes.
int RunChanges(const Options& options);

// --list: exit 0 once the snapshots are listed, 1 when the history cannot be
// read.
// REQUIRES: CheckFiles accepted `options`; options.Run is Mode::List.
int RunList(const Options& options);

// --history: exit 0 once the page's snapshots are listed, 1 when no
// snapshot's manifest has the page (or the history cannot be read).
// REQUIRES: CheckFiles accepted `options`; options.Run is Mode::History.
int RunHistory(const Options& options);

}  // namespace folvane::backup
