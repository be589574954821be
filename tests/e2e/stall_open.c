/* A stalled disk for the end-to-end tests, preloaded into the tool: every file created below
 * a folder named page-export (by its path, or by its name in a folder opened there) takes 3
 * seconds to open. Everything else is passed through. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static void stall(int dir, const char *path, int flags) {
  char full[8192] = "";
  if (!(flags & O_CREAT)) return;
  if (path[0] != '/' && dir != AT_FDCWD) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", dir);
    ssize_t n = readlink(link, full, sizeof full - 2);
    if (n < 0) n = 0;
    full[n] = '/';
    full[n + 1] = '\0';
  }
  strncat(full, path, sizeof full - strlen(full) - 1);
  if (strstr(full, "/page-export/") != NULL) sleep(3);
}

#define PASS_THROUGH(name, dir, ...)                                     \
  {                                                                      \
    mode_t mode = 0;                                                     \
    if (flags & O_CREAT) {                                               \
      va_list ap;                                                        \
      va_start(ap, flags);                                               \
      mode = va_arg(ap, mode_t);                                         \
      va_end(ap);                                                        \
    }                                                                    \
    stall(dir, path, flags);                                             \
    static int (*next)();                                                \
    if (!next) next = (int (*)())dlsym(RTLD_NEXT, name);                 \
    return next(__VA_ARGS__, mode);                                      \
  }

int open(const char *path, int flags, ...) PASS_THROUGH("open", AT_FDCWD, path, flags)
int open64(const char *path, int flags, ...) PASS_THROUGH("open64", AT_FDCWD, path, flags)
int openat(int dir, const char *path, int flags, ...) PASS_THROUGH("openat", dir, dir, path, flags)
int openat64(int dir, const char *path, int flags, ...) PASS_THROUGH("openat64", dir, dir, path, flags)
