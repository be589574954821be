#include "backup/inspect.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>

#include "backup/destination.h"
#include "backup/history.h"
#include "backup/journal.h"
#include "backup/report.h"
#include "backup/retention.h"
#include "backup/snapshots.h"
#include "backup/titles.h"
#include "file-io.h"
#include "json.h"
#include "quote.h"

namespace folvane::backup {
namespace {

void printError(const std::string& message) { PrintError(message); }

// Standard output gathered into large writes: a listing of 50,000 changes
// is not 50,000 system calls.
class Output {
 public:
  ~Output() { flush(); }
  void line(std::string_view text) {
    buffer_.append(text).push_back('\n');
    if (buffer_.size() >= (1 << 16)) flush();
  }
  void flush() {
    WriteAll(STDOUT_FILENO, ForJournal(STDOUT_FILENO, kPriorityInfo, buffer_));
    buffer_.clear();
  }

 private:
  std::string buffer_;
};

// A shared hold on the lock a night takes (on the destination folder), so
// that no night prunes or replaces a snapshot while it is read. Returns the
// descriptor, -2 when a night holds it, or -3 with `error` set.
int takeSharedLock(const std::string& dest, std::string& error) {
  int fd = LockDestination(dest, true, error);
  return fd == -1 ? -2 : fd == -2 ? -3 : fd;
}

// Resolves a snapshot argument: "current" to the snapshot current points at.
// Returns "" when there is no such snapshot.
std::string snapshotNamed(const std::string& dest, const std::string& name) {
  if (name == "current") return CurrentSnapshot(dest);
  struct stat st;
  std::string path = dest + "/snapshots/" + name;
  // lstat does not follow links, so a symbolic link under snapshots/ is refused even when it leads
  // to a folder, as is a plain file.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return "";
  return name;
}

std::string manifestPath(const std::string& dest, const std::string& name) {
  return dest + "/snapshots/" + name + std::string(kManifestSuffix);
}

// The walk of one snapshot's tree for VerifyTree.
struct TreeWalk {
  // The walk owns neither of these, and the keys of ByPath view the entries' own paths, so the
  // manifest must outlive the walk with its entries unchanged.
  const Manifest& Wanted;
  HashCache& Hashes;
  std::unordered_map<std::string_view, size_t> ByPath;  // into Wanted.Entries
  std::vector<bool> Seen;
  std::vector<VerifyFinding> Findings;

  void add(VerifyFinding::Kind what, std::string path, std::string detail = "") {
    Findings.push_back({what, std::move(path), std::move(detail)});
  }
  void folder(int fd, const std::string& prefix);
  void entry(int dirFd, const char* name, const std::string& path);
  void file(int dirFd, const char* name, const struct stat& st, const ManifestEntry& want,
            const std::string& path);
};

// Reads the folder open at `fd` (which it closes), `prefix` being its path
// below the snapshot with a "/" at its end, or "" for the snapshot itself.
void TreeWalk::folder(int fd, const std::string& prefix) {
  // On success fdopendir takes over `fd`, and closedir closes it at the end; on failure the
  // descriptor is still ours and is closed by hand.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    add(VerifyFinding::Kind::Unreadable, prefix, std::strerror(errno));
    ::close(fd);
    return;
  }
  // All names are read before any is visited: the visits make system calls that would overwrite
  // the errno tested after the loop.
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error, and only errno tells the two apart, so
  // it is cleared first.
  errno = 0;
  while (struct dirent* d = ::readdir(dir)) {
    if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0) {
      names.emplace_back(d->d_name);
    }
  }
  if (errno != 0) add(VerifyFinding::Kind::Unreadable, prefix, std::strerror(errno));
  // This folder's descriptor stays open during the visits, so one is held for each level of
  // nesting.
  for (const std::string& name : names) entry(::dirfd(dir), name.c_str(), prefix + name);
  ::closedir(dir);
}

