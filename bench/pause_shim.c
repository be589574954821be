/* For bench/large-nights only: a library preloaded into folvane-backup that
 * divides every relative sleep (the export's pauses: 0.5 s before a list
 * request, 1/6 s after a page) by FOLVANE_BENCH_PAUSE_DIVISOR, read once as
 * the library loads, before the program drops its environment. Nothing else
 * changes: the requests, the clock and the time limit are the program's own,
 * so a night limited to 6 h / N with pauses N times shorter is a 6 h night
 * in which the program's own time counts N times more. Never installed. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <time.h>

static long divisor = 1;

__attribute__((constructor)) static void init(void) {
  const char* text = getenv("FOLVANE_BENCH_PAUSE_DIVISOR");
  if (text != NULL && atol(text) > 1) divisor = atol(text);
}

static struct timespec shortened(const struct timespec* t) {
  long long ns = ((long long)t->tv_sec * 1000000000LL + t->tv_nsec) / divisor;
  struct timespec out = {(time_t)(ns / 1000000000LL), (long)(ns % 1000000000LL)};
  return out;
}

int nanosleep(const struct timespec* req, struct timespec* rem) {
  static int (*real)(const struct timespec*, struct timespec*);
  if (real == NULL) real = (int (*)(const struct timespec*, struct timespec*))dlsym(RTLD_NEXT, "nanosleep");
  struct timespec t = shortened(req);
  return real(&t, rem);
}

int clock_nanosleep(clockid_t clock, int flags, const struct timespec* req, struct timespec* rem) {
  static int (*real)(clockid_t, int, const struct timespec*, struct timespec*);
  if (real == NULL) {
    real = (int (*)(clockid_t, int, const struct timespec*, struct timespec*))dlsym(
        RTLD_NEXT, "clock_nanosleep");
  }
  if (flags & TIMER_ABSTIME) return real(clock, flags, req, rem);
  struct timespec t = shortened(req);
  return real(clock, flags, &t, rem);
}
