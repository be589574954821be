// A snapshot's manifest: what each page file of the snapshot's tree is, kept
// beside the tree (DEST/snapshots/<name>.manifest, never inside it, so that a
// snapshot stays exactly the tree an export writes). An incremental night
// reads the manifest of the snapshot it builds on to decide which files it
// may link instead of fetching; --verify rehashes a tree against it;
// --changes compares two of them. Reading refuses a damaged or forged
// manifest as a whole (a message, never a partial result), so that no entry
// of one is trusted to link a file. Every function returns its outcome and
// never ends the process.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "rfc3339.h"

namespace folvane::backup {

inline constexpr std::string_view kManifestSuffix = ".manifest";

// A SHA-256 digest, kept as its 32 bytes: a night holds one for every page
// of a manifest, where its 64 hex digits would cost a heap string each.
struct Sha256Digest {
  std::array<unsigned char, 32> Bytes{};

  bool operator==(const Sha256Digest&) const = default;
  // 64 lower-case hex digits, the manifest's form.
  std::string Hex() const;
  // Reads exactly that form; false for anything else, `out` then unchanged.
  static bool FromHex(std::string_view hex, Sha256Digest& out);
};

// A list record's "updated_at" as a manifest keeps it. Held as numbers when
// its text is the one FormatRfc3339 gives that instant (what every night
// writes), else as the text itself (an earlier version's, or no time at
// all), so that it is written back exactly as it was read, and a manifest of
// a large wiki holds no heap string for it.
class RecordTime {
 public:
  RecordTime() = default;
  RecordTime(std::string_view text);  // NOLINT(google-explicit-constructor): the text it stands for
  RecordTime(const std::string& text) : RecordTime(std::string_view(text)) {}  // NOLINT
  RecordTime(const char* text) : RecordTime(std::string_view(text)) {}         // NOLINT
  RecordTime(const RecordTime& other);
  RecordTime& operator=(const RecordTime& other);
  RecordTime(RecordTime&&) noexcept = default;
  RecordTime& operator=(RecordTime&&) noexcept = default;
  ~RecordTime() = default;

  // The text, as given.
  std::string Text() const;
  // The instant the text names, if it names one.
  std::optional<Timestamp> Instant() const;
  // Whether the two stand for the same text.
  bool operator==(const RecordTime& other) const;

 private:
  bool formatted() const { return time_.Nanos >= 0; }

  Timestamp time_{0, -1, 0};           // Nanos -1: not the formatted text
  std::unique_ptr<std::string> text_;  // any other text but ""
};

// One page file of a snapshot, with the list record it was written from.
struct ManifestEntry {
  int64_t Id = 0;
  int64_t BookId = 0;
  int64_t ChapterId = 0;  // 0: the page is in no chapter
  std::string Path;       // below the snapshot's folder, "/"-separated, no "." or ".." part
  RecordTime UpdatedAt;   // the list record's "updated_at", as received
  int64_t RevisionCount = 0;
  int64_t Size = 0;     // bytes of the file
  int64_t MtimeNs = 0;  // the file's modification time, ns since the epoch
  // When the page's copy was last fetched, or found by a fetch to be the
  // same (a file kept as it was, its modification time older), ns since the
  // epoch: what the rolling refresh orders copies by. An entry written
  // before it was recorded has its MtimeNs, when that file was written.
  int64_t FetchedNs = 0;
  Sha256Digest Sha256;  // of the file's bytes
};

// The paths of many files, held compactly: each folder once, the names one
// after another in large blocks, so that a night of a large wiki spends no
// heap string on each path it keeps.
class PathTable {
 public:
  struct Ref {
    uint32_t Folder = 0;  // in the table's folders
    uint32_t NameAt = 0;  // in the table's names, after the name's two bytes of length
  };
  PathTable();
  // `path` kept as its first part, `folder` ("" for none: `path` is a name),
  // and the rest, after a "/".
  // REQUIRES: `folder` is `path`'s start, and `path` continues with "/" after it.
  Ref Add(std::string_view path, std::string_view folder);
  // `ref` with its folder replaced by `folder`.
  Ref WithFolder(Ref ref, std::string_view folder);
  std::string_view Folder(Ref ref) const { return folders_[ref.Folder]; }
  std::string_view Name(Ref ref) const;
  std::string Path(Ref ref) const;

