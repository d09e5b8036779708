/* Extension plug-in for tests. Its answers come from the environment, each call is
   appended to the file named by EXTPLG_RECORD:
     EXTPLG_RESULT   extplg_Request's result (default 1)
     EXTPLG_TEXT1/2  texts written into the buffers ("PLUGIN_FILL" fills text1 whole,
                     without a terminator)
     EXTPLG_FLAG     new value written through the flag pointer
     EXTPLG_MESSAGE  extplg_Message's result (default 1)
   Build variants leave out entry points: NO_MESSAGE, NO_REQUEST, NO_INIT. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define EXPORT __attribute__((visibility("default")))

static void record(const char* fmt, long a, long b, long c, long d, long e) {
  const char* path = getenv("EXTPLG_RECORD");
  if (!path) return;
  FILE* f = fopen(path, "a");
  if (!f) return;
  fprintf(f, fmt, a, b, c, d, e);
  fputc('\n', f);
  fclose(f);
}

static long env_long(const char* name, long dflt) {
  const char* v = getenv(name);
  return v ? strtol(v, NULL, 0) : dflt;
}

__attribute__((unused)) static void put_text(char* buf, int32_t size, const char* name) {
  const char* v = getenv(name);
  if (!buf || size <= 0) return;
  if (v && strcmp(v, "PLUGIN_FILL") == 0) {
    memset(buf, 'x', (size_t)size);
    return;
  }
  if (v) {
    strncpy(buf, v, (size_t)size - 1);
    buf[size - 1] = 0;
  }
}

#ifndef NO_INIT
EXPORT int32_t extplg_Init(int32_t x) {
  record("init %ld", x, 0, 0, 0, 0);
  return 0;
}
EXPORT int32_t extplg_Finalize(int32_t x) {
  record("finalize %ld", x, 0, 0, 0, 0);
  return 0;
}
#endif

#ifndef NO_REQUEST
EXPORT int32_t extplg_Request(int32_t mode, char* t1, int32_t s1, char* t2, int32_t s2, int32_t* flag) {
  record("request mode=%ld size1=%ld size2=%ld text2=%ld flag=%ld", mode, s1, s2, t2 != NULL,
         flag ? (long)*flag : -99);
  put_text(t1, s1, "EXTPLG_TEXT1");
  put_text(t2, s2, "EXTPLG_TEXT2");
  if (flag && getenv("EXTPLG_FLAG")) *flag = (int32_t)env_long("EXTPLG_FLAG", 0);
  return (int32_t)env_long("EXTPLG_RESULT", 1);
}
#endif

#ifndef NO_MESSAGE
EXPORT int32_t extplg_Message(int32_t id) {
  record("message %ld", id, 0, 0, 0, 0);
  return (int32_t)env_long("EXTPLG_MESSAGE", 1);
}
#endif
