// A night's journal: DEST/snapshots/.unfinished-<name>.journal, beside the
// folder the export writes into. Made (in one rename) once the night's plan
// is made, it grows by one line for each page file linked or written, in the
// manifest's entry form; the line of a page fetched again by the rolling
// refresh begins with "refresh ", so that the report of a night cut short
// can tell its refreshes from its changes. A night that ends before its
// promotion (the time limit, a signal, a failed request, a power cut) leaves
// its folder and journal behind, and the next night links what the journal
// lists instead of fetching it again, once each file's bytes are hashed and
// found to be what its line says. Reading takes every whole line and leaves
// a last line cut short; any other fault refuses the journal as a whole. A
// journal of an earlier version (no refresh lines) reads as it did. Every
// function returns "" or a message and never ends the process.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "backup/manifest.h"

namespace folvane::backup {

inline constexpr std::string_view kJournalSuffix = ".journal";

// What put a page's file into the night's folder.
enum class JournalLine {
  Linked,     // a link to a snapshot's or a night cut short's file
  Fetched,    // a fetch of a page new, changed, or whose copy was not found good
  Refreshed,  // a fetch of an unchanged page by the rolling refresh
};

class JournalWriter {
 public:
  JournalWriter() = default;
  JournalWriter(const JournalWriter&) = delete;
  JournalWriter& operator=(const JournalWriter&) = delete;
  ~JournalWriter();

  // Makes the journal at `path`, empty, in one rename, and keeps it open.
  std::string Start(const std::string& path);

  // Appends one entry's line, put there by `how`: a fetch's is written at
  // once (it cost the wiki a request), a link's with the next fetch's or
  // once 64 KiB wait (a lost one costs a fetch at most).
  // REQUIRES: Start succeeded, and no other Add runs at the same time.
  std::string Add(const ManifestEntry& entry, JournalLine how);

 private:
  std::string path_;
  int fd_ = -1;
  std::string pending_;
};

// Reads a journal's text into `out.Entries`, ascending by id (a page given
// twice keeps its last line). Two pages with one path are both left out,
// since which page's bytes the file holds is not known. `refreshed`, when
// given, gets the ids of the entries kept whose line is a refresh's,
// ascending.
std::string ParseJournal(std::string_view text, Manifest& out,
                         std::vector<int64_t>* refreshed = nullptr);

// Reads the journal at `path`; a missing file gives "" with `found` false.
std::string ReadJournal(const std::string& path, Manifest& out, bool& found,
                        std::vector<int64_t>* refreshed = nullptr);

}  // namespace folvane::backup
