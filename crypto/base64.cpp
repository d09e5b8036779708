/*
 * Converts bytes to base64 and back with two small state machines. In both, step is the position
 * within the current group, and partial holds leftover bits already shifted to their place in the
 * next output unit. Initialise before the first piece; the encoder also needs its end call, which
 * flushes and resets it, while the decoder has none.
 */
#include "crypto/base64.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of each character, -1 outside the alphabet.
struct DecodeTable {
  int8_t v[256];
  constexpr DecodeTable() : v() {
    for (int i = 0; i < 256; ++i) v[i] = -1;
    // Stopping at 64 leaves out the string's terminating NUL, which stays at -1.
    for (int i = 0; i < 64; ++i) v[uint8_t(kAlphabet[i])] = int8_t(i);
  }
};
constexpr DecodeTable kDecode;

}  // namespace

void b64_encode_init(b64_encoder* e, bool line_breaks) {
  e->step = 0;
  e->partial = 0;
  e->groups = 0;
  e->line_breaks = line_breaks;
}

size_t b64_encode(b64_encoder* e, const uint8_t* in, size_t n, char* out) {
  char* o = out;
  for (size_t i = 0; i < n; ++i) {
    uint8_t b = in[i];
    switch (e->step) {
      case 0:
        *o++ = kAlphabet[b >> 2];
        // For 'M' (0x4D) the top six bits give 19, 'T', and the low two become 16. A following 'a'
        // (0x61) adds 6, giving 22, 'W'.
        e->partial = uint8_t((b & 0x03) << 4);
        e->step = 1;
        break;
      case 1:
        *o++ = kAlphabet[e->partial | b >> 4];
        e->partial = uint8_t((b & 0x0F) << 2);
        e->step = 2;
        break;
      default:
        *o++ = kAlphabet[e->partial | b >> 6];
        *o++ = kAlphabet[b & 0x3F];
        e->step = 0;
        if (e->line_breaks && ++e->groups == 18) {
          *o++ = '\n';
          e->groups = 0;
        }
        break;
    }
  }
  return size_t(o - out);
}

size_t b64_encode_end(b64_encoder* e, char* out) {
  char* o = out;
  if (e->step) {
    *o++ = kAlphabet[e->partial];
    *o++ = '=';
    // One pending byte makes two characters and "=="; two make three characters and "=".
    if (e->step == 1) *o++ = '=';
  }
  if (e->line_breaks) *o++ = '\n';
  e->step = 0;
  e->partial = 0;
  e->groups = 0;
  return size_t(o - out);
}

void b64_decode_init(b64_decoder* d) {
  d->step = 0;
  d->partial = 0;
}

size_t b64_decode(b64_decoder* d, const char* in, size_t n, uint8_t* out) {
  uint8_t* o = out;
  for (size_t i = 0; i < n; ++i) {
    int v = kDecode.v[uint8_t(in[i])];
    // Padding is skipped without resetting step, so start a separate text with b64_decode_init.
    if (v < 0) continue;
    switch (d->step) {
      case 0:
        d->partial = uint8_t(v << 2);
        d->step = 1;
        break;
      case 1:
        *o++ = uint8_t(d->partial | v >> 4);
        d->partial = uint8_t(v << 4);
        d->step = 2;
        break;
      case 2:
        *o++ = uint8_t(d->partial | v >> 2);
        d->partial = uint8_t(v << 6);
        d->step = 3;
        break;
      default:
        *o++ = uint8_t(d->partial | v);
        d->step = 0;
        break;
    }
  }
  return size_t(o - out);
}
