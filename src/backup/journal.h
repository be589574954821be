// A night's journal: DEST/snapshots/.unfinished-<name>.journal, beside the
// folder the export writes into. It opens with every page file the night
// linked (written in one rename, once the links are made) and grows by one
// line for each page file written, as it is written, in the manifest's entry
// form. A night that ends before its promotion (the time limit, a signal, a
// failed request, a power cut) leaves its folder and journal behind, and the
// next night links what the journal lists instead of fetching it again, once
// each file's bytes are hashed and found to be what its line says. Reading
// takes every whole line and leaves a last line cut short; any other fault
// refuses the journal as a whole. Every function returns "" or a message and
// never ends the process.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "backup/manifest.h"

namespace folvane::backup {

inline constexpr std::string_view kJournalSuffix = ".journal";

class JournalWriter {
 public:
  JournalWriter() = default;
  JournalWriter(const JournalWriter&) = delete;
  JournalWriter& operator=(const JournalWriter&) = delete;
  ~JournalWriter();

  // Makes the journal at `path` with `entries` (any order) in one rename, and
  // keeps it open for Add.
  std::string Start(const std::string& path, const std::vector<ManifestEntry>& entries);

  // Appends one entry's line in one write. REQUIRES: Start succeeded, and no
  // other Add runs at the same time.
  std::string Add(const ManifestEntry& entry);

 private:
  std::string path_;
  int fd_ = -1;
};

// Reads a journal's text into `out.Entries`, ascending by id (a page given
// twice keeps its last line). Two pages with one path are both left out,
// since which page's bytes the file holds is not known.
std::string ParseJournal(std::string_view text, Manifest& out);

// Reads the journal at `path`; a missing file gives "" with `found` false.
std::string ReadJournal(const std::string& path, Manifest& out, bool& found);

}  // namespace folvane::backup
