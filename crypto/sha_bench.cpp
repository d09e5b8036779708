// SHA-1 and SHA-256 throughput beside OpenSSL's EVP digests for the same work.
// Run with OPENSSL_ia32cap=":~0x20000000" to keep OpenSSL off the SHA extensions
// (it still uses its AVX2 code), or OPENSSL_ia32cap="0:0" for its scalar code.
// The *_portable runs use our rounds compiled without BMI2.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <vector>

#include "crypto/sha.h"

namespace {

// Fills byte i with the low 8 bits of i * 131 + 7, so every run hashes the same input; i = 2 gives
// 269, stored as 13.
std::vector<uint8_t> message(size_t n) {
  std::vector<uint8_t> m(n);
  for (size_t i = 0; i < n; ++i) m[i] = uint8_t(i * 131 + 7);
  return m;
}

// The rounds switch is global to the process, so it is set before the timed loop and cleared after
// it; otherwise the benchmarks that run next would also measure the portable rounds. The message
// is built once, outside the timing.
void ours(benchmark::State& state, uint32_t which, bool portable = false) {
  sha_force_portable_rounds(portable);
  auto m = message(size_t(state.range(0)));
  uint8_t d[usha_max_hash_size];
  for (auto _ : state) {
    usha_digest(which, m.data(), m.size(), d);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
  sha_force_portable_rounds(false);
}

// The context is allocated once and only re-initialised per iteration, so the loop times init,
// update and final but no allocation. The init has to be inside the loop because a finalised
// context takes no more input.
void openssl(benchmark::State& state, const EVP_MD* md) {
  auto m = message(size_t(state.range(0)));
  uint8_t d[EVP_MAX_MD_SIZE];
  unsigned n;
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  for (auto _ : state) {
    EVP_DigestInit_ex(c, md, nullptr);
    EVP_DigestUpdate(c, m.data(), m.size());
    EVP_DigestFinal_ex(c, d, &n);
    benchmark::DoNotOptimize(d);
  }
  EVP_MD_CTX_free(c);
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_sha1_ours(benchmark::State& s) { ours(s, sha_1); }
void BM_sha1_ours_portable(benchmark::State& s) { ours(s, sha_1, true); }
void BM_sha256_ours_portable(benchmark::State& s) { ours(s, sha_256, true); }
void BM_sha1_openssl(benchmark::State& s) { openssl(s, EVP_sha1()); }
void BM_sha256_ours(benchmark::State& s) { ours(s, sha_256); }
void BM_sha256_openssl(benchmark::State& s) { openssl(s, EVP_sha256()); }
void BM_sha512_ours(benchmark::State& s) { ours(s, sha_512); }
void BM_sha512_openssl(benchmark::State& s) { openssl(s, EVP_sha512()); }

// The lengths 8 and 4 leave out the terminating zero of each literal. Twenty bytes are exactly one
// HMAC-SHA1 output, so one iteration costs a single PBKDF2 block of 4096 rounds.
void BM_pbkdf2_4096_ours(benchmark::State& state) {
  const uint8_t pw[] = "password", salt[] = "salt";
  uint8_t dk[20];
  for (auto _ : state) {
    pkcs5_pbkdf2(pw, 8, salt, 4, 4096, dk, 20);
    benchmark::DoNotOptimize(dk);
  }
}

}  // namespace

BENCHMARK(BM_sha1_ours)->Arg(64)->Arg(16384);
BENCHMARK(BM_sha1_ours_portable)->Arg(16384);
BENCHMARK(BM_sha256_ours_portable)->Arg(16384);
BENCHMARK(BM_sha1_openssl)->Arg(64)->Arg(16384);
BENCHMARK(BM_sha256_ours)->Arg(64)->Arg(16384);
BENCHMARK(BM_sha256_openssl)->Arg(64)->Arg(16384);
BENCHMARK(BM_sha512_ours)->Arg(16384);
BENCHMARK(BM_sha512_openssl)->Arg(16384);
BENCHMARK(BM_pbkdf2_4096_ours);

BENCHMARK_MAIN();
