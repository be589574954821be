/*
 * Gives snapshots their names, finds them again by name, and makes, promotes and removes them on
 * disk. The file system is the only state the functions share: a listing takes an entry for a
 * snapshot when its name passes IsSnapshotName and it is a real folder, and SnapshotBefore orders
 * what is found. Whatever must not be seen half done goes through a temporary name and a rename:
 * SwitchCurrent renames a finished link into place, and RemoveSnapshot renames a snapshot away
 * before deleting it. RemoveLeftovers recognises those temporary names afterwards and clears what
 * a killed run left under them.
 */
#include "backup/snapshots.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "backup/history.h"
#include "backup/manifest.h"
#include "backup/page-journal.h"
#include "backup/titles.h"
#include "quote.h"

namespace folvane::backup {
namespace {

namespace fs = std::filesystem;

// Also where a "-N" suffix starts: its hyphen is at index 18 and its first digit at 19.
constexpr size_t kNameLength = 18;  // "2026-12-21T031500Z"

// `err` is a value the caller took from errno, so a clean-up call in between, such as
// SwitchCurrent's unlink, cannot change which failure is reported.
std::string failed(std::string_view what, const std::string& path, int err) {
  return std::string(what) + " " + Quote(path) + ": " + std::strerror(err);
}

// The "-N" suffix of a snapshot name, 0 for none.
long suffixOf(std::string_view name) {
  if (name.size() <= kNameLength) return 0;
  // For "2026-12-21T031500Z-10" the text from index 19 is "10", which gives 10. A plain name has
  // given 0 above, so it sorts before its own "-2".
  return std::strtol(std::string(name.substr(kNameLength + 1)).c_str(), nullptr, 10);
}

// The regular files below the folder open in `fd` (which it closes), by the
// types the folder's entries give, never following a link: no file is
// looked at on its own unless the file system leaves its type unknown.
int64_t countFilesIn(int fd) {
  // On success the stream owns `fd` and closedir closes it; only when fdopendir fails must it be
  // closed here.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    // A folder that cannot be read counts as empty, with no message, so the total is a lower bound
    // when something below is unreadable.
    return 0;
  }
  int64_t count = 0;
  while (const dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = e->d_type;
    struct stat st;
    if (type == DT_UNKNOWN && ::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_UNKNOWN;
    }
    if (type == DT_REG) ++count;
    if (type != DT_DIR) continue;
    // Opened relative to the folder already held, and with O_NOFOLLOW, so an entry swapped for a
    // link since readdir is not entered. Each level of the recursion keeps one descriptor open
    // until it returns.
    int sub = ::openat(::dirfd(dir), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub >= 0) count += countFilesIn(sub);
  }
  ::closedir(dir);
  return count;
}

}  // namespace

