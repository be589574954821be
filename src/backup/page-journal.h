// A night's journal: DEST/snapshots/.unfinished-<name>.journal, beside the
// folder the export writes into. Made (in one rename) once the night's plan
// is made, it grows by one line for each page file linked or written, in the
// manifest's entry form. A night that ends before its promotion (the time limit, a signal, a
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

  // Makes the journal at `path`, empty, in one rename, and keeps it open.
  std::string Start(const std::string& path);

  // Appends one entry's line: written at once with `now` (a page fetched,
  // which cost the wiki a request), else with the next such one or once
  // 64 KiB wait (a link, which a lost line costs a fetch at most).
  // REQUIRES: Start succeeded, and no other Add runs at the same time.
  std::string Add(const ManifestEntry& entry, bool now);

 private:
  std::string path_;
  int fd_ = -1;
  std::string pending_;
};

// Reads a journal's text into `out.Entries`, ascending by id (a page given
// twice keeps its last line). Two pages with one path are both left out,
// since which page's bytes the file holds is not known.
std::string ParseJournal(std::string_view text, Manifest& out);

// Reads the journal at `path`; a missing file gives "" with `found` false.
std::string ReadJournal(const std::string& path, Manifest& out, bool& found);

}  // namespace folvane::backup