// Folders are not looked up in the manifest: an empty one gives no finding, and one standing where
// a page file should be leaves that entry unmarked, hence Missing. A link is judged as itself, not
// by its target.
void TreeWalk::entry(int dirFd, const char* name, const std::string& path) {
  struct stat st;
  if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    add(VerifyFinding::Kind::Unreadable, path, std::strerror(errno));
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    // O_DIRECTORY and O_NOFOLLOW make this fail if a file or link has replaced the folder since
    // fstatat.
    int fd = ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      add(VerifyFinding::Kind::Unreadable, path, std::strerror(errno));
      return;
    }
    folder(fd, path + "/");
    return;
  }
  auto it = ByPath.find(path);
  if (it == ByPath.end()) {
    add(VerifyFinding::Kind::Extra, path);
    return;
  }
  // Marked before the type and content checks, so that a file that is there but wrong is Changed
  // and not Missing as well.
  Seen[it->second] = true;
  const ManifestEntry& want = Wanted.Entries[it->second];
  if (!S_ISREG(st.st_mode)) {
    add(VerifyFinding::Kind::Changed, path, "not a regular file");
    return;
  }
  file(dirFd, name, st, want, path);
}

void TreeWalk::file(int dirFd, const char* name, const struct stat& st, const ManifestEntry& want,
                    const std::string& path) {
  if (st.st_size != want.Size) {
    add(VerifyFinding::Kind::Changed, path);
    return;
  }
  auto key =
      std::make_tuple(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                      static_cast<int64_t>(st.st_size),
                      static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                      static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec);
  auto cached = Hashes.Sha256.find(key);
  if (cached == Hashes.Sha256.end()) {
    int fd = ::openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
      add(VerifyFinding::Kind::Unreadable, path, std::strerror(errno));
      return;
    }
    int64_t size = 0;
    Sha256Digest sha;
    int err = HashFile(fd, size, sha);
    ::close(fd);
    if (err != 0) {
      add(VerifyFinding::Kind::Unreadable, path, std::strerror(err));
      return;
    }
    // A file written while it was read: its size tells, and it is not kept.
    if (size != st.st_size) {
      add(VerifyFinding::Kind::Changed, path);
      return;
    }
    cached = Hashes.Sha256.emplace(key, sha).first;
  }
  if (cached->second != want.Sha256) add(VerifyFinding::Kind::Changed, path);
}

const char* findingWord(VerifyFinding::Kind kind) {
  switch (kind) {
    case VerifyFinding::Kind::Changed:
      return "changed";
    case VerifyFinding::Kind::Missing:
      return "missing";
    case VerifyFinding::Kind::Extra:
      return "extra";
    case VerifyFinding::Kind::Unreadable:
      return "unreadable";
  }
  return "";
}

// What verifySnapshot checks: the tree at `Dir`, named `Label` in its lines,
// against the manifest of snapshot `Name`. For a snapshot itself the label is
// its name; for a copy made out of it (--tree), the copy's folder.
struct VerifyTarget {
  std::string Name;
  std::string Dir;
  std::string Label;
};

// Verifies one tree and prints its lines. Returns whether it matched;
// `required` makes a snapshot without a manifest a failure.
bool verifySnapshot(const std::string& dest, const VerifyTarget& target, bool required,
                    HashCache& hashes, Output& out, int64_t& findingCount) {
  const std::string& name = target.Label;
  Manifest manifest;
  bool found = false;
  if (std::string err = ReadManifest(manifestPath(dest, target.Name), manifest, found);
      !err.empty()) {
    out.line(name + ": not verified: " + err);
    ++findingCount;
    return false;
  }
  if (!found) {
    out.line(name + ": not verified: no manifest (made before manifests were kept)");
    if (required) ++findingCount;
    return !required;
  }
  std::vector<VerifyFinding> findings = VerifyTree(target.Dir, manifest, hashes);
  findingCount += static_cast<int64_t>(findings.size());
  std::map<VerifyFinding::Kind, int64_t> counts;
  for (const VerifyFinding& f : findings) {
    ++counts[f.What];
    std::string line = std::string(findingWord(f.What)) + " " + name + " " + Quote(f.Path);
    if (!f.Detail.empty()) line += ": " + f.Detail;
    out.line(line);
  }
  std::string files = std::to_string(manifest.Entries.size()) + " files";
  std::string ofManifest = target.Name == name ? "" : " of " + target.Name;
  if (findings.empty()) {
    out.line(name + ": verified: all " + files + " match the manifest" + ofManifest);
    return true;
  }
  std::string summary = name + ": FAILED:";
  for (auto kind : {VerifyFinding::Kind::Changed, VerifyFinding::Kind::Missing,
                    VerifyFinding::Kind::Extra, VerifyFinding::Kind::Unreadable}) {
    summary += std::string(kind == VerifyFinding::Kind::Changed ? " " : ", ") +
               std::to_string(counts[kind]) + " " + findingWord(kind);
  }
  summary += " of " + files + " in the manifest" + ofManifest;
  out.line(summary);
  return false;
}

