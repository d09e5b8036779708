// Round trips through a loaded PKCS#11 module: a light call (C_GetSessionInfo), a whole
// start and stop (C_Initialize + C_Finalize), and session objects created, found and
// destroyed at 10, 1,000 and 10,000 objects. Engines: the library with the stand-in
// engine (the bridge's own cost), the library with the embedded engine over the fake
// token (.interop.plugin), and any other module as a peer (--module PATH [--pin PIN]).
//
// The engine is chosen when the library starts (P11_MAINLUA is read then), so each
// engine runs in a process of its own: without --engine, the bench forks one child per
// engine and runs them one after the other.
//   frontdoor_bench [--engine stub|embedded|module] [--module PATH] [--pin PIN] [benchmark flags]
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "crypto/pkcs11.h"
#include "platform/platform.h"
#include "tests/pkcs11_e2e/fake_token_plugin.h"

namespace {

namespace fs = std::filesystem;

std::string g_engine;  // stub, embedded or module
std::string g_module;  // --module
std::string g_pin;     // --pin: the peer's user PIN, when its objects need a login

CK_FUNCTION_LIST_PTR load(const std::string& path) {
  void* h = plat::dl_open(path.c_str());
  if (!h) return nullptr;
  auto get = reinterpret_cast<CK_C_GetFunctionList>(plat::dl_sym(h, "C_GetFunctionList"));
  CK_FUNCTION_LIST_PTR f = nullptr;
  if (!get || get(&f) != CKR_OK) return nullptr;
  return f;
}

// The engine of this process, loaded once: a private installation of the library
// for stub and embedded, the module as it is for a peer.
CK_FUNCTION_LIST_PTR library() {
  static CK_FUNCTION_LIST_PTR f = nullptr;
  static bool tried = false;
  if (tried) return f;
  tried = true;
  if (g_engine == "module") return f = load(g_module);
  const bool embedded = g_engine == "embedded";
  fs::path dir = fs::temp_directory_path() / ("tavo-bench-" + std::to_string(plat::process_id()) + "-" + g_engine);
  fs::create_directories(dir);
  fs::path lib = dir / "libtavop11.so";
  fs::copy_file(TAVO_LIBRARY, lib, fs::copy_options::overwrite_existing);
  if (embedded) {
    // The test token records every call it gets (1.6 us of the light call's 2.3 us are
    // its two records of `valid`): its record is kept to its last 64 calls, and `valid`,
    // asked at every call, answers without one, so that the figures are the library's.
    std::string plugin = kFakeTokenPlugin;
    const std::string insert = "d:insert(1, fake.standard())\n";
    plugin.replace(plugin.find(insert), insert.size(),
                   "local tok = fake.standard()\n"
                   "setmetatable(tok.calls, { __newindex = function(t, k, v) rawset(t, (k - 1) % 64 + 1, v) end })\n"
                   "tok.valid = function(self) return self.present end\n"
                   "d:insert(1, tok)\n");
    std::ofstream(lib.string() + ".interop.plugin") << plugin;
    unsetenv("P11_MAINLUA");
  } else {
    setenv("P11_MAINLUA", TAVO_SOURCE_DIR "/tests/pkcs11_e2e/stub_engine.lua", 1);
  }
  return f = load(lib.string());
}

// The first slot with a token, and a session on it (the stand-in engine answers
// any handle).
bool open_session(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE* h) {
  if (g_engine == "stub") {
    *h = 3001;
    return true;
  }
  CK_SLOT_ID slots[16];
  CK_ULONG n = 16;
  if (f->C_GetSlotList(CK_TRUE, slots, &n) != CKR_OK || n == 0) return false;
  if (f->C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, h) != CKR_OK)
    return false;
  if (!g_pin.empty())
    f->C_Login(*h, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(g_pin.data()), g_pin.size());
  return true;
}

