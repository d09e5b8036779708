/* Reader-notification plug-in for tests: appends each call to the file named by
   NOTIFYPLG_RECORD. NO_MONITOR leaves out one entry point. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#define EXPORT __attribute__((visibility("default")))

static void record(const char* what, const char* arg) {
  const char* path = getenv("NOTIFYPLG_RECORD");
  FILE* f = path ? fopen(path, "a") : NULL;
  if (!f) return;
  fprintf(f, "%s%s%s\n", what, arg ? " " : "", arg ? arg : "");
  fclose(f);
}

__attribute__((constructor)) static void loaded(void) { record("load", NULL); }

EXPORT int32_t notify_reader_attach(void) {
  record("attach", NULL);
  return 1;
}
EXPORT int32_t notify_reader_detach(void) {
  record("detach", NULL);
  return 1;
}
#ifndef NO_MONITOR
EXPORT int32_t notify_reader_monitor(const char* reader) {
  record("monitor", reader);
  return 1;
}
#endif
