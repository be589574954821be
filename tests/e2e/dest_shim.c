/* A destination file system with faults for folvane-backup's end-to-end tests, preloaded
 * into the program (built by CMake). The variable FOLVANE_SHIM_DEST says which, as the
 * process starts (read before main, which drops the environment):
 *   "no-links":   every hard and symbolic link fails with EPERM, as on FAT;
 *   "no-current": a symbolic link named ".current.*" (the switch of current) fails with EPERM;
 *   "lstat-eio":  lstat of a missing snapshot name below a snapshots folder fails with EIO
 *                 instead of ENOENT (as a failing disk or a network file system may);
 *   "kill-between": the second rename of an unfinished snapshot's folder or manifest to its
 *                 final name kills the process (SIGKILL) before it is made: the moment
 *                 between a promotion's two renames;
 *   "stall-manifest", "stall-titles": the fsync of the temporary file of an unfinished
 *                 snapshot's manifest (or titles) waits a minute, so that the night can be
 *                 stopped while that file is there.
 * Everything else is passed through. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static char mode[16];

__attribute__((constructor)) static void readMode(void) {
  const char *value = getenv("FOLVANE_SHIM_DEST");
  if (value != NULL) snprintf(mode, sizeof mode, "%s", value);
}

static int refuse(void) {
  errno = EPERM;
  return -1;
}

int link(const char *from, const char *to) {
  static int (*next)(const char *, const char *);
  if (!next) next = (int (*)(const char *, const char *))dlsym(RTLD_NEXT, "link");
  if (strcmp(mode, "no-links") == 0) return refuse();
  return next(from, to);
}

int linkat(int fromDir, const char *from, int toDir, const char *to, int flags) {
  static int (*next)(int, const char *, int, const char *, int);
  if (!next) next = (int (*)(int, const char *, int, const char *, int))dlsym(RTLD_NEXT, "linkat");
  if (strcmp(mode, "no-links") == 0) return refuse();
  return next(fromDir, from, toDir, to, flags);
}

static int refusedSymlink(const char *to) {
  const char *base = strrchr(to, '/');
  base = base ? base + 1 : to;
  return strcmp(mode, "no-links") == 0 ||
         (strcmp(mode, "no-current") == 0 && strncmp(base, ".current.", 9) == 0);
}

int symlink(const char *target, const char *to) {
  static int (*next)(const char *, const char *);
  if (!next) next = (int (*)(const char *, const char *))dlsym(RTLD_NEXT, "symlink");
  if (refusedSymlink(to)) return refuse();
  return next(target, to);
}

int symlinkat(const char *target, int dir, const char *to) {
  static int (*next)(const char *, int, const char *);
  if (!next) next = (int (*)(const char *, int, const char *))dlsym(RTLD_NEXT, "symlinkat");
  if (refusedSymlink(to)) return refuse();
  return next(target, dir, to);
}

static int failing(const char *path, int result) {
  if (result == 0 || errno != ENOENT || strcmp(mode, "lstat-eio") != 0) return result;
  const char *base = strrchr(path, '/');
  if (base == NULL || strstr(path, "/snapshots/") == NULL || strncmp(base + 1, "20", 2) != 0) {
    return result;
  }
  errno = EIO;
  return -1;
}

int lstat(const char *path, struct stat *st) {
  static int (*next)(const char *, struct stat *);
  if (!next) next = (int (*)(const char *, struct stat *))dlsym(RTLD_NEXT, "lstat");
  return failing(path, next(path, st));
}

int lstat64(const char *path, struct stat64 *st) {
  static int (*next)(const char *, struct stat64 *);
  if (!next) next = (int (*)(const char *, struct stat64 *))dlsym(RTLD_NEXT, "lstat64");
  return failing(path, next(path, st));
}

int renameat(int fromDir, const char *from, int toDir, const char *to) {
  static int (*next)(int, const char *, int, const char *);
  static int promoting;
  if (!next) next = (int (*)(int, const char *, int, const char *))dlsym(RTLD_NEXT, "renameat");
  const char *base = strrchr(from, '/');
  base = base ? base + 1 : from;
  const char *toBase = strrchr(to, '/');
  toBase = toBase ? toBase + 1 : to;
  if (strcmp(mode, "kill-between") == 0 && strncmp(base, ".unfinished-", 12) == 0 &&
      strncmp(toBase, "20", 2) == 0 && ++promoting == 2) {
    kill(getpid(), SIGKILL);
  }
  return next(fromDir, from, toDir, to);
}

int fsync(int fd) {
  static int (*next)(int);
  if (!next) next = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  if (strncmp(mode, "stall-", 6) == 0) {
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, path, sizeof path - 1);
    path[n < 0 ? 0 : n] = '\0';
    const char *base = strrchr(path, '/');
    base = base ? base + 1 : path;
    char kind[32];
    snprintf(kind, sizeof kind, ".%s.", mode + 6);
    size_t len = strlen(base);
    if (strncmp(base, "..unfinished-", 13) == 0 && strstr(base, kind) != NULL && len > 4 &&
        strcmp(base + len - 4, ".tmp") == 0) {
      sleep(60);
    }
  }
  return next(fd);
}
