// Block-encryption throughput of our AES and triple-DES next to OpenSSL's EVP over
// the same work (ECB over a 4 KiB buffer). Run with OPENSSL_ia32cap=~0x200000200000000
// to compare against OpenSSL without its AES instructions.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <vector>

#include "crypto/aes.h"
#include "runtime/des.h"

namespace {

constexpr size_t kBuf = 4096;

std::vector<uint8_t> filler(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(seed + i * 131);
  return v;
}

void BM_OursAes(benchmark::State& state) {
  int bits = int(state.range(0));
  auto key = filler(32, 7), in = filler(kBuf, 1);
  std::vector<uint8_t> out(kBuf);
  aes_key k;
  aes_set_encrypt_key(key.data(), bits, &k);
  for (auto _ : state) {
    for (size_t off = 0; off < kBuf; off += 16) aes_encrypt_block(in.data() + off, out.data() + off, &k);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kBuf);
}

void BM_OursTdes(benchmark::State& state) {
  auto key = filler(24, 7), in = filler(kBuf, 1);
  std::vector<uint8_t> out(kBuf);
  tdes_ctx ctx;
  tdes_set_3keys(&ctx, key.data(), key.data() + 8, key.data() + 16);
  for (auto _ : state) {
    for (size_t off = 0; off < kBuf; off += 8) tdes_encrypt_block(&ctx, in.data() + off, out.data() + off);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kBuf);
}

void run_evp(benchmark::State& state, const EVP_CIPHER* cipher) {
  auto key = filler(32, 7), in = filler(kBuf, 1);
  std::vector<uint8_t> out(kBuf + 32);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  for (auto _ : state) {
    int n = 0;
    EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), int(kBuf));
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(int64_t(state.iterations()) * kBuf);
}

void BM_OpenSslAes(benchmark::State& state) {
  run_evp(state, state.range(0) == 128 ? EVP_aes_128_ecb() : EVP_aes_256_ecb());
}

void BM_OpenSslTdes(benchmark::State& state) { run_evp(state, EVP_des_ede3_ecb()); }

// The warm-up keeps the first case from being measured at a lower clock.
BENCHMARK(BM_OursAes)->Arg(128)->Arg(256)->MinWarmUpTime(0.5);
BENCHMARK(BM_OpenSslAes)->Arg(128)->Arg(256)->MinWarmUpTime(0.5);
BENCHMARK(BM_OursTdes)->MinWarmUpTime(0.5);
BENCHMARK(BM_OpenSslTdes)->MinWarmUpTime(0.5);

}  // namespace

BENCHMARK_MAIN();
