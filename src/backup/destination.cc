/*
 * Decides whether this process may work in a destination folder, locks it, and opens or hands over
 * entries below it. CheckDestination looks at owner and mode by path, while LockDestination
 * returns a descriptor that both holds the lock and serves as the base for OpenOwnFolderAt. Where
 * it matters that a folder is not swapped between check and use, the check is made on the open
 * descriptor. Refusals are worded here too, with the account or systemd unit to use instead.
 */
#include "backup/destination.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "quote.h"

namespace folvane::backup {
// The mask drops the file type, so a regular file's 0100644 becomes "0644", and leaves at most
// four digits for the buffer.
std::string ModeText(mode_t mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

namespace {

// What to do when `owner`'s destination is used by another user.
std::string notOwner(const std::string& dest, uid_t owner) {
  std::string message = Quote(dest) + " belongs to " + UserName(owner) + ", not to " +
                        UserName(::geteuid()) + ", who runs this";
  // A folder that belongs to a unit gets the systemctl advice before any user is looked up: its
  // owner may be a dynamic user with no name to give to sudo.
  if (std::string unit = UnitOf(dest); !unit.empty()) {
    return message + ": start it as its unit does, with \"systemctl start " + unit + "\"";
  }
  // getpwuid returns storage that its next call may overwrite, so `pw` is used up before anything
  // else looks up a user.
  struct passwd* pw = ::getpwuid(owner);
  if (pw == nullptr) return message + ": run it as that user, so that what it makes stays theirs";
  return message + ": run it as " + pw->pw_name + " (sudo -u " + pw->pw_name +
         " ...), so that what it makes stays that user's";
}

std::string writableByOthers(const std::string& path, mode_t mode) {
  return Quote(path) + " may be written by other users (mode " + ModeText(mode) +
         "), who could put links of their own in it: make it writable by its owner only "
         "(chmod go-w)";
}

}  // namespace

std::string UnitOf(std::string_view dest) {
  for (std::string_view root : {"/var/lib/private/folvane-backup/", "/var/lib/folvane-backup/"}) {
    if (!dest.starts_with(root)) continue;
    std::string_view rest = dest.substr(root.size());
    if (!rest.empty() && rest.find('/') == std::string_view::npos) {
      return "folvane-backup@" + std::string(rest) + ".service";
    }
  }
  return "";
}

// The lock belongs to the open folder, not to the process: a forked child that keeps the
// descriptor keeps the lock, even after its parent has ended. Closing the last copy releases it.
int LockDestination(const std::string& dest, bool shared, std::string& error) {
  int fd = ::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    error = "open " + Quote(dest) + ": " + std::strerror(errno);
    return -2;
  }
  while (::flock(fd, (shared ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // Saved because the close that follows may change errno.
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return -1;
    error = "lock " + Quote(dest) + ": " + std::strerror(err);
    return -2;
  }
  // The folder locked must still be the one at the path, not one renamed
  // away and replaced meanwhile.
  struct stat locked, atPath;
  // Compares device and inode, as an inode number is unique only within its device. lstat does not
  // follow a link, so a link put at the path does not pass for the folder locked.
  if (::fstat(fd, &locked) != 0 || ::lstat(dest.c_str(), &atPath) != 0 ||
      locked.st_dev != atPath.st_dev || locked.st_ino != atPath.st_ino) {
    ::close(fd);
    error = Quote(dest) + " was replaced while it was being locked";
    return -2;
  }
  return fd;
}

std::string LockHeldText(const std::string& dest) {
  return "another run is backing up into " + Quote(dest) + " (it holds the lock on that folder)";
}

std::string UserName(uid_t uid) {
  struct passwd* pw = ::getpwuid(uid);
  if (pw != nullptr) return std::string("user ") + pw->pw_name;
  return "uid " + std::to_string(uid);
}

std::string CheckDestination(const std::string& dest, DestinationUse use) {
  struct stat st;
  if (::lstat(dest.c_str(), &st) != 0) return Quote(dest) + ": " + std::strerror(errno);
  if (!S_ISDIR(st.st_mode)) return Quote(dest) + " is not a directory";
  uid_t me = ::geteuid();
  // Root may stand in for the owner except for Change. With owner 1000 and root running, Read and
  // Record pass and Change is refused; user 1001 is refused for all three.
  if (st.st_uid != me && !(use != DestinationUse::Change && me == 0)) {
    return notOwner(dest, st.st_uid);
  }
  // 022 is the write bit of group and of others: 0755 passes, 0775 leaves 020 and is refused.
  if ((st.st_mode & 022) != 0) return writableByOthers(dest, st.st_mode);

  std::string snapshots = dest + "/snapshots";
  struct stat sub;
  if (::lstat(snapshots.c_str(), &sub) != 0) {
    // A destination without snapshots/ yet is accepted.
    if (errno == ENOENT) return "";
    return Quote(snapshots) + ": " + std::strerror(errno);
  }
  if (S_ISLNK(sub.st_mode)) {
    return Quote(snapshots) +
           " is a symbolic link, not a folder: the snapshots are kept in the destination itself";
  }
  if (!S_ISDIR(sub.st_mode)) return Quote(snapshots) + " is not a directory";
  // Compared with the destination's owner and not with this process's user, who may be root here.
  if (sub.st_uid != st.st_uid) {
    return Quote(snapshots) + " belongs to " + UserName(sub.st_uid) + ", not to " +
           UserName(st.st_uid) + ", who owns the destination";
  }
  if ((sub.st_mode & 022) != 0) return writableByOthers(snapshots, sub.st_mode);
  return "";
}

std::string GiveToOwner(const std::string& dest, std::string_view name) {
  if (::geteuid() != 0) return "";
  // The owner is read and the entry changed through one descriptor, so both concern the same
  // folder even if the path is renamed in between.
  int fd = ::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return "open " + Quote(dest) + ": " + std::strerror(errno);
  // A string_view need not end in a NUL, which fchownat requires.
  std::string entry(name);
  struct stat st;
  std::string error;
  if (::fstat(fd, &st) != 0) {
    error = "stat " + Quote(dest) + ": " + std::strerror(errno);
  } else if (st.st_uid != 0 &&
             ::fchownat(fd, entry.c_str(), st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW) != 0) {
    error = "chown " + Quote(dest + "/" + entry) + ": " + std::strerror(errno);
  }
  ::close(fd);
  return error;
}

int OpenOwnFolderAt(int dirFd, const std::string& path, const char* name, bool create, mode_t mode,
                    std::string& error) {
  // Tries to make the folder without looking first; one that exists already is no error. `made`
  // stays false for it, so its mode is not adjusted but has to pass the checks below.
  bool made = create && ::mkdirat(dirFd, name, mode) == 0;
  if (create && !made && errno != EEXIST) {
    error = "mkdir " + Quote(path) + ": " + std::strerror(errno);
    return -1;
  }
  int fd = ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // Made here under a umask that lets the group write (002): writable by its
  // owner only all the same.
  if (fd >= 0 && made) ::fchmod(fd, mode & ~static_cast<mode_t>(022));
  if (fd < 0) {
    // Opening a link with these flags may fail with either error, depending on which flag is
    // applied first, so both get the same message.
    error = errno == ELOOP || errno == ENOTDIR
                ? Quote(path) + " is a symbolic link or not a folder"
                : "open " + Quote(path) + ": " + std::strerror(errno);
    return -1;
  }
  struct stat st;
  // Checked on the open descriptor, so what is checked is what the caller gets. Only the branch
  // that passes every check returns it; the others fall through to the close.
  if (::fstat(fd, &st) != 0) {
    error = "stat " + Quote(path) + ": " + std::strerror(errno);
  } else if (st.st_uid != ::geteuid()) {
    error = Quote(path) + " belongs to " + UserName(st.st_uid) + ", not to " +
            UserName(::geteuid()) + ", who runs this";
  } else if ((st.st_mode & 022) != 0) {
    error = writableByOthers(path, st.st_mode);
  } else {
    return fd;
  }
  ::close(fd);
  return -1;
}

}  // namespace folvane::backup
