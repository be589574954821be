/* A stalled disk for the end-to-end tests, preloaded into the tool: every open of a file
 * below a folder named page-export takes 3 seconds. Everything else is passed through. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <string.h>
#include <unistd.h>

static void stall(const char *path) {
  if (strstr(path, "/page-export/") != NULL) sleep(3);
}

#define PASS_THROUGH(name, ...)                                          \
  {                                                                      \
    mode_t mode = 0;                                                     \
    if (flags & O_CREAT) {                                               \
      va_list ap;                                                        \
      va_start(ap, flags);                                               \
      mode = va_arg(ap, mode_t);                                         \
      va_end(ap);                                                        \
    }                                                                    \
    stall(path);                                                         \
    static int (*next)();                                                \
    if (!next) next = (int (*)())dlsym(RTLD_NEXT, name);                 \
    return next(__VA_ARGS__, mode);                                      \
  }

int open(const char *path, int flags, ...) PASS_THROUGH("open", path, flags)
int open64(const char *path, int flags, ...) PASS_THROUGH("open64", path, flags)
int openat(int dir, const char *path, int flags, ...) PASS_THROUGH("openat", dir, path, flags)
int openat64(int dir, const char *path, int flags, ...) PASS_THROUGH("openat64", dir, path, flags)