void BM_GetSessionInfo(benchmark::State& state) {
  CK_FUNCTION_LIST_PTR f = library();
  if (!f || f->C_Initialize(nullptr) != CKR_OK) return state.SkipWithError("library not started");
  CK_SESSION_HANDLE h;
  if (!open_session(f, &h)) {
    f->C_Finalize(nullptr);
    return state.SkipWithError("no session");
  }
  CK_SESSION_INFO info;
  for (auto _ : state)
    if (f->C_GetSessionInfo(h, &info) != CKR_OK) return state.SkipWithError("C_GetSessionInfo failed");
  state.counters["calls/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  f->C_Finalize(nullptr);
}

void BM_InitializeFinalize(benchmark::State& state) {
  CK_FUNCTION_LIST_PTR f = library();
  if (!f) return state.SkipWithError("library not loaded");
  for (auto _ : state) {
    if (f->C_Initialize(nullptr) != CKR_OK) return state.SkipWithError("C_Initialize failed");
    f->C_Finalize(nullptr);
  }
  state.counters["calls/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

double since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// N session data objects: created one by one, one search over all of them (fetched
// 64 handles a call), destroyed in creation order. Counters: microseconds per object
// for create and destroy, microseconds per search for find.
void BM_SessionObjects(benchmark::State& state) {
  const auto count = static_cast<size_t>(state.range(0));
  CK_FUNCTION_LIST_PTR f = library();
  if (!f || f->C_Initialize(nullptr) != CKR_OK) return state.SkipWithError("library not started");
  CK_SESSION_HANDLE h;
  if (!open_session(f, &h)) {
    f->C_Finalize(nullptr);
    return state.SkipWithError("no session");
  }
  CK_OBJECT_CLASS cls = CKO_DATA;
  CK_BBOOL no = CK_FALSE;
  char label[] = "frontdoor bench";
  CK_BYTE value[32] = {1, 2, 3};
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                      {CKA_TOKEN, &no, sizeof no},
                      {CKA_PRIVATE, &no, sizeof no},
                      {CKA_LABEL, label, sizeof label - 1},
                      {CKA_VALUE, value, sizeof value}};
  double create_s = 0, find_s = 0, destroy_s = 0;
  size_t found_total = 0;
  std::vector<CK_OBJECT_HANDLE> objs(count);
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    for (size_t i = 0; i < count; ++i)
      if (f->C_CreateObject(h, t, 5, &objs[i]) != CKR_OK) return state.SkipWithError("C_CreateObject failed");
    create_s += since(t0);
    t0 = std::chrono::steady_clock::now();
    if (f->C_FindObjectsInit(h, t, 4) != CKR_OK) return state.SkipWithError("C_FindObjectsInit failed");
    CK_OBJECT_HANDLE got[64];
    CK_ULONG n = 0;
    do {
      if (f->C_FindObjects(h, got, 64, &n) != CKR_OK) return state.SkipWithError("C_FindObjects failed");
      found_total += n;
    } while (n == 64);
    f->C_FindObjectsFinal(h);
    find_s += since(t0);
    t0 = std::chrono::steady_clock::now();
    for (size_t i = 0; i < count; ++i)
      if (f->C_DestroyObject(h, objs[i]) != CKR_OK) return state.SkipWithError("C_DestroyObject failed");
    destroy_s += since(t0);
  }
  const double it = static_cast<double>(state.iterations());
  state.counters["create_us"] = 1e6 * create_s / (it * static_cast<double>(count));
  state.counters["find_us"] = 1e6 * find_s / it;
  state.counters["destroy_us"] = 1e6 * destroy_s / (it * static_cast<double>(count));
  state.counters["found"] = static_cast<double>(found_total) / it;
  f->C_Finalize(nullptr);
}

void register_engine() {
  const std::string tag = "/" + g_engine;
  benchmark::RegisterBenchmark(("BM_GetSessionInfo" + tag).c_str(), BM_GetSessionInfo);
  benchmark::RegisterBenchmark(("BM_InitializeFinalize" + tag).c_str(), BM_InitializeFinalize)
      ->Unit(benchmark::kMillisecond);
  if (g_engine == "stub") return;  // the stand-in keeps no objects
  for (int n : {10, 1000, 10000})
    benchmark::RegisterBenchmark(("BM_SessionObjects" + tag).c_str(), BM_SessionObjects)
        ->Arg(n)
        ->Iterations(n >= 10000 ? 1 : n >= 1000 ? 5 : 200)
        ->Unit(benchmark::kMillisecond);
}

int run_engine(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  register_engine();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "--engine" || a == "--module" || a == "--pin") && i + 1 < argc) {
      (a == "--engine" ? g_engine : a == "--module" ? g_module : g_pin) = argv[++i];
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (!g_module.empty() && g_engine.empty()) g_engine = "module";
  int n = static_cast<int>(rest.size());
  if (!g_engine.empty()) return run_engine(n, rest.data());
  int status = 0;
  for (const char* engine : {"stub", "embedded"}) {
    std::fflush(stdout);
    pid_t child = fork();
    if (child == 0) {
      g_engine = engine;
      _exit(run_engine(n, rest.data()));
    }
    int ws = 1;
    if (child < 0 || waitpid(child, &ws, 0) != child || !WIFEXITED(ws) || WEXITSTATUS(ws) != 0) status = 1;
  }
  return status;
}
