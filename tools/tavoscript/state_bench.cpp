// Time to build one script state as a front does: library list, part 1 run, part 2 run.
#include <benchmark/benchmark.h>
#include <lua.hpp>

#include <string>

#include "platform/platform.h"
#include "runtime/chunks.h"
#include "runtime/script_state.h"
#include "runtime/chunk_builder.h"

namespace {

int setup_host(lua_State* L) {
  auto* rec = static_cast<ScriptSetup*>(lua_touserdata(L, 1));
  lua_settop(L, 0);
  static const FrontInfo kHost = {nullptr, nullptr, nullptr};
  run_script_setup(L, rec, kHost);
  return 0;
}

void build_states(benchmark::State& state, const std::string& image) {
  for (auto _ : state) {
    lua_State* L = luaL_newstate();
    ScriptSetup rec;
    rec.image = &image;
    if (lua_cpcall(L, setup_host, &rec) != 0 || rec.status != 0) state.SkipWithError("set-up failed");
    state.PauseTiming();  // closing is the front's finalisation, not its set-up
    lua_close(L);
    state.ResumeTiming();
  }
  state.counters["image_bytes"] = static_cast<double>(image.size());
}

// The library as built, with the chunks of the tree's manifest.
void BM_StateFromLibrary(benchmark::State& state) {
  std::string image;
  if (!plat::read_file(TAVO_LIBRARY, &image)) {
    state.SkipWithError("no library");
    return;
  }
  build_states(state, image);
}
BENCHMARK(BM_StateFromLibrary)->Unit(benchmark::kMillisecond);

// Full-size stand-in: the library image with parts as large as the full product's
// (about 0.7 MB of main chunk and 4.3 MB of token chunk once unpacked), made of
// copies of dkjson (33 kB compiled each).
void BM_StateFullSize(benchmark::State& state) {
  std::string image;
  plat::read_file(TAVO_LIBRARY, &image);
  char marker[kChunkMarkerSize];
  chunk_part_marker(1, marker);
  const size_t own = image.find(std::string(marker, kChunkMarkerSize));
  if (own != std::string::npos) image.resize(own);  // drop the library's own parts
  ChunkManifest m;
  for (int i = 0; i < 21; ++i) m.main.push_back({"main" + std::to_string(i), "/usr/share/lua/5.1/dkjson.lua"});
  for (int i = 0; i < 130; ++i) m.tokens.push_back({"tok" + std::to_string(i), "/usr/share/lua/5.1/dkjson.lua"});
  std::string parts, err;
  if (!build_container(m, "/", &parts, &err)) {
    state.SkipWithError(err.c_str());
    return;
  }
  build_states(state, image + parts);
}
BENCHMARK(BM_StateFullSize)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
