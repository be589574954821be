/*
 * Wraps POSIX file calls so that each failure comes back as a value for the caller to judge. Reads
 * and writes work on descriptors the caller owns and leaves open. Replacing a file runs through
 * one path: ReplaceFile hands WriteAll to ReplaceFileWith, which fills a temporary file and
 * renames it. That flushes the file but not its folder, so a caller that needs the new name to
 * survive a crash calls SyncDir on the folder afterwards.
 */
#include "file-io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace folvane {
namespace {

bool isDirectory(const char* path) {
  struct stat st;
  return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

int OpenRegularFile(const std::string& path, int& fd) {
  fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return errno;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    int err = S_ISREG(st.st_mode) ? errno : kNotRegularFile;
    ::close(fd);
    fd = -1;
    return err;
  }
  return 0;
}

int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // Without this, a write that takes no bytes would repeat for ever.
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

int MakeDirs(const std::string& path, mode_t mode) {
  std::string dir = path;
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  // Starts at 1 so that a leading "/" is not taken for an empty first part: "/a/b" makes "/a",
  // then "/a/b".
  for (size_t end = dir.find('/', 1);; end = dir.find('/', end + 1)) {
    const bool last = end == std::string::npos;
    if (!last) dir[end] = '\0';
    if (::mkdir(dir.c_str(), mode) != 0) {
      int err = errno;
      // Made by someone else meanwhile, or a parent we may not write in: only
      // a directory that really is there counts.
      if (!isDirectory(dir.c_str())) return err == EEXIST ? ENOTDIR : err;
    }
    if (last) return 0;
    dir[end] = '/';
  }
}

int ReadAll(int fd, size_t limit, std::string& out) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    out.append(buf, static_cast<size_t>(n));
    // Checked after the append, so `out` can exceed `limit` by up to one block; bytes it held
    // before the call count too.
    if (out.size() > limit) return EFBIG;
  }
}

bool HoldsExactly(int fd, std::string_view bytes) {
  char block[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return bytes.empty();
    const auto got = static_cast<size_t>(n);
    // The length test comes first, as it keeps memcmp inside `bytes` and stops early on a longer
    // file.
    if (got > bytes.size() || std::memcmp(block, bytes.data(), got) != 0) return false;
    bytes.remove_prefix(got);
  }
}

int ReplaceFile(const std::string& path, std::string_view content, mode_t mode) {
  return ReplaceFileWith(path, mode, [content](int fd) { return WriteAll(fd, content); });
}

int ReplaceFileWith(const std::string& path, mode_t mode, const std::function<int(int)>& write) {
  static std::atomic<unsigned> sequence{0};
  size_t slash = path.rfind('/');
  // For "/x/a" in process 12 the first name is "/x/.a.12.0.tmp". Without a slash, npos + 1 wraps
  // to 0 and the folder part is empty.
  std::string tmp = path.substr(0, slash + 1) + "." +
                    path.substr(slash == std::string::npos ? 0 : slash + 1) + "." +
                    std::to_string(::getpid()) + "." + std::to_string(sequence++) + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return errno;
  int err = write(fd);
  // The mode asked for, whatever the umask: a file read by another service
  // (a metrics collector) must not depend on how this one was started.
  if (err == 0 && ::fchmod(fd, mode) != 0) err = errno;
  // Flushed before the rename, so that a crash cannot leave `path` naming a file whose content
  // never reached the disk.
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  // Closes even after a failure, but keeps the first error.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) ::unlink(tmp.c_str());
  return err;
}

int SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int err = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return err;
}

}  // namespace folvane
