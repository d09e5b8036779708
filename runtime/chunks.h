// Embedded script chunks: the container appended to the library file and the loader
// that finds, unpacks, loads and pre-runs its two parts.
//
// Container, after the last byte of the executable image, for part 1 then part 2:
//   marker (36 ASCII bytes) | N (4 bytes, big-endian, < 2^31) | "ZLIB" | zlib stream (N - 4)
// The stream holds one binary chunk as lua_dump writes it. Directly after part 2 the
// builder records what the parts unpack to, so that each unpacks into one buffer of
// its size at once:
//   "UNPACKED" | part 1: size (4, BE), Adler-32 (4) | part 2: size, Adler-32
// The Adler-32 is the one its stream ends with: a record that does not match the
// streams, or none, leaves the parts to the growing buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct lua_State;

// Status codes beyond the engine's own.
constexpr int kChunkNoParts = 1;     // no start chunk and no part found
constexpr int kChunkNoMemory = 4;    // an unpack buffer could not be allocated
constexpr int kChunkBadStream = 5;   // the stream does not inflate (corrupt, truncated, too big)

constexpr size_t kChunkMarkerSize = 36;
constexpr char kUnpackedSizesTag[] = "UNPACKED";
constexpr size_t kUnpackedSizesTagSize = 8;
constexpr size_t kUnpackedSizesRecord = kUnpackedSizesTagSize + 16;

// Writes the marker of part 1 or 2 into out[0..35]. The image only holds the base
// text (ending in "0"), so it never contains a part marker itself.
void chunk_part_marker(int part, char out[kChunkMarkerSize]);

// One-shot zlib (RFC 1950) inflate or deflate (level 9) of `in` into `out`, whose
// capacity is *outlen; on success (0) *outlen is the output length. Returns the zlib
// code: Z_BUF_ERROR (-5) only when the output buffer is too small, Z_DATA_ERROR
// when the input ends before the stream does.
int zlib_process(const void* in, size_t inlen, void* out, size_t* outlen, bool inflate,
                 const void* dict, size_t dictlen);

// Loads one chunk (text or binary), unpacking it first when it starts with "ZLIB".
// Leaves the function (or the error text) on the stack.
int load_zlib_chunk(lua_State* L, const char* bytes, size_t size, const char* name);

// Number of unpack buffers the last unpacking load_zlib_chunk on this thread tried
// (1 for a part loaded at the size the container records).
int chunk_last_inflate_tries();

// The loader on a given file image (the library file's bytes): see luaL_loadbufferEx.
int load_embedded_from_image(lua_State* L, const char* buf, size_t size, const char* name,
                             const uint8_t* image, size_t image_size);

// Loads the embedded chunks of this library's own file. `buf` is "EMBEDDED" (size 8)
// for the fronts; anything else of 8 or more bytes is a start chunk, loaded and run
// first. On success part 1 has run and part 2 is left on the stack, unrun. With only
// part 1, part 1 is left unrun. No part and no start chunk: 1, nothing on the stack.
int luaL_loadbufferEx(lua_State* L, const char* buf, size_t size, const char* name);
// The same on the file at `path` (read in blocks; an unreadable file has no parts).
int load_embedded_from_file(lua_State* L, const char* buf, size_t size, const char* name,
                            const std::string& path);

// Appends one part (marker, length, "ZLIB", deflated `chunk`) to `out`; false when the
// chunk does not deflate or the part would be 2^31 bytes or more.
bool append_chunk_part(std::string* out, int part, const std::string& chunk);
// Appends the record of the unpacked sizes of the two parts, to follow part 2.
void append_unpacked_sizes(std::string* out, const std::string& main_chunk, const std::string& token_chunk);
