#include "folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string_view>

#include "panic.h"
#include "quote.h"

namespace folvane {
namespace {

bool isDirectory(const char* path) {
  struct stat st;
  return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates `dir` and every missing parent by path with kFolderMode; an existing
// directory (or a link to one) is no failure. For the export directory, which
// the user named: what lies above it and at it is theirs to choose. One pass
// over one copy of the path, however many parts it has.
void makeDirsByPath(std::string dir) {
  if (isDirectory(dir.c_str())) return;
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) Panic(FailureText("mkdir", dir, ENOTDIR));
  for (size_t end = dir.find('/', 1);; end = dir.find('/', end + 1)) {
    const bool last = end == std::string::npos;
    if (!last) dir[end] = '\0';  // the prefix up to this part
    if (::mkdir(dir.c_str(), kFolderMode) != 0) {
      int err = errno;
      // It exists (made by someone else meanwhile, or a parent we may not
      // write in): only a directory that really is there now counts.
      if (!isDirectory(dir.c_str())) Panic(FailureText("mkdir", dir.c_str(), err));
    }
    if (last) return;
    dir[end] = '/';
  }
}

// Aborts unless the user or root owns what `st` describes; `subject` says
// what it is, such as `not using folder "/x/b"`.
void checkOwner(const struct stat& st, const std::string& subject) {
  if (IsTrustedOwner(st.st_uid)) return;
  Panic(subject + ": it belongs to user " + std::to_string(st.st_uid) + ", not to you or root");
}

std::string readLink(int link, std::string_view path) {
  std::string target(256, '\0');
  for (;;) {
    // The empty name reads the link that `link` holds itself: the one whose
    // owner was checked, whatever has taken its name since.
    ssize_t n = ::readlinkat(link, "", target.data(), target.size());
    if (n < 0) Panic(FailureText("readlink", path, errno));
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

// How a walk goes: whether it makes missing folders, and what its failures
// name. Making a page's folder fails as "mkdir" of the folder at fault;
// reaching the folder of a page's file fails as "write" of that file, as
// creating it there would.
struct Walk {
  const std::string* File;  // null when the walk makes folders

  bool makes() const { return File == nullptr; }

  [[noreturn]] void fail(std::string_view path, int err) const {
    if (File == nullptr) Panic(FailureText("mkdir", path, err));
    Panic(FailureText("write", *File, err));
  }
};

// The folder that the user's own link `link` (in `parent`, at `path`) leads
// to. The link's own target is the user's choice and resolved as the system
// does; the folder it ends in must be the user's or root's.
int followLink(const Walk& walk, int parent, int link, std::string_view path) {
  std::string target = readLink(link, path);
  int fd = ::openat(parent, target.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) walk.fail(path, errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) walk.fail(path, errno);
  checkOwner(
      st, "not using folder " + Quote(target) + " that symbolic link " + Quote(path) + " leads to");
  return fd;
}

// Enters the folder `name` in `parent`, at `path` (making it first when it is
// missing and the walk makes folders).
int enterFolder(const Walk& walk, int parent, const std::string& name, std::string_view path) {
  for (bool made = false;;) {
    int fd = ::openat(parent, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      // Made once and gone again: someone is removing it under us.
      if (err != ENOENT || made || !walk.makes()) walk.fail(path, err);
      if (::mkdirat(parent, name.c_str(), kFolderMode) != 0 && errno != EEXIST)
        walk.fail(path, errno);
      made = true;
      continue;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) walk.fail(path, errno);
    if (S_ISDIR(st.st_mode)) {
      checkOwner(st, "not using folder " + Quote(path));
      return fd;
    }
    if (!S_ISLNK(st.st_mode)) walk.fail(path, ENOTDIR);
    checkOwner(st, "not following symbolic link " + Quote(path));
    int folder = followLink(walk, parent, fd, path);
    ::close(fd);
    return folder;
  }
}

int openRoot(const std::string& root) {
  return ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// Enters each part of `dir` below `root`, opened as `fd` (-1: it could not
// be), which it takes over.
int openFolder(const Walk& walk, int fd, const std::string& root, const std::string& dir) {
  if (fd < 0) walk.fail(root, errno);
  size_t start = root == "/" ? 1 : root.size() + 1;
  while (start < dir.size()) {
    size_t end = dir.find('/', start);
    if (end == std::string::npos) end = dir.size();
    std::string_view path = std::string_view(dir).substr(0, end);
    // A folder no path can name any more (PATH_MAX counts the NUL) is not
    // made, though a descriptor could reach it: the user could not open it.
    if (path.size() >= PATH_MAX) walk.fail(path, ENAMETOOLONG);
    int next = enterFolder(walk, fd, dir.substr(start, end - start), path);
    ::close(fd);
    fd = next;
    start = end + 1;
  }
  return fd;
}

}  // namespace

bool IsTrustedOwner(unsigned owner) {
  // The process never changes its user, and every part of every page's path
  // asks: once is enough.
  static const uid_t self = ::geteuid();
  return owner == self || owner == 0;
}

int OpenPageFolder(const std::string& root, const std::string& dir) {
  // The export directory is there at every page but the first: only when it
  // cannot be opened is it made (again, if it was removed meanwhile).
  int fd = openRoot(root);
  if (fd < 0) {
    makeDirsByPath(root);
    fd = openRoot(root);
  }
  return openFolder(Walk{nullptr}, fd, root, dir);
}

int OpenFileFolder(const std::string& root, const std::string& file) {
  std::string dir = file.substr(0, file.rfind('/'));
  return openFolder(Walk{&file}, openRoot(root), root, dir.empty() ? "/" : dir);
}

}  // namespace folvane