// ChangeLine puts these words into JSON without escaping, so they must stay plain letters.
const char* changeWord(ManifestChange::Kind kind) {
  switch (kind) {
    case ManifestChange::Kind::Added:
      return "added";
    case ManifestChange::Kind::Changed:
      return "changed";
    case ManifestChange::Kind::Moved:
      return "moved";
    case ManifestChange::Kind::Removed:
      return "removed";
  }
  return "";
}

// Reads the manifest of snapshot `name` for --changes; false after printing
// why it cannot be used.
bool changesManifest(const std::string& dest, const std::string& name, Manifest& out) {
  bool found = false;
  if (std::string err = ReadManifest(manifestPath(dest, name), out, found); !err.empty()) {
    printError(err);
    return false;
  }
  if (!found) {
    printError("snapshot " + name + " has no manifest (made before manifests were kept)");
    return false;
  }
  return true;
}

std::string titlesPath(const std::string& dest, const std::string& name) {
  return dest + "/snapshots/" + name + std::string(kTitlesSuffix);
}

// The titles kept beside snapshot `name`, or none: a snapshot made before
// they were kept has none, and a damaged file costs only the names (said on
// standard error), never the listing.
Titles titlesOf(const std::string& dest, const std::string& name) {
  Titles titles;
  bool found = false;
  if (std::string err = ReadTitles(titlesPath(dest, name), titles, found); !err.empty()) {
    printError(err + "; its pages are shown without their names");
  }
  return titles;
}

const std::string* pageName(const Titles& titles, int64_t id) {
  const PageTitle* title = FindPageTitle(titles, id);
  return title == nullptr ? nullptr : &title->Name;
}

// The entry of page `id` in `manifest`, or nullptr.
const ManifestEntry* entryOf(const Manifest& manifest, int64_t id) {
  auto it = std::lower_bound(manifest.Entries.begin(), manifest.Entries.end(), id,
                             [](const ManifestEntry& e, int64_t want) { return e.Id < want; });
  return it != manifest.Entries.end() && it->Id == id ? &*it : nullptr;
}

// The snapshots in promotion order, oldest first, from DEST/history and what
// is on disk; false after printing why the history cannot be read.
bool orderedSnapshots(const std::string& dest, History& history,
                      std::vector<HistoryEntry>& ordered) {
  if (std::string err = ReadHistory(dest, history); !err.empty()) {
    printError(err);
    return false;
  }
  ordered = OrderSnapshots(history, ListSnapshots(dest + "/snapshots"));
  return true;
}

}  // namespace

std::vector<VerifyFinding> VerifyTree(const std::string& snapshotDir, const Manifest& manifest,
                                      HashCache& hashes) {
  TreeWalk walk{manifest, hashes, {}, std::vector<bool>(manifest.Entries.size()), {}};
  walk.ByPath.reserve(manifest.Entries.size());
  for (size_t i = 0; i < manifest.Entries.size(); ++i) {
    // emplace keeps the first of two equal paths, and the second entry would never be marked;
    // ParseManifest refuses such a manifest.
    walk.ByPath.emplace(manifest.Entries[i].Path, i);
  }
  int fd = ::open(snapshotDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    walk.add(VerifyFinding::Kind::Unreadable, "", std::strerror(errno));
  } else {
    walk.folder(fd, "");
  }
  // Flags are final only after the walk. Entries below a folder that could not be read are
  // unmarked too, and are listed beside that folder's own finding.
  for (size_t i = 0; i < manifest.Entries.size(); ++i) {
    if (!walk.Seen[i]) walk.add(VerifyFinding::Kind::Missing, manifest.Entries[i].Path);
  }
  // readdir promises no order, so the sort makes the order of paths repeatable.
  std::sort(walk.Findings.begin(), walk.Findings.end(),
            [](const VerifyFinding& a, const VerifyFinding& b) { return a.Path < b.Path; });
  // Findings is a member, not a local variable, so without std::move it would be copied.
  return std::move(walk.Findings);
}

