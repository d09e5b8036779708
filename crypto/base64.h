// Streaming base64 coder (RFC 4648 alphabet, "=" padding). Input may arrive in
// pieces of any size; the coder keeps the bits of an incomplete group.
#pragma once

#include <cstddef>
#include <cstdint>

struct b64_encoder {
  int step;         // input bytes pending in the current group: 0, 1 or 2
  uint8_t partial;  // their bits not yet written, as the next 6-bit value
  int groups;       // groups on the current line
  bool line_breaks; // a line feed after every 18 groups (72 characters) and at the end
};

void b64_encode_init(b64_encoder* e, bool line_breaks);
// Writes at most n / 3 * 4 + 4 characters (plus n / 54 + 1 line feeds with line
// breaks); returns the count.
size_t b64_encode(b64_encoder* e, const uint8_t* in, size_t n, char* out);
// Flushes a pending group with "=" padding (and the final line feed): at most 5.
size_t b64_encode_end(b64_encoder* e, char* out);

struct b64_decoder {
  int step;         // characters of the current group seen: 0 to 3
  uint8_t partial;  // high bits of the next output byte
};

void b64_decode_init(b64_decoder* d);
// Skips every character outside the alphabet ("=", blanks, line breaks) and
// drops the bits of an incomplete last group. Writes at most (d->step + n) * 3 / 4
// bytes: characters pending from an earlier piece count too.
size_t b64_decode(b64_decoder* d, const char* in, size_t n, uint8_t* out);