bool IsOwnTemporaryName(std::string_view name) {
  // One to 20 decimal digits; 20 is the length of the largest 64-bit unsigned number. An empty
  // part is refused, so ".current." alone does not match.
  auto digits = [](std::string_view s) {
    return !s.empty() && s.size() <= 20 &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // ".current.<pid>" (SwitchCurrent), ".probe.<pid>" (CheckLinksIn), and
  // ".status.json.<pid>.<n>.tmp" and
  // ".history.<pid>.<n>.tmp" (ReplaceFile); anything else that looks alike
  // is someone else's.
  constexpr std::string_view kLink = ".current.", kProbe = ".probe.", kTmp = ".tmp";
  if (name.starts_with(kLink)) return digits(name.substr(kLink.size()));
  if (name.starts_with(kProbe)) return digits(name.substr(kProbe.size()));
  if (!name.starts_with('.') || !name.ends_with(kTmp)) return false;
  // ".status.json.41.7.tmp" leaves "status.json.41.7" here and "41.7" as `middle`, whose halves
  // "41" and "7" must both be digits. For the bare name ".tmp" the length wraps to a huge value,
  // which substr cuts to what is there, "tmp".
  std::string_view rest = name.substr(1, name.size() - 1 - kTmp.size());
  for (std::string_view file : {std::string_view("status.json"), kHistoryFile}) {
    if (!rest.starts_with(file) || rest.size() <= file.size() || rest[file.size()] != '.') {
      continue;
    }
    std::string_view middle = rest.substr(file.size() + 1);
    size_t dot = middle.find('.');
    // A second dot, as in "41.7.9", stays in the latter half and fails the digits test.
    return dot != std::string_view::npos && digits(middle.substr(0, dot)) &&
           digits(middle.substr(dot + 1));
  }
  return false;
}

// Fields of fixed width, the largest unit first, make the order of the names as text their order
// in time, which SnapshotBefore relies on.
std::string SnapshotName(std::time_t when) {
  struct tm tm;
  ::gmtime_r(&when, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H%M%SZ", &tm);
  return buf;
}

bool IsSnapshotName(std::string_view name) {
  if (name.size() < kNameLength) return false;
  // A 'd' stands for any digit and every other character for itself. Only the form is checked, not
  // the calendar, so a month of 13 passes.
  static constexpr std::string_view kForm = "dddd-dd-ddTddddddZ";
  for (size_t i = 0; i < kNameLength; ++i) {
    char c = name[i];
    if (kForm[i] == 'd' ? (c < '0' || c > '9') : c != kForm[i]) return false;
  }
  if (name.size() == kNameLength) return true;
  std::string_view rest = name.substr(kNameLength);
  // A hyphen and one to five digits without a leading zero, so that a suffix number has a single
  // spelling. FreeSnapshotName makes none longer.
  if (rest.size() < 2 || rest.size() > 6 || rest[0] != '-' || rest[1] < '1' || rest[1] > '9') {
    return false;
  }
  return std::all_of(rest.begin() + 1, rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool SnapshotBefore(std::string_view a, std::string_view b) {
  std::string_view baseA = a.substr(0, kNameLength), baseB = b.substr(0, kNameLength);
  // Names of different seconds are settled as text; only within one second do the suffixes count,
  // and those as numbers, because as text "-10" would come before "-9".
  if (baseA != baseB) return baseA < baseB;
  return suffixOf(a) < suffixOf(b);
}

std::time_t SnapshotTime(std::string_view name) {
  // Subtracts '0' without checking, so the name must already have passed IsSnapshotName.
  auto digits = [&](size_t at, size_t n) {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) v = v * 10 + (name[i] - '0');
    return v;
  };
  struct tm tm = {};
  // struct tm counts years from 1900 and months from 0: "2026-12" becomes 126 and 11.
  tm.tm_year = digits(0, 4) - 1900;
  tm.tm_mon = digits(5, 2) - 1;
  tm.tm_mday = digits(8, 2);
  tm.tm_hour = digits(11, 2);
  tm.tm_min = digits(13, 2);
  tm.tm_sec = digits(15, 2);
  // Reads the fields as UTC, whatever the local time zone, which makes this the inverse of
  // SnapshotName.
  return ::timegm(&tm);
}

std::vector<std::string> ListSnapshots(const std::string& snapshotsDir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(snapshotsDir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    std::error_code typeEc;
    // symlink_status looks at the entry itself, so a link to a folder is not listed even under a
    // snapshot's name.
    if (IsSnapshotName(name) && it->symlink_status(typeEc).type() == fs::file_type::directory) {
      names.push_back(std::move(name));
    }
  }
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) { return SnapshotBefore(a, b); });
  return names;
}

std::string RemoveTree(const std::string& path) {
  std::error_code ec;
  // A path that does not exist is no error to remove_all, and a plain file is removed like a
  // folder; CheckLinksIn relies on the first and RemoveLeftovers on the second.
  fs::remove_all(path, ec);
  if (ec) return "remove " + Quote(path) + ": " + ec.message();
  return "";
}

std::vector<std::string> ResumableFolders(const std::string& snapshotsDir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(snapshotsDir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.starts_with(kUnfinishedPrefix)) continue;
    std::error_code typeEc;
    // The manifest and journal beside a folder begin with the same prefix, but their endings fail
    // IsSnapshotName, so only the folder can match.
    if (!IsSnapshotName(std::string_view(name).substr(kUnfinishedPrefix.size())) ||
        it->symlink_status(typeEc).type() != fs::file_type::directory ||
        fs::symlink_status(it->path().string() + std::string(kJournalSuffix), typeEc).type() !=
            fs::file_type::regular) {
      continue;
    }
    names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    // `b` is compared before `a`, which turns the oldest-first order round.
    return SnapshotBefore(std::string_view(b).substr(kUnfinishedPrefix.size()),
                          std::string_view(a).substr(kUnfinishedPrefix.size()));
  });
  return names;
}