namespace {

// ChangeLine's line with `word` for the kind of change.
std::string changeLineAs(std::string_view word, const ManifestChange& change, bool json,
                         const std::string* title) {
  const std::string& path =
      change.What == ManifestChange::Kind::Removed ? change.OldPath : change.NewPath;
  if (json) {
    std::string line =
        "{\"change\":\"" + std::string(word) + "\",\"id\":" + std::to_string(change.Id);
    if (change.What == ManifestChange::Kind::Moved) {
      line += ",\"old_path\":" + json::EncodeString(change.OldPath);
    }
    line += ",\"path\":" + json::EncodeString(path);
    if (title != nullptr) line += ",\"name\":" + json::EncodeString(*title);
    return line + "}";
  }
  std::string line = std::string(word) + " " + std::to_string(change.Id) + " ";
  if (change.What == ManifestChange::Kind::Moved) line += Quote(change.OldPath) + " -> ";
  line += Quote(path);
  if (title != nullptr) line += " titled " + Quote(*title);
  return line;
}

}  // namespace

std::string ChangeLine(const ManifestChange& change, bool json, const std::string* title) {
  return changeLineAs(changeWord(change.What), change, json, title);
}

int RunVerify(const Options& opts) {
  std::string only;
  if (!opts.Snapshot.empty()) {
    only = snapshotNamed(opts.Dest, opts.Snapshot);
    if (only.empty()) {
      printError("--snapshot: no snapshot " + Quote(opts.Snapshot) + " in " +
                 Quote(opts.Dest + "/snapshots"));
      return kStatusBadSettings;
    }
  }
  std::string error;
  int lockFd = takeSharedLock(opts.Dest, error);
  if (lockFd == -2) {
    printError("a night is backing up into " + Quote(opts.Dest) +
               " (it holds the lock on that folder); verify stops");
    return kStatusLocked;
  }
  if (lockFd == -3) {
    printError(error);
    return kStatusExportFailed;
  }
  std::vector<std::string> names =
      only.empty() ? ListSnapshots(opts.Dest + "/snapshots") : std::vector<std::string>{only};
  HashCache hashes;
  // A copy made out of a snapshot is checked like the snapshot, but it is no
  // part of the backup: nothing of it is recorded for monitoring.
  if (!opts.Tree.empty()) {
    int64_t findings = 0;
    bool match = false;
    {
      Output out;
      match = verifySnapshot(opts.Dest, {only, opts.Tree, Quote(opts.Tree)}, true, hashes, out,
                             findings);
    }
    if (lockFd >= 0) ::close(lockFd);
    return match ? 0 : 1;
  }
  VerifyReport report;
  report.Start = std::time(nullptr);
  {
    Output out;
    if (names.empty()) out.line("no snapshots in " + Quote(opts.Dest + "/snapshots"));
    for (const std::string& name : names) {
      if (!verifySnapshot(opts.Dest, {name, opts.Dest + "/snapshots/" + name, name}, !only.empty(),
                          hashes, out, report.Findings)) {
        report.Failed.push_back(name);
      }
    }
  }
  report.End = std::time(nullptr);
  report.Snapshots = static_cast<int64_t>(names.size());
  report.Status = report.Failed.empty() ? 0 : 1;
  // Under the shared lock still, so that no night's metrics are written
  // meanwhile; its own file, so that the night's record stays as it was.
  std::string err = WriteVerifyReports(report, opts.Dest, opts.MetricsFile, opts.DestAsGiven);
  if (lockFd >= 0) ::close(lockFd);
  if (!err.empty()) printError(err);
  return report.Status;
}

