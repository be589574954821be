#include "backup/inspect.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <unordered_map>

#include "backup/destination.h"
#include "backup/journal.h"
#include "backup/report.h"
#include "backup/snapshots.h"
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
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return "";
  return name;
}

std::string manifestPath(const std::string& dest, const std::string& name) {
  return dest + "/snapshots/" + name + std::string(kManifestSuffix);
}

// The walk of one snapshot's tree for VerifyTree.
struct TreeWalk {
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
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    add(VerifyFinding::Kind::Unreadable, prefix, std::strerror(errno));
    ::close(fd);
    return;
  }
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* d = ::readdir(dir)) {
    if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0) {
      names.emplace_back(d->d_name);
    }
  }
  if (errno != 0) add(VerifyFinding::Kind::Unreadable, prefix, std::strerror(errno));
  for (const std::string& name : names) entry(::dirfd(dir), name.c_str(), prefix + name);
  ::closedir(dir);
}

void TreeWalk::entry(int dirFd, const char* name, const std::string& path) {
  struct stat st;
  if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    add(VerifyFinding::Kind::Unreadable, path, std::strerror(errno));
    return;
  }
  if (S_ISDIR(st.st_mode)) {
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
    std::string sha;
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
    cached = Hashes.Sha256.emplace(key, std::move(sha)).first;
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

// Verifies one snapshot and prints its lines. Returns whether it matched;
// `required` makes a snapshot without a manifest a failure.
bool verifySnapshot(const std::string& dest, const std::string& name, bool required,
                    HashCache& hashes, Output& out, int64_t& findingCount) {
  Manifest manifest;
  bool found = false;
  if (std::string err = ReadManifest(manifestPath(dest, name), manifest, found); !err.empty()) {
    out.line(name + ": not verified: " + err);
    ++findingCount;
    return false;
  }
  if (!found) {
    out.line(name + ": not verified: no manifest (made before manifests were kept)");
    if (required) ++findingCount;
    return !required;
  }
  std::vector<VerifyFinding> findings = VerifyTree(dest + "/snapshots/" + name, manifest, hashes);
  findingCount += static_cast<int64_t>(findings.size());
  std::map<VerifyFinding::Kind, int64_t> counts;
  for (const VerifyFinding& f : findings) {
    ++counts[f.What];
    std::string line = std::string(findingWord(f.What)) + " " + name + " " + Quote(f.Path);
    if (!f.Detail.empty()) line += ": " + f.Detail;
    out.line(line);
  }
  std::string files = std::to_string(manifest.Entries.size()) + " files";
  if (findings.empty()) {
    out.line(name + ": verified: all " + files + " match the manifest");
    return true;
  }
  std::string summary = name + ": FAILED:";
  for (auto kind : {VerifyFinding::Kind::Changed, VerifyFinding::Kind::Missing,
                    VerifyFinding::Kind::Extra, VerifyFinding::Kind::Unreadable}) {
    summary += std::string(kind == VerifyFinding::Kind::Changed ? " " : ", ") +
               std::to_string(counts[kind]) + " " + findingWord(kind);
  }
  summary += " of " + files + " in the manifest";
  out.line(summary);
  return false;
}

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

}  // namespace

std::vector<VerifyFinding> VerifyTree(const std::string& snapshotDir, const Manifest& manifest,
                                      HashCache& hashes) {
  TreeWalk walk{manifest, hashes, {}, std::vector<bool>(manifest.Entries.size()), {}};
  walk.ByPath.reserve(manifest.Entries.size());
  for (size_t i = 0; i < manifest.Entries.size(); ++i) {
    walk.ByPath.emplace(manifest.Entries[i].Path, i);
  }
  int fd = ::open(snapshotDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    walk.add(VerifyFinding::Kind::Unreadable, "", std::strerror(errno));
  } else {
    walk.folder(fd, "");
  }
  for (size_t i = 0; i < manifest.Entries.size(); ++i) {
    if (!walk.Seen[i]) walk.add(VerifyFinding::Kind::Missing, manifest.Entries[i].Path);
  }
  std::sort(walk.Findings.begin(), walk.Findings.end(),
            [](const VerifyFinding& a, const VerifyFinding& b) { return a.Path < b.Path; });
  return std::move(walk.Findings);
}

std::string ChangeLine(const ManifestChange& change, bool json) {
  const char* word = changeWord(change.What);
  const std::string& path =
      change.What == ManifestChange::Kind::Removed ? change.OldPath : change.NewPath;
  if (json) {
    std::string line =
        "{\"change\":\"" + std::string(word) + "\",\"id\":" + std::to_string(change.Id);
    if (change.What == ManifestChange::Kind::Moved) {
      line += ",\"old_path\":" + json::EncodeString(change.OldPath);
    }
    return line + ",\"path\":" + json::EncodeString(path) + "}";
  }
  std::string line = std::string(word) + " " + std::to_string(change.Id) + " ";
  if (change.What == ManifestChange::Kind::Moved) line += Quote(change.OldPath) + " -> ";
  return line + Quote(path);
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
  VerifyReport report;
  report.Start = std::time(nullptr);
  {
    Output out;
    if (names.empty()) out.line("no snapshots in " + Quote(opts.Dest + "/snapshots"));
    for (const std::string& name : names) {
      if (!verifySnapshot(opts.Dest, name, !only.empty(), hashes, out, report.Findings)) {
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
    std::vector<std::string> names = ListSnapshots(opts.Dest + "/snapshots");
    auto it = std::find(names.begin(), names.end(), to);
    if (it == names.begin() || it == names.end()) {
      printError("no snapshot before " + to + " to compare it with");
      return 1;
    }
    from = *(it - 1);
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
  std::map<ManifestChange::Kind, int64_t> counts;
  Output out;
  for (const ManifestChange& change : changes) {
    ++counts[change.What];
    out.line(ChangeLine(change, opts.Json));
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

}  // namespace folvane::backup
