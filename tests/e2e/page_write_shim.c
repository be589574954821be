/* A file system with odd writes for the end-to-end tests, preloaded into the tool (built by
 * CMake). It acts on writes into the tool's temporary page files below a folder named
 * page-export, as the variable FOLVANE_SHIM_WRITES says when the process starts (read before
 * the tool's main, which drops the environment):
 *   "zero":  every such write returns 0 and writes nothing, as some FUSE file systems do;
 *   "stall": every such write first sleeps 5 seconds, so that a temporary file stands.
 * Every other write is passed through. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static char mode[16];

__attribute__((constructor)) static void readMode(void) {
  const char *value = getenv("FOLVANE_SHIM_WRITES");
  if (value != NULL) snprintf(mode, sizeof mode, "%s", value);
}

static int isTempPageFile(int fd) {
  struct stat st;
  char link[64], path[8192];
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, path, sizeof path - 1);
  if (n < 0) return 0;
  path[n] = '\0';
  const char *base = strrchr(path, '/');
  return strstr(path, "/page-export/") != NULL && base != NULL &&
         strncmp(base + 1, ".folvane-export.", 16) == 0;
}

ssize_t write(int fd, const void *buf, size_t count) {
  static ssize_t (*next)(int, const void *, size_t);
  if (!next) next = (ssize_t(*)(int, const void *, size_t))dlsym(RTLD_NEXT, "write");
  if (mode[0] != '\0' && isTempPageFile(fd)) {
    if (strcmp(mode, "zero") == 0) return 0;
    if (strcmp(mode, "stall") == 0) sleep(5);
  }
  return next(fd, buf, count);
}