int RunChanges(const Options& opts) {
  std::string to = snapshotNamed(opts.Dest, opts.To.empty() ? "current" : opts.To);
  if (to.empty()) {
    if (opts.To.empty() || opts.To == "current") {
      printError("no current snapshot in " + Quote(opts.Dest));
      return 1;
    }
    printError("--to: no snapshot " + Quote(opts.To) + " in " + Quote(opts.Dest + "/snapshots"));
    return kStatusBadSettings;
  }
  std::string from;
  if (opts.From.empty()) {
    // The one promoted before it, whatever the names say: a clock once set
    // ahead gives a name that sorts after later ones.
    History history;
    std::vector<HistoryEntry> ordered;
    if (!orderedSnapshots(opts.Dest, history, ordered)) return 1;
    auto it = std::find_if(ordered.begin(), ordered.end(),
                           [&to](const HistoryEntry& e) { return e.Name == to; });
    if (it == ordered.begin() || it == ordered.end()) {
      printError("no snapshot before " + to + " to compare it with");
      return 1;
    }
    from = (it - 1)->Name;
  } else {
    from = snapshotNamed(opts.Dest, opts.From);
    if (from.empty()) {
      printError("--from: no snapshot " + Quote(opts.From) + " in " +
                 Quote(opts.Dest + "/snapshots"));
      return kStatusBadSettings;
    }
  }
  Manifest before, after;
  if (!changesManifest(opts.Dest, from, before) || !changesManifest(opts.Dest, to, after)) {
    return 1;
  }
  std::vector<ManifestChange> changes = CompareManifests(before, after);
  Titles titlesBefore = titlesOf(opts.Dest, from), titlesAfter = titlesOf(opts.Dest, to);
  std::map<ManifestChange::Kind, int64_t> counts;
  Output out;
  for (const ManifestChange& change : changes) {
    ++counts[change.What];
    // A removed page's name is the one it last had.
    const Titles& titles =
        change.What == ManifestChange::Kind::Removed ? titlesBefore : titlesAfter;
    out.line(ChangeLine(change, opts.Json, pageName(titles, change.Id)));
  }
  using K = ManifestChange::Kind;
  auto count = [&](K kind) { return std::to_string(counts[kind]); };
  if (opts.Json) {
    out.line("{\"from\":\"" + from + "\",\"to\":\"" + to + "\",\"added\":" + count(K::Added) +
             ",\"changed\":" + count(K::Changed) + ",\"moved\":" + count(K::Moved) +
             ",\"removed\":" + count(K::Removed) + "}");
  } else {
    out.line(std::to_string(changes.size()) + " pages differ from " + from + " to " + to + ": " +
             count(K::Added) + " added, " + count(K::Changed) + " changed, " + count(K::Moved) +
             " moved, " + count(K::Removed) + " removed");
  }
  return 0;
}

