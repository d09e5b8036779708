/* Extension plug-in for tests. Its answers come from the environment, each call is
   appended to the file named by EXTPLG_RECORD:
     EXTPLG_RESULT   extplg_Request's result (default 1)
     EXTPLG_TEXT1/2  texts written into the buffers ("PLUGIN_FILL" fills text1 whole,
                     without a terminator)
     EXTPLG_FLAG     new value written through the flag pointer
     EXTPLG_MESSAGE  extplg_Message's result (default 1)
   PIN pad (pin_pad_ctl; each call recorded as "pinpad mode=M ref=R ctx=0|1 card=0|1 reader=NAME"):
     EXTPLG_PAD_READERS  comma-separated parts of reader names that have a pad
                         (unset: every reader); the probe (mode 0) answers 0 for those
                         and SCARD_E_READER_UNSUPPORTED for the others
     EXTPLG_PAD_CODE     code of every other call (default 0; 0x80100002 cancelled,
                         0x8010000A timed out); not used in the live mode
     EXTPLG_PAD_LIVE     "1": the "typed" values go to the card as the ISO VERIFY (mode
                         op 1), CHANGE REFERENCE DATA (2) or RESET RETRY COUNTER (3) with
                         P2 = the PIN reference, each value padded with FF to 8 bytes,
                         sent with SCardTransmit on the card handle given; 9000 gives 0,
                         63Cx (x > 0) SCARD_W_WRONG_CHV, 63C0 and 6983 SCARD_W_CHV_BLOCKED
     EXTPLG_PAD_TYPED_1, _2, _3
                         what the user types: "PIN" for a verification (1), "OLD,NEW" for
                         a change (2), "PUK,NEW" for an unblock (3); "" or unset: cancelled
   Build variants leave out entry points: NO_MESSAGE, NO_REQUEST, NO_INIT, NO_PINPAD. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifndef NO_PINPAD
#include <winscard.h>
#endif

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

#ifndef NO_PINPAD
#define PAD_CANCELLED 0x80100002u
#define PAD_UNSUPPORTED 0x8010001Au
#define PAD_WRONG 0x8010006Bu
#define PAD_BLOCKED 0x8010006Cu
#define PAD_COMM 0x80100013u

static int reader_has_pad(const char* reader) {
  const char* list = getenv("EXTPLG_PAD_READERS");
  char buf[512];
  char* save = NULL;
  if (!list) return 1;
  if (!reader) return 0;
  strncpy(buf, list, sizeof buf - 1);
  buf[sizeof buf - 1] = 0;
  for (char* part = strtok_r(buf, ",", &save); part; part = strtok_r(NULL, ",", &save))
    if (*part && strstr(reader, part)) return 1;
  return 0;
}

/* Appends one typed value, FF-padded to 8 bytes (longer values as they are). */
static size_t put_pin(unsigned char* out, const char* v, size_t n) {
  size_t w = n < 8 ? 8 : n;
  memset(out, 0xFF, w);
  memcpy(out, v, n);
  return w;
}

static uint32_t live(int32_t mode, SCARDHANDLE card, int32_t ref) {
  unsigned char apdu[64], resp[258];
  DWORD rlen = sizeof resp;
  size_t len = 5;
  int op = mode & 0xFF;
  char name[24];
  const char* typed;
  const char* comma;
  if (op < 1 || op > 3) return PAD_CANCELLED;
  snprintf(name, sizeof name, "EXTPLG_PAD_TYPED_%d", op);
  typed = getenv(name);
  if (!typed || !*typed) return PAD_CANCELLED;
  comma = strchr(typed, ',');
  if ((op == 1) != (comma == NULL) || strlen(typed) > 40) return PAD_CANCELLED;
  apdu[0] = 0x00;
  apdu[1] = op == 1 ? 0x20 : op == 2 ? 0x24 : 0x2C;
  apdu[2] = 0x00;
  apdu[3] = (unsigned char)ref;
  if (op == 1) {
    len += put_pin(apdu + len, typed, strlen(typed));
  } else {
    len += put_pin(apdu + len, typed, (size_t)(comma - typed));
    len += put_pin(apdu + len, comma + 1, strlen(comma + 1));
  }
  apdu[4] = (unsigned char)(len - 5);
  if (SCardTransmit(card, SCARD_PCI_T1, apdu, (DWORD)len, NULL, resp, &rlen) != SCARD_S_SUCCESS &&
      (rlen = sizeof resp, SCardTransmit(card, SCARD_PCI_T0, apdu, (DWORD)len, NULL, resp, &rlen)) !=
          SCARD_S_SUCCESS)
    return PAD_COMM;
  if (rlen < 2) return PAD_COMM;
  {
    unsigned sw1 = resp[rlen - 2], sw2 = resp[rlen - 1];
    record("pinpad card sw=%04lx", (long)(sw1 << 8 | sw2), 0, 0, 0, 0);
    if (sw1 == 0x90 && sw2 == 0) return 0;
    if ((sw1 == 0x63 && sw2 == 0xC0) || (sw1 == 0x69 && sw2 == 0x83)) return PAD_BLOCKED;
    if (sw1 == 0x63 && (sw2 & 0xF0) == 0xC0) return PAD_WRONG;
  }
  return PAD_COMM;
}

EXPORT uint32_t pin_pad_ctl(int32_t mode, SCARDCONTEXT ctx, SCARDHANDLE card, const char* reader, int32_t ref) {
  const char* path = getenv("EXTPLG_RECORD");
  FILE* f = path ? fopen(path, "a") : NULL;
  if (f) {
    fprintf(f, "pinpad mode=%ld ref=%ld ctx=%d card=%d reader=%s\n", (long)mode, (long)ref, ctx != 0, card != 0,
            reader ? reader : "(null)");
    fclose(f);
  }
  if (!reader_has_pad(reader)) return PAD_UNSUPPORTED;
  if (mode == 0) return 0;
  if (getenv("EXTPLG_PAD_LIVE") && strcmp(getenv("EXTPLG_PAD_LIVE"), "1") == 0) return live(mode, card, ref);
  return (uint32_t)env_long("EXTPLG_PAD_CODE", 0);
}
#endif