std::string RemoveUnfinished(const std::string& snapshotsDir, const std::string& name) {
  std::string path = snapshotsDir + "/" + name;
  std::string err = RemoveTree(path);
  for (std::string_view suffix : {kManifestSuffix, kJournalSuffix, kTitlesSuffix}) {
    // Each file is tried even after a failure, but only the first message is kept. A file that was
    // never written (ENOENT) is no failure.
    if (::unlink((path + std::string(suffix)).c_str()) != 0 && errno != ENOENT && err.empty()) {
      err = failed("remove", path + std::string(suffix), errno);
    }
  }
  return err;
}

std::vector<std::string> RemoveLeftovers(const std::string& dest, const std::string& snapshotsDir,
                                         const std::vector<std::string>& keep) {
  // Paths are gathered first and removed after both folders have been read, so that no folder
  // changes while it is being iterated.
  std::vector<std::string> doomed, failures;
  std::error_code ec;
  for (fs::directory_iterator it(snapshotsDir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // The folders kept for this night, with their manifests and journals.
    if (std::any_of(keep.begin(), keep.end(), [&name](const std::string& k) {
          return name == k || name == k + std::string(kManifestSuffix) ||
                 name == k + std::string(kJournalSuffix);
        })) {
      continue;
    }
    // The temporary file of an unfinished manifest's write ("." before its name).
    bool manifestTmp = name.size() > 1 && name[0] == '.' &&
                       std::string_view(name).substr(1).rfind(kUnfinishedPrefix, 0) == 0;
    // The prefix test also takes the manifests and journals lying beside unfinished folders, since
    // their names begin the same way.
    if (name.rfind(kUnfinishedPrefix, 0) == 0 || name.rfind(kRemovingPrefix, 0) == 0 ||
        manifestTmp) {
      doomed.push_back(it->path().string());
    }
    // A manifest or titles file whose snapshot is gone (a prune killed half-way).
    for (std::string_view suffix : {kManifestSuffix, kTitlesSuffix}) {
      std::error_code typeEc;
      if (name.size() > suffix.size() &&
          name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0 &&
          IsSnapshotName(name.substr(0, name.size() - suffix.size())) &&
          !fs::is_directory(fs::symlink_status(
              snapshotsDir + "/" + name.substr(0, name.size() - suffix.size()), typeEc))) {
        doomed.push_back(it->path().string());
      }
    }
  }
  if (ec) failures.push_back("read " + Quote(snapshotsDir) + ": " + ec.message());
  ec.clear();
  for (fs::directory_iterator it(dest, ec), end; !ec && it != end; it.increment(ec)) {
    // A link for `current`, or a status or history file, that a killed run
    // left half made.
    std::string name = it->path().filename().string();
    if (IsOwnTemporaryName(name)) doomed.push_back(it->path().string());
  }
  if (ec) failures.push_back("read " + Quote(dest) + ": " + ec.message());
  for (const std::string& path : doomed) {
    if (std::string err = RemoveTree(path); !err.empty()) failures.push_back(err);
  }
  // Comes last, once the manifests without a snapshot are gone, since a base is kept only for the
  // manifests built on it.
  if (std::string err = RemoveUnusedBases(snapshotsDir); !err.empty()) failures.push_back(err);
  return failures;
}

std::string CheckLinksIn(const std::string& dest) {
  // In a folder of its own, which RemoveLeftovers takes away if a killed run
  // leaves it.
  std::string probe = dest + "/.probe." + std::to_string(::getpid());
  // An earlier process with the same pid may have left this folder, and mkdir would then fail with
  // EEXIST.
  RemoveTree(probe);
  if (::mkdir(probe.c_str(), 0700) != 0) return failed("mkdir", probe, errno);
  std::string file = probe + "/file";
  std::string problem;
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    // Reported as it is, without the file-system message below: a failed create says nothing about
    // links.
    problem = failed("create", file, errno);
  } else {
    ::close(fd);
    if (::link(file.c_str(), (probe + "/hard").c_str()) != 0) {
      problem = "hard links (" + std::string(std::strerror(errno)) + ")";
    } else if (::symlink("file", (probe + "/symbolic").c_str()) != 0) {
      problem = "symbolic links (" + std::string(std::strerror(errno)) + ")";
    }
    if (!problem.empty()) {
      problem = Quote(dest) + " lies on a file system that cannot make " + problem +
                ": snapshots need both (not FAT or exFAT, say)";
    }
  }
  RemoveTree(probe);
  return problem;
}