namespace {

// What --list says of one snapshot.
struct Listed {
  const HistoryEntry* Entry;
  std::string Kind;    // "" when it has no manifest
  int64_t Pages = -1;  // page files, as the history records them; -1: not known
  bool Pinned = false;
  unsigned KeptBy = 0;  // as the next night's retention decides
};

// The kind that the head of the manifest at `path` records, read no further
// (a listing of many large snapshots reads their heads only): "" when there
// is none or it names no kind.
std::string manifestKind(const std::string& path) {
  std::string kind;
  std::string rest;
  bool found = false;
  int lines = 0;
  ReadLines(
      path, "manifest", 1 << 20,
      [&](std::string_view line) -> std::string {
        if (++lines < 2) return "";
        if (line == "kind full" || line == "kind incremental") kind = line.substr(5);
        return "read far enough";
      },
      rest, found);
  return kind;
}

// The next night, as the dry run takes it: promoted a day after the newest
// promotion (nights run daily), or now when that time has passed.
std::time_t nextNightTime(const std::vector<HistoryEntry>& ordered) {
  std::time_t now = std::time(nullptr);
  if (ordered.empty()) return now;
  return std::max(now, ordered.back().Promoted + static_cast<std::time_t>(24) * 3600);
}

std::string listLine(const Listed& s, bool json) {
  std::vector<std::string_view> words;
  for (unsigned bit = kKeptNewest; bit <= kKeptProtected; bit <<= 1) {
    if ((s.KeptBy & bit) != 0) words.push_back(KeptByWord(static_cast<KeptBy>(bit)));
  }
  if (json) {
    std::string rules;
    for (std::string_view w : words)
      rules += (rules.empty() ? "\"" : ",\"") + std::string(w) + "\"";
    return "{\"snapshot\":\"" + s.Entry->Name + "\",\"promoted\":\"" + Rfc3339(s.Entry->Promoted) +
           "\",\"kind\":" + (s.Kind.empty() ? "null" : "\"" + s.Kind + "\"") +
           ",\"pages\":" + (s.Pages < 0 ? "null" : std::to_string(s.Pages)) +
           ",\"pinned\":" + (s.Pinned ? "true" : "false") + ",\"kept_by\":[" + rules +
           "],\"pruned_next_night\":" + (s.KeptBy == 0 ? "true" : "false") + "}";
  }
  std::string kept;
  for (std::string_view w : words) kept += (kept.empty() ? "kept: " : ", ") + std::string(w);
  char buf[160];
  std::snprintf(buf, sizeof buf, "%-21s %-20s  %-11s  %7s  %-6s  ", s.Entry->Name.c_str(),
                Rfc3339(s.Entry->Promoted).c_str(), s.Kind.empty() ? "?" : s.Kind.c_str(),
                s.Pages < 0 ? "?" : std::to_string(s.Pages).c_str(), s.Pinned ? "pinned" : "-");
  return buf + (s.KeptBy == 0 ? std::string("PRUNED by the next night") : kept);
}

std::string rulesText(const RetentionRules& rules) {
  std::string text = "--keep " + std::to_string(rules.Keep);
  if (rules.Daily != 0) text += " --keep-daily " + std::to_string(rules.Daily);
  if (rules.Weekly != 0) text += " --keep-weekly " + std::to_string(rules.Weekly);
  if (rules.Monthly != 0) text += " --keep-monthly " + std::to_string(rules.Monthly);
  return text;
}

}  // namespace

int RunList(const Options& opts) {
  History history;
  std::vector<HistoryEntry> ordered;
  if (!orderedSnapshots(opts.Dest, history, ordered)) return 1;
  // The dry run is the night's own decision: the snapshots as they are, the
  // next night's snapshot as the newest (named "", which no snapshot is),
  // and what the night protects: current as it begins, and its own.
  RetentionRules rules{opts.Keep, opts.KeepDaily, opts.KeepWeekly, opts.KeepMonthly};
  std::time_t next = nextNightTime(ordered);
  std::vector<HistoryEntry> withNext = ordered;
  withNext.push_back({"", next, -1, false});
  std::string current = CurrentSnapshot(opts.Dest);
  std::vector<unsigned> kept = RetentionReasons(withNext, rules, history.Pins, {current, ""});

  Output out;
  if (!opts.Json) {
    out.line("SNAPSHOT              PROMOTED              KIND         PAGES  PINNED  NEXT NIGHT");
  }
  std::vector<std::string> pruned;
  for (size_t i = 0; i < ordered.size(); ++i) {
    Listed s{&ordered[i], manifestKind(manifestPath(opts.Dest, ordered[i].Name)), ordered[i].Files,
             IsPinned(history, ordered[i].Name), kept[i]};
    // Made before the history counted them: its manifest's entries, if any.
    Manifest manifest;
    bool found = false;
    if (s.Pages < 0 && !s.Kind.empty() &&
        ReadManifest(manifestPath(opts.Dest, s.Entry->Name), manifest, found).empty() && found) {
      s.Pages = static_cast<int64_t>(manifest.Entries.size());
    }
    if (kept[i] == 0) pruned.push_back(s.Entry->Name);
    out.line(listLine(s, opts.Json));
  }
  if (opts.Json) {
    std::string names;
    for (const std::string& n : pruned) names += (names.empty() ? "\"" : ",\"") + n + "\"";
    out.line("{\"current\":" + (current.empty() ? "null" : "\"" + current + "\"") +
             ",\"snapshots\":" + std::to_string(ordered.size()) + ",\"next_night\":\"" +
             Rfc3339(next) + "\",\"prunes\":[" + names + "]}");
    return 0;
  }
  std::string names;
  for (const std::string& n : pruned) names += (names.empty() ? ": " : ", ") + n;
  out.line(std::to_string(ordered.size()) + " snapshots, current " +
           (current.empty() ? "none" : current) + "; a night promoted at " + Rfc3339(next) +
           " with " + rulesText(rules) + " prunes " + std::to_string(pruned.size()) + names);
  return 0;
}

