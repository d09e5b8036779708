// Round trips through the loaded library: a light call (C_GetSessionInfo) and a whole
// start and stop (C_Initialize + C_Finalize), with the stand-in engine (the bridge's
// own cost) and with the embedded engine over the fake token (.interop.plugin).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "crypto/pkcs11.h"
#include "platform/platform.h"
#include "tests/pkcs11_e2e/fake_token_plugin.h"

namespace {

namespace fs = std::filesystem;

// One private installation per engine kind, loaded once for the whole run.
CK_FUNCTION_LIST_PTR library(bool embedded) {
  static CK_FUNCTION_LIST_PTR lists[2] = {nullptr, nullptr};
  CK_FUNCTION_LIST_PTR& f = lists[embedded];
  if (f) return f;
  fs::path dir = fs::temp_directory_path() / ("tavo-bench-" + std::to_string(plat::process_id()) +
                                              (embedded ? "-embedded" : "-stub"));
  fs::create_directories(dir);
  fs::path lib = dir / "libtavop11.so";
  fs::copy_file(TAVO_LIBRARY, lib, fs::copy_options::overwrite_existing);
  if (embedded) {
    std::ofstream(lib.string() + ".interop.plugin") << kFakeTokenPlugin;
    unsetenv("P11_MAINLUA");
  } else {
    setenv("P11_MAINLUA", TAVO_SOURCE_DIR "/tests/pkcs11_e2e/stub_engine.lua", 1);
  }
  void* h = plat::dl_open(lib.c_str());
  if (!h) return nullptr;
  auto get = reinterpret_cast<CK_C_GetFunctionList>(plat::dl_sym(h, "C_GetFunctionList"));
  if (!get || get(&f) != CKR_OK) f = nullptr;
  return f;
}

void BM_GetSessionInfo(benchmark::State& state) {
  const bool embedded = state.range(0) != 0;
  CK_FUNCTION_LIST_PTR f = library(embedded);
  if (!f || f->C_Initialize(nullptr) != CKR_OK) return state.SkipWithError("library not started");
  CK_SESSION_HANDLE h = 3001;
  if (embedded && f->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h) != CKR_OK)
    return state.SkipWithError("no session");
  CK_SESSION_INFO info;
  for (auto _ : state)
    if (f->C_GetSessionInfo(h, &info) != CKR_OK) return state.SkipWithError("C_GetSessionInfo failed");
  state.counters["calls/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  f->C_Finalize(nullptr);
}
BENCHMARK(BM_GetSessionInfo)->ArgName("embedded")->Arg(0)->Arg(1);

void BM_InitializeFinalize(benchmark::State& state) {
  CK_FUNCTION_LIST_PTR f = library(state.range(0) != 0);
  if (!f) return state.SkipWithError("library not loaded");
  for (auto _ : state) {
    if (f->C_Initialize(nullptr) != CKR_OK) return state.SkipWithError("C_Initialize failed");
    f->C_Finalize(nullptr);
  }
  state.counters["calls/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_InitializeFinalize)->ArgName("embedded")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
