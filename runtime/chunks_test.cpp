// Container loader: images made here, parts built with lua_dump and zlib.
#include "runtime/chunks.h"
#include "runtime/script_heap.h"

#include <gtest/gtest.h>
#include <lua.hpp>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

namespace {

struct StateCloser {
  void operator()(lua_State* L) const { close_script_state(L); }
};
using State = std::unique_ptr<lua_State, StateCloser>;

// On the fronts' heap: damaged byte code may ask it for absurd blocks.
State new_state() {
  State L(new_script_state());
  luaL_openlibs(L.get());
  return L;
}

int collect(lua_State*, const void* p, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(static_cast<const char*>(p), n);
  return 0;
}

std::string dump_of(const std::string& source) {
  State L(luaL_newstate());
  EXPECT_EQ(luaL_loadstring(L.get(), source.c_str()), 0);
  std::string out;
  lua_dump(L.get(), collect, &out);
  return out;
}

std::string deflated(const std::string& data) {
  std::string out(compressBound(data.size()), '\0');
  uLongf n = out.size();
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &n,
                      reinterpret_cast<const Bytef*>(data.data()), data.size(), 9),
            Z_OK);
  out.resize(n);
  return out;
}

std::string marker(int part) {
  char m[kChunkMarkerSize];
  chunk_part_marker(part, m);
  return std::string(m, kChunkMarkerSize);
}

