/* For bench/thirty-nights only: a library preloaded into folvane-backup beside
 * bench/pause_shim.c that moves the wall clock by FOLVANE_BENCH_CLOCK_SHIFT
 * seconds, read once as the library loads, before the program drops its
 * environment. A month of nights then runs in minutes, each night dated a day
 * after the one before, so that the snapshots' names and the dates in the
 * history that the --keep-daily and --keep-weekly rules read are a month's.
 * Only CLOCK_REALTIME (and time, gettimeofday) moves; the monotonic clock that
 * the time limit and the pauses use is the program's own. Never installed. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>

static long long shift;

__attribute__((constructor)) static void init(void) {
  const char* text = getenv("FOLVANE_BENCH_CLOCK_SHIFT");
  if (text != NULL) shift = atoll(text);
}

static int moves(clockid_t clock) {
  return clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE;
}

int clock_gettime(clockid_t clock, struct timespec* t) {
  static int (*real)(clockid_t, struct timespec*);
  if (real == NULL) real = (int (*)(clockid_t, struct timespec*))dlsym(RTLD_NEXT, "clock_gettime");
  int r = real(clock, t);
  if (r == 0 && moves(clock)) t->tv_sec += (time_t)shift;
  return r;
}

int gettimeofday(struct timeval* restrict tv, void* restrict tz) {
  struct timespec t;
  if (clock_gettime(CLOCK_REALTIME, &t) != 0) return -1;
  if (tv != NULL) {
    tv->tv_sec = t.tv_sec;
    tv->tv_usec = t.tv_nsec / 1000;
  }
  (void)tz;
  return 0;
}

time_t time(time_t* out) {
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  if (out != NULL) *out = t.tv_sec;
  return t.tv_sec;
}
