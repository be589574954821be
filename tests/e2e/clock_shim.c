/* A clock set wrong, for the end-to-end tests of folvane-backup, preloaded into it: the wall
 * clock (time, gettimeofday, clock_gettime of CLOCK_REALTIME) reads FOLVANE_SHIM_CLOCK_OFFSET
 * seconds ahead (or behind, when negative). The variable is read before main, since the program
 * drops its environment at start. Every other clock is passed through. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>

static long long offset;

__attribute__((constructor)) static void read_offset(void) {
  const char *text = getenv("FOLVANE_SHIM_CLOCK_OFFSET");
  if (text != NULL) offset = strtoll(text, NULL, 10);
}

int clock_gettime(clockid_t clock, struct timespec *ts) {
  static int (*real)(clockid_t, struct timespec *);
  if (real == NULL) real = (int (*)(clockid_t, struct timespec *))dlsym(RTLD_NEXT, "clock_gettime");
  int r = real(clock, ts);
  if (r == 0 && (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE)) ts->tv_sec += offset;
  return r;
}

time_t time(time_t *out) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  if (out != NULL) *out = ts.tv_sec;
  return ts.tv_sec;
}

int gettimeofday(struct timeval *tv, void *tz) {
  struct timespec ts;
  (void)tz;
  clock_gettime(CLOCK_REALTIME, &ts);
  if (tv != NULL) {
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = ts.tv_nsec / 1000;
  }
  return 0;
}
