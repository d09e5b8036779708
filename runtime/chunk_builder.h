// Builds the two embedded chunks from module sources: each module is compiled under
// its own chunk name ("@drivers/cns/token-ts.lua") and becomes the `loadfn` of its
// placeholder record in the chunk's main function.
#pragma once

#include <string>
#include <vector>

struct ChunkModule {
  std::string name;  // registered module name
  std::string path;  // source file as listed (relative to the root, or absolute)
};

struct ChunkManifest {
  std::vector<ChunkModule> main;    // part 1, in registration order
  std::vector<ChunkModule> tokens;  // part 2, in registration order
};

// Manifest file: one "<main|tokens> <module> <path>" per line; '#' starts a comment.
bool read_chunk_manifest(const std::string& path, ChunkManifest* out, std::string* err);

// Source paths the manifest lists, resolved against `root`.
std::vector<std::string> chunk_sources(const ChunkManifest& m, const std::string& root);

// One binary chunk (lua_dump format) whose main function registers `modules`; the
// main chunk (part 1) also installs the replacement `require`. Fails when a source
// does not compile or a function exceeds the engine's limits.
bool build_chunk(bool main_chunk, const std::vector<ChunkModule>& modules, const std::string& root,
                 std::string* out, std::string* err);

// Part 1 and part 2 as appended to the library file.
bool build_container(const ChunkManifest& m, const std::string& root, std::string* out,
                     std::string* err);

// Limits every function of a chunk must keep.
constexpr int kMaxActiveLocals = 200;
constexpr int kMaxUpvalues = 60;

// Checks every function of a dumped chunk against the limits above.
bool check_chunk_limits(const std::string& dump, std::string* err);
