// Retail MAC and triple-DES CBC of the sm helpers against OpenSSL, and a whole
// secure-messaging round (encode, decode) through the script library.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <lua.hpp>
#include <string>
#include <vector>

#include "crypto/sm.h"
#include "runtime/native_libs.h"

namespace {

const uint8_t kKey[24] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};

void BM_RetailMac(benchmark::State& st) {
  std::vector<uint8_t> data(st.range(0), 0x5A);
  uint8_t mac[8];
  for (auto _ : st) {
    sm::retail_mac(kKey, data.data(), data.size(), mac);
    benchmark::DoNotOptimize(mac);
  }
  st.SetBytesProcessed(st.iterations() * data.size());
}
BENCHMARK(BM_RetailMac)->Arg(16)->Arg(256)->Arg(4096);

void BM_RetailMacOpenSsl(benchmark::State& st) {
  // Single DES lives in the legacy provider of OpenSSL 3. Loading a provider by hand stops the
  // automatic loading of the default one, so that is loaded too.
  OSSL_PROVIDER_load(nullptr, "legacy");
  OSSL_PROVIDER_load(nullptr, "default");
  EVP_CIPHER* cbc = EVP_CIPHER_fetch(nullptr, "DES-CBC", nullptr);
  EVP_CIPHER* ecb = EVP_CIPHER_fetch(nullptr, "DES-ECB", nullptr);
  std::vector<uint8_t> data(st.range(0), 0x5A), out(data.size() + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  uint8_t iv[8] = {0}, t[16];
  int n;
  for (auto _ : st) {
    EVP_EncryptInit_ex(ctx, cbc, nullptr, kKey, iv);
    // The input is whole blocks, so padding is turned off after each init; with it on, the
    // one-block decryption below would hold its block back and t would stay unfilled.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(data.size()));
    EVP_DecryptInit_ex(ctx, ecb, nullptr, kKey + 8, nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    // Takes the last CBC block, as retail_mac does with its chain: deciphered under K2 into t,
    // then enciphered under K3 into t + 8, where the MAC ends up.
    EVP_DecryptUpdate(ctx, t, &n, out.data() + data.size() - 8, 8);
    EVP_EncryptInit_ex(ctx, ecb, nullptr, kKey + 16, nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, t + 8, &n, t, 8);
    benchmark::DoNotOptimize(t);
  }
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cbc);
  EVP_CIPHER_free(ecb);
  st.SetBytesProcessed(st.iterations() * data.size());
}
BENCHMARK(BM_RetailMacOpenSsl)->Arg(16)->Arg(256)->Arg(4096);

void BM_Des3Cbc(benchmark::State& st) {
  std::vector<uint8_t> data(st.range(0), 0x5A);
  for (auto _ : st) {
    // Works in place, so each iteration encrypts the ciphertext of the one before.
    sm::des3_cbc(kKey, data.data(), data.data(), data.size(), true);
    benchmark::DoNotOptimize(data.data());
  }
  st.SetBytesProcessed(st.iterations() * data.size());
}
BENCHMARK(BM_Des3Cbc)->Arg(256)->Arg(4096);

void BM_Des3CbcOpenSsl(benchmark::State& st) {
  std::vector<uint8_t> data(st.range(0), 0x5A), out(data.size() + 8);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  uint8_t iv[8] = {0};
  int n;
  for (auto _ : st) {
    EVP_EncryptInit_ex(ctx, EVP_des_ede3_cbc(), nullptr, kKey, iv);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(data.size()));
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  st.SetBytesProcessed(st.iterations() * data.size());
}
BENCHMARK(BM_Des3CbcOpenSsl)->Arg(256)->Arg(4096);

// One protected command of 239 data bytes and the decoding of a 256-byte answer.
void BM_SmRound(benchmark::State& st) {
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  // The script below uses sm as a global, so luaopen_sm has to set it itself: the call drops any
  // return value.
  lua_pushcfunction(L, luaopen_sm);
  lua_call(L, 0, 0);
  // The answer is built once, outside the timing. Its first object has tag 0x87 and the 0xFF
  // escape, with length 1 * 256 + 9 = 265: one leading byte and 264 of ciphertext, the 256 bytes
  // plus a padding block. An 8-byte MAC follows under tag 0x8E. SSC stays the same, so each round
  // repeats the same work.
  luaL_dostring(L,
                "K = string.rep('k', 24) SSC = string.rep('\\0', 8) CMD = '\\0\\214\\0\\0\\239' .. string.rep('d', 239) "
                "local c = sm.des3_enc(K, string.rep('r', 256)) local obj = '\\135\\255\\1\\9\\1' .. c "
                "RESP = obj .. '\\142\\8' .. sm.des3_mac(K, SSC .. '\\12\\214\\0\\0\\0\\0\\0\\0' .. obj) .. '\\144\\0' "
                "function round() sm.sm_encode(CMD, SSC, K) return sm.sm_decode(RESP, CMD, SSC, K) end");
  for (auto _ : st) {
    lua_getglobal(L, "round");
    // Asking for three results leaves exactly three values on the stack; the last is the MAC flag
    // tested next, and popping three keeps the stack level between rounds.
    lua_call(L, 0, 3);
    if (!lua_toboolean(L, -1)) st.SkipWithError("MAC not verified");
    lua_pop(L, 3);
  }
  lua_close(L);
}
BENCHMARK(BM_SmRound);

}  // namespace

BENCHMARK_MAIN();
