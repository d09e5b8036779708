// Throughput of the operations through the loaded library over the fake token with
// real keys (made by the plug-in script at start): C_Digest SHA-256 beside OpenSSL's
// SHA-256, and C_Sign calls per second (RSA-2048 PKCS #1 and PSS, ECDSA P-256)
// beside OpenSSL signing with a key of the same size.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "crypto/pkcs11.h"
#include "platform/platform.h"

namespace {

namespace fs = std::filesystem;

// Its length is passed to C_Login as a literal 4 in library(), so a PIN of another length needs
// both changed.
constexpr const char* kPin = "1234";

// Makes a new RSA-2048 key and a new P-256 key at each start, so the keys differ between runs.
// That work falls into C_Initialize, outside the timed loops. The source tree goes in front of
// package.path so that its modules are found first.
const char kPlugin[] =
    "ABCDEF1234567890\n"
    "package.path = '" TAVO_SOURCE_DIR "/?.lua;' .. package.path\n"
    "local slots = require 'pkcs11.testing.fake_slot'\n"
    "local fake = require 'pkcs11.testing.fake_token'\n"
    "local hex, rsa, ecdh = require 'hex', require 'rsa', require 'ecdhlib'\n"
    "local n, e, d, p, q, dp, dq, qi = rsa.gen_key(2048, 65537)\n"
    "local k, Q = ecdh.get_curve('secp256r1').g:make_keypair()\n"
    "local keys = { rsa = { n = n, e = e, d = d, p = p, q = q, dp = dp, dq = dq, qinv = qi },\n"
    "  ec = { d = bignum.tostring(k, 16, true), params = '06082a8648ce3d030107',\n"
    "         point = hex.hexify(Q:encode_point(true)) } }\n"
    "local drv = slots.new { readers = 1 }\n"
    "p11.register_slot_driver(drv)\n"
    "drv:initialize(p11, nil, nil, p11.cfg)\n"
    "drv:insert(1, fake.standard { keys = keys })\n";

// The library started once for the whole run, with one logged-in session.
struct Library {
  // Stays null unless every step up to the login succeeded, so a benchmark needs to test only this
  // before it uses the session.
  CK_FUNCTION_LIST_PTR f = nullptr;
  // Shared by all benchmarks of the run: a digest, signature or search left open by one would get
  // in the way of the next.
  CK_SESSION_HANDLE session = 0;
};

// Starts the library at the first call and returns the same object afterwards. A failed start is
// remembered, not repeated, so each later benchmark that needs the library skips as well.
Library& library() {
  static Library lib;
  static bool tried = false;
  if (tried) return lib;
  tried = true;
  fs::path dir = fs::temp_directory_path() / ("tavo-opsbench-" + std::to_string(plat::process_id()));
  fs::create_directories(dir);
  fs::path so = dir / "libtavop11.so";
  // Overwriting covers a folder left behind by an earlier process that had the same id.
  fs::copy_file(TAVO_LIBRARY, so, fs::copy_options::overwrite_existing);
  // The temporary stream is destroyed at the end of this statement, so the script is complete on
  // disk before the library is opened.
  std::ofstream(so.string() + ".interop.plugin") << kPlugin;
  // A value inherited from the caller's environment would select another engine, and the figures
  // would not be those of the embedded one.
  unsetenv("P11_MAINLUA");
  void* h = plat::dl_open(so.c_str());
  if (!h) return lib;
  auto get = reinterpret_cast<CK_C_GetFunctionList>(plat::dl_sym(h, "C_GetFunctionList"));
  CK_FUNCTION_LIST_PTR f = nullptr;
  if (!get || get(&f) != CKR_OK || f->C_Initialize(nullptr) != CKR_OK) return lib;
  CK_SESSION_HANDLE s;
  // A read-only session is enough, since nothing here creates or changes a token object.
  if (f->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_OK) return lib;
  if (f->C_Login(s, CKU_USER, (CK_UTF8CHAR_PTR)kPin, 4) != CKR_OK) return lib;
  lib.f = f;
  lib.session = s;
  return lib;
}

// Returns the first private key of the given type, or 0 when there is none. A failing
// C_FindObjects leaves found at 0 and ends the same way.
CK_OBJECT_HANDLE private_key(Library& lib, CK_KEY_TYPE type) {
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_KEY_TYPE, &type, sizeof type}};
  CK_OBJECT_HANDLE key = 0;
  CK_ULONG found = 0;
  if (lib.f->C_FindObjectsInit(lib.session, t, 2) != CKR_OK) return 0;
  lib.f->C_FindObjects(lib.session, &key, 1, &found);
  // A session holds one search at a time, so it is closed before the result is looked at;
  // otherwise the next search could not start.
  lib.f->C_FindObjectsFinal(lib.session);
  return found == 1 ? key : 0;
}