 private:
  uint32_t folderIndex(std::string_view folder);

  std::vector<std::string> folders_;
  std::unordered_map<std::string, uint32_t> folderIndex_;
  std::vector<std::unique_ptr<char[]>> blocks_;
  uint64_t used_ = 0;  // of all blocks: at most 4 GiB
};

// A manifest entry held compactly, its path in a PathTable: what a night
// keeps of each page file until it writes its manifest.
struct EntryRecord {
  int64_t Id = 0;
  int64_t BookId = 0;
  int64_t ChapterId = 0;
  int64_t RevisionCount = 0;
  int64_t Size = 0;
  int64_t MtimeNs = 0;
  int64_t FetchedNs = 0;
  PathTable::Ref Path;
  RecordTime UpdatedAt;
  Sha256Digest Sha256;

  // `entry`, its path kept in `paths` split after `folder` (as PathTable::Add).
  static EntryRecord Of(const ManifestEntry& entry, PathTable& paths, std::string_view folder);
  ManifestEntry Entry(const PathTable& paths) const;
};

struct Manifest {
  // How the night that made the snapshot got its pages: "full" (every page
  // fetched) or "incremental" (unchanged pages linked).
  std::string Kind;
  // Incremental nights since the last full one: 0 for a full night.
  int NightsSinceFull = 0;
  std::vector<ManifestEntry> Entries;  // ascending by Id, each Id and Path once
};

// The manifest's text. Pure.
std::string ManifestText(const Manifest& manifest);

// Reads a manifest's text. Returns "" and fills `out`, or a message naming
// the first fault (a line that does not parse, an entry out of order or
// repeated, a path that is absolute, empty or climbs out with ".."); `out` is
// then left empty.
std::string ParseManifest(std::string_view text, Manifest& out);

// One entry's line as the manifest holds it, with its "\n". Pure.
std::string ManifestEntryLine(const ManifestEntry& entry);

// Reads one entry's line (without its "\n"), accepting only ManifestEntryLine's
// form. Returns "" and fills `out`, or the fault.
std::string ParseManifestEntry(std::string_view line, ManifestEntry& out);

// Replaces the file at `path` (mode 0644) with what `write` writes to the
// descriptor it is given (0 or an errno), in one rename flushed to the disk:
// the manifest's way, and that of the other files kept beside a snapshot.
std::string ReplaceDurably(const std::string& path, const std::function<int(int)>& write);

// `text` as one gzip member, as WriteManifest compresses it; "" when zlib
// cannot start. Pure.
std::string Gzipped(std::string_view text);

// Reads the file at `path` (never through a link) in blocks, handing each
// line without its "\n" to `line` until it returns a fault, so that the text
// is never held whole; a last line without its "\n" is left in `rest`. A
// missing file gives "" with `found` false. Returns "" or the message: the
// failed step's, or `what`, the path and the fault (more than `limit` bytes
// is one).
std::string ReadLines(const std::string& path, std::string_view what, size_t limit,
                      const std::function<std::string(std::string_view)>& line, std::string& rest,
                      bool& found);

// Reads the manifest at `path`. A missing file gives "" with `found` false.
std::string ReadManifest(const std::string& path, Manifest& out, bool& found);

// Entries handed over one at a time, ascending by id.
class EntrySource {
 public:
  virtual ~EntrySource() = default;
  // The next entry into `out`: false once there is none.
  virtual bool Next(ManifestEntry& out) = 0;
};

// The entries of a manifest in memory, as an EntrySource.
class ManifestEntries : public EntrySource {
 public:
  explicit ManifestEntries(const Manifest& manifest) : entries_(manifest.Entries) {}
  bool Next(ManifestEntry& out) override {
    if (at_ == entries_.size()) return false;
    out = entries_[at_++];
    return true;
  }

