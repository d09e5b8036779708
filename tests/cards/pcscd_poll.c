/* Preloaded into the bench's pcscd (see pcscd_fixture.py): the daemon looks at each
   reader after a 400 ms sleep, so every card change waited up to that long. That one
   sleep becomes TAVO_PCSCD_POLL_MS long (default 40); every other sleep is kept. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <time.h>

#define READER_POLL_NS 400000000L

int nanosleep(const struct timespec* req, struct timespec* rem) {
  static int (*real)(const struct timespec*, struct timespec*);
  static long poll_ns = -1;
  if (!real) real = (int (*)(const struct timespec*, struct timespec*))dlsym(RTLD_NEXT, "nanosleep");
  if (poll_ns < 0) {
    const char* ms = getenv("TAVO_PCSCD_POLL_MS");
    long v = ms ? atol(ms) : 40;
    poll_ns = (v > 0 && v < 400 ? v : 40) * 1000000L;
  }
  if (req && req->tv_sec == 0 && req->tv_nsec == READER_POLL_NS) {
    struct timespec shorter = {0, poll_ns};
    return real(&shorter, rem);
  }
  return real(req, rem);
}