void BM_C_Digest_SHA256(benchmark::State& state) {
  Library& lib = library();
  if (!lib.f) return state.SkipWithError("library not started");
  std::vector<CK_BYTE> data(static_cast<size_t>(state.range(0)), 0x5A);
  CK_MECHANISM m = {CKM_SHA256, nullptr, 0};
  CK_BYTE out[32];
  for (auto _ : state) {
    // In and out value: the buffer size on entry, the digest length on return. It is therefore set
    // again for each call.
    CK_ULONG len = sizeof out;
    // A successful C_Digest ends the operation, so each iteration needs its own C_DigestInit and
    // the time covers both calls.
    if (lib.f->C_DigestInit(lib.session, &m) != CKR_OK ||
        lib.f->C_Digest(lib.session, data.data(), data.size(), out, &len) != CKR_OK)
      return state.SkipWithError("C_Digest failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
// Small inputs show mostly the cost of the call, large ones that of the hashing. The sizes match
// those of the OpenSSL benchmark below, so the rows can be compared one to one.
BENCHMARK(BM_C_Digest_SHA256)->Arg(64)->Arg(1024)->Arg(64 * 1024)->Arg(1024 * 1024);

void BM_OpenSSL_SHA256(benchmark::State& state) {
  std::vector<unsigned char> data(static_cast<size_t>(state.range(0)), 0x5A);
  unsigned char out[32];
  for (auto _ : state) {
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr);
    // Keeps the compiler from treating the digest as unused.
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_OpenSSL_SHA256)->Arg(64)->Arg(1024)->Arg(64 * 1024)->Arg(1024 * 1024);

// C_SignInit + C_Sign of 64 bytes; arg 0: SHA256_RSA_PKCS, 1: SHA256_RSA_PKCS_PSS,
// 2: ECDSA_SHA256.
void BM_C_Sign(benchmark::State& state) {
  Library& lib = library();
  if (!lib.f) return state.SkipWithError("library not started");
  // Salt of 32 bytes, the length of a SHA-256 digest. The mechanism table points at this object,
  // so it has to live as long as the loop.
  CK_RSA_PKCS_PSS_PARAMS pss = {CKM_SHA256, CKG_MGF1_SHA256, 32};
  CK_MECHANISM mechs[] = {{CKM_SHA256_RSA_PKCS, nullptr, 0},
                          {CKM_SHA256_RSA_PKCS_PSS, &pss, sizeof pss},
                          {CKM_ECDSA_SHA256, nullptr, 0}};
  // The argument is the index into the table, so the order of the entries must follow the
  // registered arguments.
  CK_MECHANISM& m = mechs[state.range(0)];
  CK_OBJECT_HANDLE key = private_key(lib, state.range(0) == 2 ? CKK_EC : CKK_RSA);
  if (!key) return state.SkipWithError("no key");
  CK_BYTE data[64] = {1, 2, 3};
  // Ample for both kinds: an RSA-2048 signature has 256 bytes, a P-256 one 64.
  CK_BYTE sig[512];
  for (auto _ : state) {
    CK_ULONG len = sizeof sig;
    if (lib.f->C_SignInit(lib.session, &m, key) != CKR_OK ||
        lib.f->C_Sign(lib.session, data, sizeof data, sig, &len) != CKR_OK)
      return state.SkipWithError("C_Sign failed");
  }
  state.counters["calls/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_C_Sign)->ArgName("rsa_pkcs.rsa_pss.ecdsa")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// Peak memory of one C_Sign (SHA256_RSA_PKCS) of range(0) MiB: the process's peak
// resident size less the caller's own buffer, beside the data's size. Run alone
// (--benchmark_filter=BM_C_Sign_Memory), the peak is this call's.
void BM_C_Sign_Memory(benchmark::State& state) {
  Library& lib = library();
  if (!lib.f) return state.SkipWithError("library not started");
  // MiB to bytes: 2048 becomes 2,147,483,648, one more than a signed 32-bit length can hold.
  const size_t n = static_cast<size_t>(state.range(0)) << 20;
  std::vector<CK_BYTE> data(n, 0x5A);
  CK_MECHANISM m = {CKM_SHA256_RSA_PKCS, nullptr, 0};
  CK_OBJECT_HANDLE key = private_key(lib, CKK_RSA);
  if (!key) return state.SkipWithError("no key");
  CK_BYTE sig[512];
  for (auto _ : state) {
    CK_ULONG len = sizeof sig;
    if (lib.f->C_SignInit(lib.session, &m, key) != CKR_OK ||
        lib.f->C_Sign(lib.session, data.data(), data.size(), sig, &len) != CKR_OK)
      return state.SkipWithError("C_Sign failed");
  }
  struct rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  // Linux gives ru_maxrss in KiB, so this is MiB. It is the high-water mark since the process
  // began, including the library's start and key generation.
  const double peak_mb = static_cast<double>(ru.ru_maxrss) / 1024.0;
  state.counters["data_MB"] = static_cast<double>(n >> 20);
  state.counters["peak_MB"] = peak_mb;
  // The caller's buffer was filled and is thus resident, so it is taken off; the memory of the
  // idle process remains in the figure.
  state.counters["peak_beyond_caller_MB"] = peak_mb - static_cast<double>(n >> 20);
}
BENCHMARK(BM_C_Sign_Memory)->Arg(2048)->Iterations(1)->Unit(benchmark::kSecond);

// OpenSSL signing with keys of the same sizes (0: RSA-2048 PKCS #1, 2: ECDSA P-256).
void BM_OpenSSL_Sign(benchmark::State& state) {
  // The key is made before the loop and so is not timed. The variadic call reads the RSA size as a
  // size_t, hence the typed constant; a plain int would have the wrong width.
  EVP_PKEY* key = state.range(0) == 2 ? EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")
                                      : EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
  if (!key) return state.SkipWithError("no key");
  unsigned char data[64] = {1, 2, 3};
  unsigned char sig[512];
  for (auto _ : state) {
    // A new context for each signature, as the counterpart of C_SignInit. With no padding set,
    // OpenSSL signs RSA with PKCS #1 v1.5.
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t len = sizeof sig;
    EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key);
    EVP_DigestSign(ctx, sig, &len, data, sizeof data);
    EVP_MD_CTX_free(ctx);
  }
  EVP_PKEY_free(key);
  state.counters["calls/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
// Keeps 0 and 2 from BM_C_Sign so that equal numbers mean equal operations; there is no PSS row to
// compare with 1.
BENCHMARK(BM_OpenSSL_Sign)->ArgName("rsa_pkcs.ecdsa")->Arg(0)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace

// The library is loaded by the first benchmark that asks for it, so a filter that picks only the
// OpenSSL ones runs without it.
BENCHMARK_MAIN();
