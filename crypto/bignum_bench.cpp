// 2048-bit modular exponentiation and RSA-2048 key generation, ours beside OpenSSL's.
#include <benchmark/benchmark.h>
#include <lua.hpp>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <vector>

#include "crypto/mpi.h"
#include "platform/platform.h"
#include "runtime/native_libs.h"

namespace {

int platform_rng(void*, uint8_t* out, size_t len) { return plat::random_bytes(out, len) ? 0 : MPI_ERR_RANDOM; }

// Base, full-size exponent and odd modulus of 2048 bits, as bytes.
struct Operands {
  // The bit changes fix the shape of the random operands. Clearing the top bit of a and setting
  // that of n makes a smaller than n, so the base needs no reduction first. Setting the top bit of
  // e gives a full 2048-bit exponent, and the low bit makes n odd, as Montgomery multiplication
  // requires.
  std::vector<uint8_t> a, e, n;
  Operands() : a(256), e(256), n(256) {
    plat::random_bytes(a.data(), a.size());
    plat::random_bytes(e.data(), e.size());
    plat::random_bytes(n.data(), n.size());
    a[0] &= 0x7F;
    e[0] |= 0x80;
    n[0] |= 0x80;
    n[255] |= 1;
  }
};

// Built once on first use, so both exponentiation benchmarks work on the same numbers within a
// run.
const Operands& operands() {
  static const Operands ops;
  return ops;
}

void BM_ExpMod2048_Ours(benchmark::State& state) {
  const Operands& o = operands();
  mpi A, E, N, X, RR;
  mpi_init(&A, &E, &N, &X, &RR, nullptr);
  mpi_read_binary(&A, o.a.data(), o.a.size());
  mpi_read_binary(&E, o.e.data(), o.e.size());
  mpi_read_binary(&N, o.n.data(), o.n.size());
  // RR is declared outside the loop, so every iteration passes the same one.
  for (auto _ : state) {
    if (mpi_exp_mod(&X, &A, &E, &N, &RR) != 0) state.SkipWithError("exp_mod failed");
    benchmark::DoNotOptimize(X.p);
  }
  mpi_free(&A, &E, &N, &X, &RR, nullptr);
}
BENCHMARK(BM_ExpMod2048_Ours)->Unit(benchmark::kMillisecond);

void BM_ExpMod2048_OpenSsl(benchmark::State& state) {
  const Operands& o = operands();
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM* a = BN_bin2bn(o.a.data(), 256, nullptr);
  BIGNUM* e = BN_bin2bn(o.e.data(), 256, nullptr);
  BIGNUM* n = BN_bin2bn(o.n.data(), 256, nullptr);
  BIGNUM* x = BN_new();
  BN_MONT_CTX* mont = BN_MONT_CTX_new();
  // The Montgomery setup for n is done before the loop and stays out of the timing.
  BN_MONT_CTX_set(mont, n, ctx);
  for (auto _ : state) {
    if (BN_mod_exp_mont(x, a, e, n, ctx, mont) != 1) state.SkipWithError("BN_mod_exp_mont failed");
    benchmark::DoNotOptimize(x);
  }
  BN_MONT_CTX_free(mont);
  BN_free(a);
  BN_free(e);
  BN_free(n);
  BN_free(x);
  BN_CTX_free(ctx);
}
BENCHMARK(BM_ExpMod2048_OpenSsl)->Unit(benchmark::kMillisecond);

void BM_RsaGen2048_Ours(benchmark::State& state) {
  // The library is called through Lua, so the timing includes the script call and creating its
  // result numbers.
  lua_State* L = luaL_newstate();
  lua_pushcfunction(L, luaopen_bignum);
  lua_call(L, 0, 0);
  lua_getglobal(L, "bignum");
  for (auto _ : state) {
    lua_getfield(L, -1, "rsa_gen_key");
    lua_pushinteger(L, 2048);
    // Success leaves nine results, eight key numbers and the modulus length in bytes. Popping them
    // brings the library table back to the top for the next lookup; a failure leaves one message
    // instead.
    if (lua_pcall(L, 1, 9, 0) != 0) {
      state.SkipWithError(lua_tostring(L, -1));
      lua_pop(L, 1);
      break;
    }
    lua_pop(L, 9);
  }
  lua_close(L);
}
// The time for a prime search varies with luck, so both generators run a fixed 40 times.
BENCHMARK(BM_RsaGen2048_Ours)->Unit(benchmark::kMillisecond)->Iterations(40);

void BM_RsaGen2048_OpenSsl(benchmark::State& state) {
  for (auto _ : state) {
    EVP_PKEY* key = EVP_RSA_gen(2048);
    if (key == nullptr) state.SkipWithError("EVP_RSA_gen failed");
    EVP_PKEY_free(key);
  }
}
BENCHMARK(BM_RsaGen2048_OpenSsl)->Unit(benchmark::kMillisecond)->Iterations(40);

// 1024 bits is the size of each of the two primes in a 2048-bit key, so this times that search
// alone.
void BM_GenPrime1024_Ours(benchmark::State& state) {
  mpi X;
  mpi_init(&X, nullptr);
  for (auto _ : state)
    if (mpi_gen_prime(&X, 1024, 0, platform_rng, nullptr) != 0) state.SkipWithError("gen_prime failed");
  mpi_free(&X, nullptr);
}
BENCHMARK(BM_GenPrime1024_Ours)->Unit(benchmark::kMillisecond)->Iterations(40);

}  // namespace

BENCHMARK_MAIN();