namespace {

// Whether `text` is a page's id: digits only, at least 1.
bool pageId(const std::string& text, int64_t& id) {
  if (text.empty() || text.size() > 18) return false;
  id = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    id = id * 10 + (c - '0');
  }
  return id > 0;
}

// The path below a snapshot that `given` names: as given, or with what leads
// to a snapshot's tree taken off (the destination, "current/",
// "snapshots/NAME/"), so that a path copied from `ls` names the page too.
std::string pathBelowSnapshot(const std::string& dest, std::string_view given) {
  if (given.starts_with(dest + "/")) given.remove_prefix(dest.size() + 1);
  if (given.starts_with("current/")) return std::string(given.substr(8));
  if (given.starts_with("snapshots/")) {
    std::string_view rest = given.substr(10);
    size_t slash = rest.find('/');
    if (slash != std::string_view::npos && IsSnapshotName(rest.substr(0, slash))) {
      return std::string(rest.substr(slash + 1));
    }
  }
  return std::string(given);
}

// A snapshot's manifest as --history reads it; false (after a line on
// standard error for a refused one) when there is none to read.
bool historyManifest(const std::string& dest, const std::string& name, Manifest& manifest) {
  bool found = false;
  if (std::string err = ReadManifest(manifestPath(dest, name), manifest, found); !err.empty()) {
    printError(err + "; snapshot " + name + " is left out");
    return false;
  }
  return found;
}

// The titles of the snapshots --history names in its lines, read only for
// those: one file each, kept while it is the one asked for last.
class TitlesCache {
 public:
  explicit TitlesCache(const std::string& dest) : dest_(dest) {}
  const std::string* pageName(const std::string& snap, int64_t id) {
    if (snap != name_) {
      titles_ = titlesOf(dest_, snap);
      name_ = snap;
    }
    return backup::pageName(titles_, id);
  }

 private:
  const std::string& dest_;
  std::string name_;
  Titles titles_;
};

// One page's way through the snapshots, as --history prints it.
struct PageHistory {
  int64_t Id = 0;
  std::optional<ManifestEntry> Last;  // its entry in the snapshot read last, if it has it
  std::optional<ManifestEntry> Copy;  // its entry in the newest snapshot read that has it
  std::string CopyIn;                 // that snapshot
  int64_t In = 0;                     // snapshots that hold it
  // Its title in the newest snapshot read that holds it and records one,
  // while it is in the snapshots.
  std::optional<std::string> LastTitle;

  // The line for snapshot `snap`, or "" when the page is as it was: its
  // path, bytes and title. The page's title is the one `snap` records, or
  // for a removed page the one the last snapshot to hold it does.
  std::string step(const std::string& snap, const ManifestEntry* now, TitlesCache& titles,
                   bool json);
};