 private:
  const std::vector<ManifestEntry>& entries_;
  size_t at_ = 0;
};

// Writes `manifest` to `path` compressed, in one rename flushed to the disk.
// With `builtOn`, the path of the manifest of the snapshot built on (in the
// same folder), it is written as built on that one's whole manifest (kept
// for it in the folder's ".manifests", a hard link), saying only what
// differs from it; whole when there is none that reads, or when the one
// built on had drifted so far from its base that later nights are better
// built on this one.
std::string WriteManifest(const std::string& path, const Manifest& manifest,
                          const std::string& builtOn = "");
// The same, of a manifest of `kind` whose entries `entries` gives, one at a
// time, so that their text is never held whole. REQUIRES: one reader.
std::string WriteManifest(const std::string& path, std::string_view kind, int nightsSinceFull,
                          EntrySource& entries, const std::string& builtOn = "");

// Removes from `folder`'s ".manifests" (a destination's snapshots folder)
// every base no manifest in `folder` is built on any longer. Returns "" or
// the first fault.
std::string RemoveUnusedBases(const std::string& folder);

// Reads the manifest at `path` one entry at a time, as ReadManifest checks
// it, so that a large wiki's manifest is never held whole. The faults that
// only its end shows (its "end" line, a path given to two pages) are found
// when Next has given the last entry: a caller acts on none of them before.
class ManifestReader : public EntrySource {
 public:
  ManifestReader();
  ManifestReader(const ManifestReader&) = delete;
  ManifestReader& operator=(const ManifestReader&) = delete;
  ~ManifestReader() override;

  // Opens the manifest and reads its head. Returns "" or the message; a
  // missing file gives "" with `found` false, and no entries.
  std::string Open(const std::string& path, bool& found);
  const std::string& Kind() const;
  int NightsSinceFull() const;
  // The snapshot whose manifest the one read is built on, or "".
  const std::string& Base() const;
  // For a manifest built on this one: each entry's line is hashed as it is
  // read, and LinesDigest gives the count and the SHA-256 of those lines
  // (each with its "\n") once Next gave false; false when not asked for or
  // when the digest could not be made. Once.
  void HashLines();
  bool LinesDigest(int64_t& count, Sha256Digest& out);
  // The next entry: false at the end or at a fault.
  bool Next(ManifestEntry& out) override;
  // Once Next gave false: "" for a manifest read whole, else its fault.
  const std::string& Fault() const { return fault_; }

 private:
  struct State;
  std::string openBase();
  bool nextOwn(ManifestEntry& out);
  bool merged(ManifestEntry& out);
  bool readLine();
  bool failed(const std::string& why);
  std::string ending(bool partial);

  std::unique_ptr<State> state_;
  std::string fault_;
};

// The SHA-256 of `data`. Pure.
Sha256Digest Sha256Of(std::string_view data);

// The SHA-256 of `data`: 64 lower-case hex digits. Pure.
std::string Sha256Hex(std::string_view data);

// Reads the open file `fd` from its current offset to its end, giving the
// bytes read in `size` and their SHA-256 in `sha256`. Returns 0 or the errno
// of the read that failed.
int HashFile(int fd, int64_t& size, Sha256Digest& sha256);

// What changed from one snapshot's manifest to another's, by page id.
struct ManifestChange {
  enum class Kind { Added, Changed, Moved, Removed };
  Kind What = Kind::Added;
  int64_t Id = 0;
  std::string OldPath;  // "" for Added
  std::string NewPath;  // "" for Removed
};

// Ascending by id. A page whose path and hash both differ is Moved (the
// change of content shows in its hash; the move is what a reader needs).
std::vector<ManifestChange> CompareManifests(const Manifest& from, const Manifest& to);

}  // namespace folvane::backup
