/* A program's clock set back a day, by a library loaded into that program alone (LD_PRELOAD): what
 * a quarrin-core started by another program can do to the times of the audit rows it writes. The
 * window tells another service's rows by their place in the log, which no clock moves. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <time.h>

static const time_t kBack = 24 * 3600;

int clock_gettime(clockid_t id, struct timespec* ts) {
  static int (*real)(clockid_t, struct timespec*);
  if (!real) real = (int (*)(clockid_t, struct timespec*))dlsym(RTLD_NEXT, "clock_gettime");
  const int rc = real(id, ts);
  if (rc == 0 && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE)) ts->tv_sec -= kBack;
  return rc;
}