void MeasureTree(const std::string& dir, int64_t& files, uint64_t& bytes) {
  files = 0;
  bytes = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeEc;
    if (it->symlink_status(typeEc).type() != fs::file_type::regular) continue;
    ++files;
    std::error_code sizeEc;
    // A file whose size cannot be read is still counted, but adds no bytes. A file with two names
    // in the tree is counted, with its bytes, under each.
    uintmax_t size = it->file_size(sizeEc);
    if (!sizeEc) bytes += size;
  }
}

int64_t CountFiles(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  return fd < 0 ? 0 : countFilesIn(fd);
}

std::string CurrentLinkName(const std::string& dest) {
  char buf[4096];
  // readlink adds no terminating NUL, so the target's length comes only from `n`.
  ssize_t n = ::readlink((dest + "/current").c_str(), buf, sizeof buf - 1);
  if (n <= 0) return "";
  std::string_view target(buf, static_cast<size_t>(n));
  constexpr std::string_view kPrefix = "snapshots/";
  // Only the relative form that SwitchCurrent writes is accepted; an absolute target gives "",
  // even if it leads to the same folder.
  if (target.substr(0, kPrefix.size()) != kPrefix) return "";
  std::string name(target.substr(kPrefix.size()));
  return IsSnapshotName(name) ? name : "";
}

std::string CurrentSnapshot(const std::string& dest) {
  std::string name = CurrentLinkName(dest);
  if (name.empty()) return "";
  struct stat st;
  // lstat, so that a link under the snapshot's name is not taken for the snapshot.
  if (::lstat((dest + "/snapshots/" + name).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return "";
  return name;
}

std::string FreeSnapshotName(const std::string& snapshotsDir, const std::string& name,
                             std::string& free) {
  std::string candidate = name;
  // Each pass tests the candidate made by the one before: first `name` itself, then "-2", "-3" and
  // so on. The name found is not reserved, and `free` is left as it was on failure.
  for (int n = 2; n < 100000; ++n) {
    std::string path = snapshotsDir + "/" + candidate;
    struct stat st;
    // lstat, so that a link counts as taken even when its target is missing.
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) return failed("lstat", path, errno);
      free = candidate;
      return "";
    }
    candidate = name + "-" + std::to_string(n);
  }
  return "no free name for a snapshot " + Quote(name) + " in " + Quote(snapshotsDir);
}

std::string SwitchCurrent(const std::string& dest, const std::string& name) {
  std::string link = dest + "/.current." + std::to_string(::getpid());
  ::unlink(link.c_str());
  // Relative to the link's own folder, so `current` still resolves after the destination is moved
  // or mounted elsewhere.
  std::string target = "snapshots/" + name;
  if (::symlink(target.c_str(), link.c_str()) != 0) return failed("make link", link, errno);
  std::string current = dest + "/current";
  // rename replaces the old link atomically: a reader finds the old snapshot or the new one, never
  // a missing `current`.
  if (::rename(link.c_str(), current.c_str()) != 0) {
    // Saved before the unlink, which may set errno itself.
    int err = errno;
    ::unlink(link.c_str());
    return failed("replace", current, err);
  }
  return "";
}

std::string RemoveSnapshot(const std::string& snapshotsDir, const std::string& name) {
  std::string from = snapshotsDir + "/" + name;
  std::string to = snapshotsDir + "/" + std::string(kRemovingPrefix) + name;
  // From here on the name is no longer listed as a snapshot. A failure or kill in any later step
  // leaves a ".removing-" folder, and perhaps a manifest or titles file without its snapshot, all
  // of which RemoveLeftovers looks for.
  if (::rename(from.c_str(), to.c_str()) != 0) return failed("rename", from, errno);
  // The manifest before the tree: a run killed in between leaves a half-removed
  // folder (removed by the next run), never a manifest that vouches for it.
  std::string manifest = from + std::string(kManifestSuffix);
  if (::unlink(manifest.c_str()) != 0 && errno != ENOENT) {
    return failed("remove", manifest, errno);
  }
  std::string titles = from + std::string(kTitlesSuffix);
  if (::unlink(titles.c_str()) != 0 && errno != ENOENT) return failed("remove", titles, errno);
  if (std::string err = RemoveTree(to); !err.empty()) return err;
  // Its manifest, if others were built on it, lives on as their base until
  // the last of them goes.
  return RemoveUnusedBases(snapshotsDir);
}

}  // namespace folvane::backup