std::string PageHistory::step(const std::string& snap, const ManifestEntry* now,
                              TitlesCache& titles, bool json) {
  using K = ManifestChange::Kind;
  std::optional<ManifestChange> change;
  if (now != nullptr && !Last) change = ManifestChange{K::Added, Id, "", now->Path};
  if (now == nullptr && Last) change = ManifestChange{K::Removed, Id, Last->Path, ""};
  if (now != nullptr && Last && now->Path != Last->Path) {
    change = ManifestChange{K::Moved, Id, Last->Path, now->Path};
  } else if (now != nullptr && Last && now->Sha256 != Last->Sha256) {
    change = ManifestChange{K::Changed, Id, now->Path, now->Path};
  }
  const std::string* title = now != nullptr ? titles.pageName(snap, Id) : nullptr;
  // A new title alone, its file where it was with the same bytes: renamed
  // in the wiki, under a slug that stayed.
  const bool renamed =
      !change && now != nullptr && title != nullptr && LastTitle && *title != *LastTitle;
  std::string line;
  if (change || renamed) {
    if (now == nullptr) title = titles.pageName(CopyIn, Id);
    std::string sha = (now != nullptr ? now->Sha256 : Last->Sha256).Hex();
    line = renamed ? changeLineAs("renamed", {K::Changed, Id, now->Path, now->Path}, json, title)
                   : ChangeLine(*change, json, title);
    line = json ? "{\"snapshot\":\"" + snap + "\"," + line.substr(1, line.size() - 2) +
                      ",\"sha256\":\"" + sha + "\"}"
                : snap + " " + line + " sha256 " + sha;
  }
  if (now != nullptr) {
    ++In;
    Last = Copy = *now;
    CopyIn = snap;
    if (title != nullptr) LastTitle = *title;
  } else {
    Last.reset();
    LastTitle.reset();
  }
  return line;
}

}  // namespace

int RunHistory(const Options& opts) {
  History history;
  std::vector<HistoryEntry> ordered;
  if (!orderedSnapshots(opts.Dest, history, ordered)) return 1;
  // A path names the pages that ever had it (one, unless a path was reused).
  std::vector<int64_t> ids;
  int64_t id = 0;
  bool byId = pageId(opts.HistoryPage, id);
  if (byId) {
    ids.push_back(id);
  } else {
    std::set<int64_t> found;
    std::string path = pathBelowSnapshot(opts.Dest, opts.HistoryPage);
    for (const HistoryEntry& snap : ordered) {
      Manifest manifest;
      if (!historyManifest(opts.Dest, snap.Name, manifest)) continue;
      for (const ManifestEntry& e : manifest.Entries) {
        if (e.Path == path) found.insert(e.Id);
      }
    }
    ids.assign(found.begin(), found.end());
  }
  std::vector<PageHistory> pages;
  pages.reserve(ids.size());
  for (int64_t each : ids) pages.push_back({each, std::nullopt, std::nullopt, "", 0, std::nullopt});
  Output out;
  TitlesCache titles(opts.Dest);
  int64_t read = 0;
  for (const HistoryEntry& snap : ordered) {
    Manifest manifest;
    if (!historyManifest(opts.Dest, snap.Name, manifest)) continue;
    ++read;
    for (PageHistory& page : pages) {
      std::string line = page.step(snap.Name, entryOf(manifest, page.Id), titles, opts.Json);
      if (!line.empty()) out.line(line);
    }
  }
  bool any = false;
  for (const PageHistory& page : pages) {
    if (page.In == 0) continue;
    any = true;
    std::string copy = opts.Dest + "/snapshots/" + page.CopyIn + "/" + page.Copy->Path;
    const std::string* name = titles.pageName(page.CopyIn, page.Id);
    if (opts.Json) {
      out.line("{\"id\":" + std::to_string(page.Id) +
               ",\"name\":" + (name == nullptr ? "null" : json::EncodeString(*name)) +
               ",\"in\":" + std::to_string(page.In) + ",\"of\":" + std::to_string(read) +
               ",\"newest\":\"" + page.CopyIn + "\",\"copy\":" + json::EncodeString(copy) + "}");
      continue;
    }
    out.line("page " + std::to_string(page.Id) + (name == nullptr ? "" : " " + Quote(*name)) +
             ": in " + std::to_string(page.In) + " of " + std::to_string(read) +
             " snapshots with a manifest; its newest copy: " + Quote(copy));
  }
  if (!any) {
    out.flush();
    printError("no snapshot's manifest has a page " +
               (byId ? opts.HistoryPage : "at " + Quote(opts.HistoryPage)));
    return 1;
  }
  return 0;
}

}  // namespace folvane::backup