std::string be32(uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

// A raw part: marker, length, then `body` (normally "ZLIB" + stream).
std::string raw_part(int part, const std::string& body) { return marker(part) + be32(body.size()) + body; }
std::string part_of(int part, const std::string& source) {
  return raw_part(part, "ZLIB" + deflated(dump_of(source)));
}

const std::string kImage = std::string("\x7f" "ELF", 4) + std::string(3000, '\x01') + "96169CE9 not a marker";
const std::string kPart1 = "ran1 = (ran1 or 0) + 1";
const std::string kPart2 = "ran2 = true";

int load(lua_State* L, const std::string& image) {
  return load_embedded_from_image(L, "EMBEDDED", 8, "EMBEDDED",
                                  reinterpret_cast<const uint8_t*>(image.data()), image.size());
}

void write_file(const std::string& path, const std::string& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
}

bool global_set(lua_State* L, const char* name) {
  lua_getglobal(L, name);
  const bool set = !lua_isnil(L, -1);
  lua_pop(L, 1);
  return set;
}

TEST(Chunks, MarkersAreDerivedFromTheBase) {
  // Built here, so this program's image holds no marker either.
  volatile char digit = '1';
  const std::string base = "96169CE9-6B02-4d82-8BAE-738650CFF60";
  EXPECT_EQ(marker(1), base + static_cast<char>(digit));
  EXPECT_EQ(marker(2), base + static_cast<char>(digit + 1));
}

struct ContainerCase {
  const char* what;
  std::string image;
  int status;
  int stack;      // values left on the stack
  bool ran1;      // part 1 has run
};

TEST(Chunks, ContainerTable) {
  const std::string p1 = part_of(1, kPart1), p2 = part_of(2, kPart2);
  std::string truncated = p1.substr(0, p1.size() - 7);
  const ContainerCase cases[] = {
      {"no part", kImage, kChunkNoParts, 0, false},
      {"empty file", "", kChunkNoParts, 0, false},
      {"part 1 only: loaded, not run", kImage + p1, 0, 1, false},
      {"both parts", kImage + p1 + p2 + "build id and signature", 0, 1, true},
      {"part 2 only", kImage + p2, 0, 1, false},
      {"corrupt stream", kImage + raw_part(1, "ZLIB" + std::string(40, 'x')) + p2, kChunkBadStream, 1, false},
      {"length past the end", kImage + marker(1) + be32(1000) + "ZLIBxx", kChunkBadStream, 1, false},
      {"length 2^31", kImage + marker(1) + be32(0x80000000u) + "ZLIBxx", kChunkBadStream, 1, false},
      {"length field cut off", kImage + marker(1) + std::string(2, '\0') + "xx", kChunkBadStream, 1, false},
      {"length 0", kImage + marker(1) + be32(0) + p2, kChunkBadStream, 1, false},
      {"length 3", kImage + marker(1) + be32(3) + "ZLI" + p2, kChunkBadStream, 1, false},
      {"truncated file", kImage + truncated, kChunkBadStream, 1, false},
      {"part 1 fails to run", kImage + part_of(1, "error('boom')") + p2, LUA_ERRRUN, 1, false},
      {"part 1 is not a chunk", kImage + raw_part(1, "ZLIB" + deflated("\x1bLua\x51 junk")) + p2,
       LUA_ERRSYNTAX, 1, false},
      {"later part 1 replaces an earlier one", kImage + part_of(1, "error('old')") + p1 + p2, 0, 1, true},
      // Part 2 unpacks while part 1 loads and runs: its failure shows only after that.
      {"corrupt part 2 stream", kImage + p1 + raw_part(2, "ZLIB" + std::string(40, 'x')), kChunkBadStream, 1, true},
      {"part 2 cut short", kImage + p1 + p2.substr(0, p2.size() - 5), kChunkBadStream, 1, true},
      {"unpacks beyond 512 times its size", kImage + raw_part(1, "ZLIB" + deflated(std::string(4 << 20, ' '))) + p2,
       kChunkBadStream, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    State L = new_state();
    EXPECT_EQ(load(L.get(), c.image), c.status);
    EXPECT_EQ(lua_gettop(L.get()), c.stack);
    if (c.stack) {
      EXPECT_EQ(lua_type(L.get(), -1), c.status == 0 ? LUA_TFUNCTION : LUA_TSTRING);
    }
    EXPECT_EQ(global_set(L.get(), "ran1"), c.ran1);
    EXPECT_FALSE(global_set(L.get(), "ran2"));
    if (c.status == kChunkBadStream && lua_isstring(L.get(), -1)) {
      const std::string msg = lua_tostring(L.get(), -1);
      EXPECT_TRUE(msg.starts_with("embedded part ") || msg.ends_with(": the chunk's stream does not unpack")) << msg;
    }
  }
}

TEST(Chunks, BothPartsLeavePartTwoToRun) {
  State L = new_state();
  ASSERT_EQ(load(L.get(), kImage + part_of(1, kPart1) + part_of(2, kPart2)), 0);
  ASSERT_EQ(lua_pcall(L.get(), 0, 0, 0), 0);
  EXPECT_TRUE(global_set(L.get(), "ran2"));
  lua_getglobal(L.get(), "ran1");
  EXPECT_EQ(lua_tointeger(L.get(), -1), 1);
}

// A text chunk (one comment) that unpacks to exactly 2N + extra bytes, N being its
// stored size with the tag.
std::string body_unpacking_to_twice_plus(int extra) {
  std::string text = "--";
  uint32_t x = 12345;
  for (int i = 0; i < 300; ++i) {
    x = x * 1103515245 + 12345;
    text += static_cast<char>('a' + (x >> 16) % 26);
  }
  for (int i = 0; i < 100000; ++i) {
    const std::string body = "ZLIB" + deflated(text);
    const long diff = static_cast<long>(text.size()) - 2 * static_cast<long>(body.size());
    if (diff == extra) return body;
    text += ' ';
  }
  ADD_FAILURE() << "no such text";
  return {};
}

// A truncated stream fails as soon as a buffer has room for all it holds; it is not
// retried with ever larger buffers.
TEST(Chunks, TruncatedStreamIsNotRetried) {
  const std::string body = body_unpacking_to_twice_plus(-40);
  State L = new_state();
  for (size_t cut : {size_t{2}, size_t{4}, size_t{20}}) {
    SCOPED_TRACE(cut);
    const std::string part = body.substr(0, body.size() - cut);
    EXPECT_EQ(load_zlib_chunk(L.get(), part.data(), part.size(), "cut"), kChunkBadStream);
    EXPECT_EQ(chunk_last_inflate_tries(), 1);
  }
  // Highly compressible: the buffer must grow before the cut shows.
  const std::string spaces = "ZLIB" + deflated("--" + std::string(5000, ' '));
  ASSERT_EQ(load_zlib_chunk(L.get(), spaces.data(), spaces.size(), "whole"), 0);
  const int needed = chunk_last_inflate_tries();
  ASSERT_GT(needed, 1);
  ASSERT_LT(needed, 9);
  const std::string part = spaces.substr(0, spaces.size() - 4);
  EXPECT_EQ(load_zlib_chunk(L.get(), part.data(), part.size(), "cut"), kChunkBadStream);
  EXPECT_LE(chunk_last_inflate_tries(), needed + 1);
}

TEST(Chunks, UnpackBufferGrowsOnlyWhenNeeded) {
  for (int extra : {0, 1}) {
    SCOPED_TRACE(extra);
    const std::string body = body_unpacking_to_twice_plus(extra);
    State L = new_state();
    EXPECT_EQ(load_zlib_chunk(L.get(), body.data(), body.size(), "sized"), 0);
    EXPECT_EQ(chunk_last_inflate_tries(), extra == 0 ? 1 : 2);
  }
}

TEST(Chunks, StreamBeyondLargestBufferFails) {
  // 600 times its stored size: more than the last buffer (512 times) holds.
  std::string text = "--" + std::string(200000, ' ');
  std::string body = "ZLIB" + deflated(text);
  ASSERT_GT(text.size(), 512 * body.size());
  State L = new_state();
  EXPECT_EQ(load_zlib_chunk(L.get(), body.data(), body.size(), "big"), kChunkBadStream);
  EXPECT_EQ(chunk_last_inflate_tries(), 9);
}

TEST(Chunks, UncompressedAndTextChunksLoad) {
  State L = new_state();
  const std::string bin = dump_of("return 7");
  ASSERT_EQ(load_zlib_chunk(L.get(), bin.data(), bin.size(), "bin"), 0);
  ASSERT_EQ(lua_pcall(L.get(), 0, 1, 0), 0);
  EXPECT_EQ(lua_tointeger(L.get(), -1), 7);
  const std::string bad = "return +";
  EXPECT_EQ(load_zlib_chunk(L.get(), bad.data(), bad.size(), "=src"), LUA_ERRSYNTAX);
  EXPECT_NE(std::string(lua_tostring(L.get(), -1)).find("src:1:"), std::string::npos);
}

TEST(Chunks, TruncatedDumpIsRefusedWithTheEngineText) {
  std::string dump = dump_of(kPart1);
  dump.resize(dump.size() - 5);
  const std::string body = "ZLIB" + deflated(dump);
  State L = new_state();
  EXPECT_EQ(load_zlib_chunk(L.get(), body.data(), body.size(), "EMBEDDED PART 1"), LUA_ERRSYNTAX);
  EXPECT_NE(std::string(lua_tostring(L.get(), -1)).find("unexpected end"), std::string::npos);
}

TEST(Chunks, StartChunk) {
  // Without parts it stays on the stack unrun; with parts it runs first.
  const std::string start = "started = true";
  {
    State L = new_state();
    EXPECT_EQ(load_embedded_from_image(L.get(), start.data(), start.size(), "=start",
                                       reinterpret_cast<const uint8_t*>(kImage.data()), kImage.size()),
              0);
    EXPECT_EQ(lua_gettop(L.get()), 1);
    EXPECT_FALSE(global_set(L.get(), "started"));
  }
  {
    const std::string image = kImage + part_of(1, "assert(started) " + kPart1) + part_of(2, kPart2);
    State L = new_state();
    EXPECT_EQ(load_embedded_from_image(L.get(), start.data(), start.size(), "=start",
                                       reinterpret_cast<const uint8_t*>(image.data()), image.size()),
              0);
    EXPECT_TRUE(global_set(L.get(), "ran1"));
  }
}

TEST(Chunks, AppendedPartsLoad) {
  std::string parts;
  ASSERT_TRUE(append_chunk_part(&parts, 1, dump_of(kPart1)));
  ASSERT_TRUE(append_chunk_part(&parts, 2, dump_of(kPart2)));
  State L = new_state();
  ASSERT_EQ(load(L.get(), kImage + parts), 0);
  EXPECT_TRUE(global_set(L.get(), "ran1"));
}

// The file is read in blocks of 64 KiB: a marker across a block edge, or parts in
// different blocks, must be found as in memory.
TEST(Chunks, FileScanAcrossReadBlocks) {
  constexpr size_t kBlock = size_t{1} << 16;
  const std::string p1 = part_of(1, kPart1), p2 = part_of(2, kPart2);
  const std::string path = ::testing::TempDir() + "chunks-blocks.bin";
  struct Case {
    size_t part1_at;  // file offset of the part-1 marker
    size_t gap;       // filler bytes between part 1 and part 2
  } cases[] = {
      {kBlock - 10, 0},                   // marker across the first edge
      {kBlock - kChunkMarkerSize, 0},     // marker ends exactly at the edge
      {kBlock - kChunkMarkerSize + 1, 0}, // one byte over
      {kBlock, 0},                        // starts on the edge
      {4000, 2 * kBlock},                 // part 2 two blocks later
      {3 * kBlock - 1, 5},                // a later edge
  };
  for (const auto& c : cases) {
    std::string file = kImage + std::string(c.part1_at - kImage.size(), '\x01') + p1 +
                       std::string(c.gap, '\x02') + p2;
    write_file(path, file);
    State L = new_state();
    ASSERT_EQ(load_embedded_from_file(L.get(), "EMBEDDED", 8, "EMBEDDED", path), 0) << c.part1_at;
    EXPECT_TRUE(global_set(L.get(), "ran1")) << c.part1_at;
    ASSERT_EQ(lua_pcall(L.get(), 0, 0, 0), 0) << c.part1_at;
    EXPECT_TRUE(global_set(L.get(), "ran2")) << c.part1_at;
  }
  State L = new_state();
  EXPECT_EQ(load_embedded_from_file(L.get(), "EMBEDDED", 8, "EMBEDDED", path + ".missing"), 1);
  remove(path.c_str());
}

// Loading the same file again goes by what the first load found; a file rewritten in
// place at once (same path, same size, parts elsewhere and different) loads its own parts.
TEST(Chunks, FileLoadedAgainAndRewrittenInPlace) {
  const std::string path = ::testing::TempDir() + "chunks-again.bin";
  auto write = [&](const std::string& bytes) { write_file(path, bytes); };
  auto loads = [&](const char* part1_global) {
    State L = new_state();
    ASSERT_EQ(load_embedded_from_file(L.get(), "EMBEDDED", 8, "EMBEDDED", path), 0);
    EXPECT_TRUE(global_set(L.get(), part1_global));
    ASSERT_EQ(lua_pcall(L.get(), 0, 0, 0), 0);
    EXPECT_TRUE(global_set(L.get(), "ran2"));
  };
  std::string big = kPart2;  // unpacks into several blocks
  for (int i = 0; i < 300; ++i) big += "\nv" + std::to_string(i) + " = { 1, 2, 3 }";
  const std::string a = part_of(1, "aaaa = 1") + part_of(2, big);
  const std::string b = part_of(1, "bbbb = 1") + part_of(2, big);
  ASSERT_EQ(a.size(), b.size());
  write(kImage + std::string(700, '\x01') + a);
  for (int i = 0; i < 3; ++i) loads("aaaa");
  const auto written = std::filesystem::last_write_time(path);
  write(kImage + b + std::string(700, '\x01'));
  std::filesystem::last_write_time(path, written);  // as if within the clock's same tick
  loads("bbbb");
  remove(path.c_str());
}

// The record after part 2 only sizes the unpack buffers: a record that matches the
// streams lets each part unpack at once (one buffer); any other record, or none, gives
// what the growing buffers give, including the failure beyond 512 times the stored size.
TEST(Chunks, UnpackedSizesRecord) {
  const std::string d1 = dump_of(kPart1 + " s1 = '" + std::string(3000, 'a') + "'");
  const std::string d2 = dump_of(kPart2 + " s2 = '" + std::string(3000, 'b') + "'");
  const std::string p1 = raw_part(1, "ZLIB" + deflated(d1)), p2 = raw_part(2, "ZLIB" + deflated(d2));
  std::string rec;
  append_unpacked_sizes(&rec, d1, d2);
  ASSERT_EQ(rec.size(), kUnpackedSizesRecord);
  auto with = [&](size_t at, int delta) {
    std::string r = rec;
    r[at] = static_cast<char>(r[at] + delta);
    return r;
  };
  const std::string huge = "--" + std::string(4 << 20, ' ');
  const std::string huge_part = raw_part(1, "ZLIB" + deflated(huge));
  std::string huge_rec;
  append_unpacked_sizes(&huge_rec, huge, d2);
  struct Case {
    const char* what;
    std::string image;
    int status;
    bool ran1;
    int tries;  // of part 2; 0: more than one
  } cases[] = {
      {"no record", kImage + p1 + p2, 0, true, 0},
      {"matching record", kImage + p1 + p2 + rec + "signature", 0, true, 1},
      {"part 2 one byte short", kImage + p1 + p2 + with(19, -1), 0, true, 0},
      {"part 2 one byte more", kImage + p1 + p2 + with(19, 1), 0, true, 0},
      {"part 2 size 0", kImage + p1 + p2 + rec.substr(0, 16) + std::string(8, '\0'), 0, true, 0},
      {"another stream's checksum", kImage + p1 + p2 + with(23, 1), 0, true, 0},
      {"record cut off", kImage + p1 + p2 + rec.substr(0, 20), 0, true, 0},
      {"another tag", kImage + p1 + p2 + with(0, 1), 0, true, 0},
      {"corrupt part 2 stream",
       kImage + p1 + raw_part(2, "ZLIB" + deflated(d2).substr(0, 10) + std::string(40, 'x')) + rec, kChunkBadStream,
       true, -1},
      {"recorded beyond 512 times the stored size", kImage + huge_part + p2 + huge_rec, kChunkBadStream, false, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    State L = new_state();
    EXPECT_EQ(load(L.get(), c.image), c.status);
    EXPECT_EQ(global_set(L.get(), "ran1"), c.ran1);
    if (c.tries >= 0) {
      if (c.tries == 0) EXPECT_GT(chunk_last_inflate_tries(), 1);
      if (c.tries > 0) EXPECT_EQ(chunk_last_inflate_tries(), c.tries);
    }
    if (c.status == 0) {
      ASSERT_EQ(lua_pcall(L.get(), 0, 0, 0), 0);
      EXPECT_TRUE(global_set(L.get(), "s2"));
    }
  }
}

// Parts of several hand-overs (the engine reads a recorded part while it unpacks,
// through a ring of blocks smaller than the part), from memory and from a file: whole
// loads, streams that break after good bytes were read, a dump the engine refuses
// although its stream is sound, and one the engine stops reading long before its end.
TEST(Chunks, RecordedPartsLoadWhileTheyUnpack) {
  std::string text1, text2;
  uint32_t x = 12345;
  for (int i = 0; i < 300000; ++i) {
    x = x * 1103515245u + 12345u;
    text1 += static_cast<char>('a' + (x >> 16) % 26);
    text2 += static_cast<char>('A' + (x >> 8) % 26);
  }
  const std::string d1 = dump_of(kPart1 + " s1 = '" + text1 + "'"), d2 = dump_of(kPart2 + " s2 = '" + text2 + "'");
  std::string rec;
  append_unpacked_sizes(&rec, d1, d2);
  // The stream with one byte in its middle changed; its checksum trailer is kept.
  auto broken = [](const std::string& dump) {
    std::string z = deflated(dump);
    z[z.size() / 2] = static_cast<char>(z[z.size() / 2] ^ 0x55);
    return "ZLIB" + z;
  };
  const std::string p1 = raw_part(1, "ZLIB" + deflated(d1)), p2 = raw_part(2, "ZLIB" + deflated(d2));
  std::string cut = d2.substr(0, d2.size() - 5), cut_rec;
  append_unpacked_sizes(&cut_rec, d1, cut);
  const std::string padded = dump_of(kPart2) + text1 + text2;
  std::string padded_rec;
  append_unpacked_sizes(&padded_rec, d1, padded);
  struct Case {
    const char* what;
    std::string image;
    int status;
    bool ran1;
    const char* part2_global = "s2";
  } cases[] = {
      {"both parts whole", kImage + p1 + p2 + rec, 0, true},
      {"part 1 broken in its middle", kImage + raw_part(1, broken(d1)) + p2 + rec, kChunkBadStream, false},
      {"part 2 broken in its middle", kImage + p1 + raw_part(2, broken(d2)) + rec, kChunkBadStream, true},
      {"a cut dump in a sound stream", kImage + p1 + raw_part(2, "ZLIB" + deflated(cut)) + cut_rec, LUA_ERRSYNTAX,
       true},
      {"600 KB after part 2's dump", kImage + p1 + raw_part(2, "ZLIB" + deflated(padded)) + padded_rec, 0, true,
       "ran2"},
  };
  const std::string path = ::testing::TempDir() + "chunks-recorded.bin";
  for (const auto& c : cases) {
    for (const bool from_file : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (from_file ? ", from a file" : ", from memory"));
      State L = new_state();
      if (from_file) {
        write_file(path, c.image);
        EXPECT_EQ(load_embedded_from_file(L.get(), "EMBEDDED", 8, "EMBEDDED", path), c.status);
      } else {
        EXPECT_EQ(load(L.get(), c.image), c.status);
      }
      EXPECT_EQ(global_set(L.get(), "ran1"), c.ran1);
      EXPECT_EQ(lua_gettop(L.get()), 1);  // part 2, or the error text
      if (c.status == LUA_ERRSYNTAX) {
        EXPECT_EQ(chunk_last_inflate_tries(), 1);
        EXPECT_NE(std::string(lua_tostring(L.get(), -1)).find("unexpected end"), std::string::npos);
      }
      if (c.status != 0) continue;
      ASSERT_EQ(lua_pcall(L.get(), 0, 0, 0), 0);
      lua_getglobal(L.get(), "s1");
      EXPECT_EQ(lua_tostring(L.get(), -1), text1);
      EXPECT_TRUE(global_set(L.get(), c.part2_global));
      if (strcmp(c.part2_global, "s2") == 0) {
        lua_getglobal(L.get(), "s2");
        EXPECT_EQ(lua_tostring(L.get(), -1), text2);
      }
    }
  }
  remove(path.c_str());
}

TEST(ZlibProcess, RoundTripWithDictionaryAndSizes) {
  const std::string dict = "certificate issuer subject public key";
  const std::string data = "the subject and the issuer of this certificate share a public key";
  std::string packed(200, '\0');
  size_t n = packed.size();
  ASSERT_EQ(zlib_process(data.data(), data.size(), packed.data(), &n, false, dict.data(), dict.size()), Z_OK);
  std::string out(data.size(), '\0');
  size_t m = out.size();
  ASSERT_EQ(zlib_process(packed.data(), n, out.data(), &m, true, dict.data(), dict.size()), Z_OK);
  EXPECT_EQ(m, data.size());
  EXPECT_EQ(out, data);
  m = out.size() - 1;
  EXPECT_EQ(zlib_process(packed.data(), n, out.data(), &m, true, dict.data(), dict.size()), Z_BUF_ERROR);
  m = out.size();
  EXPECT_EQ(zlib_process(packed.data(), n, out.data(), &m, true, nullptr, 0), Z_NEED_DICT);
  std::string room(2 * data.size(), '\0');
  m = room.size();
  EXPECT_EQ(zlib_process(packed.data(), n - 3, room.data(), &m, true, dict.data(), dict.size()), Z_DATA_ERROR);
  n = 5;
  EXPECT_NE(zlib_process(data.data(), data.size(), packed.data(), &n, false, nullptr, 0), Z_OK);
}

}  // namespace
