// The libsodium layer of the `sm` script library: each function checks the lengths
// of its byte strings, calls the libsodium function of the same name and turns a
// non-zero result into a script error. Random bytes (and the seeds of random key
// pairs) come from the platform generator, so a failing generator is an error
// instead of an abort inside libsodium.
#include <sodium.h>

#include <algorithm>
#include <climits>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>

#include "crypto/sm.h"
#include "crypto/sm_sodium.h"
#include "platform/platform.h"

namespace {

// Owned output buffer, wiped when it goes (outputs are keys and plain text).
struct Buf {
  // The size is set by alloc and is also the length push hands to Lua, so it must match what
  // libsodium wrote.
  std::string s;
  Buf() = default;
  // A copy would be a second place holding the same secret bytes, so the buffer is handed on by
  // pointer or reference instead.
  Buf(const Buf&) = delete;
  Buf& operator=(const Buf&) = delete;
  // The destructor body runs while s still owns its memory, so the bytes are overwritten before
  // the string frees them.
  ~Buf() { sm::wipe(s.data(), s.size()); }
  unsigned char* bytes() { return reinterpret_cast<unsigned char*>(s.data()); }
};

const unsigned char* uc(std::string_view v) { return reinterpret_cast<const unsigned char*>(v.data()); }

// The view points into the Lua string itself, so it holds only while that argument stays on the
// stack; the functions here leave their arguments in place until they return. Zero bytes count as
// data because the length comes from Lua. A number is accepted too: luaL_checklstring turns it
// into a string on the stack.
std::string_view check_bytes(lua_State* L, int idx) {
  size_t n;
  const char* p = luaL_checklstring(L, idx, &n);
  return {p, n};
}

// Argument `idx` of exactly `want` bytes, else "<name> value len invalid: ...".
std::string_view check_len(lua_State* L, int idx, const char* name, size_t want) {
  std::string_view v = check_bytes(L, idx);
  // luaL_error does not return, so a caller gets a view only when the length is exact.
  if (v.size() != want)
    luaL_error(L, "%s value len invalid: got %d, expected %d!", name, static_cast<int>(v.size()), static_cast<int>(want));
  return v;
}

// Sizes and zero-fills the buffer, turning a failed allocation into a script error instead of
// letting the C++ exception travel out through Lua.
void alloc(lua_State* L, Buf* b, size_t n) {
  bool ok = true;
  try {
    b->s.resize(n);
  } catch (const std::bad_alloc&) {
    ok = false;
  } catch (const std::length_error&) {
    // Thrown when n is above what a std::string can hold at all, for example after a huge count
    // given to randombytes.
    ok = false;
  }
  // Raised only after the handler has ended, so the caught exception object is released before
  // luaL_error leaves the function.
  if (!ok) luaL_error(L, "malloc error");
}

// Lua makes its own copy of the bytes, so the wipe in ~Buf does not touch the result.
void push(lua_State* L, const Buf& b) { lua_pushlstring(L, b.s.data(), b.s.size()); }

// Longest message a box takes; lengths are reported as %d.
constexpr size_t kMaxBoxMessage = INT_MAX - crypto_box_MACBYTES;

// Registered under two names, and the arguments decide, not the name: with p missing or nil, n is
// multiplied by the base point, which gives a public key; with p given, the result is the shared
// secret. The _base name called with two arguments therefore still uses p.
int sm_crypto_scalarmult_curve25519(lua_State* L) {
  std::string_view n = check_len(L, 1, "n", crypto_scalarmult_curve25519_SCALARBYTES);
  bool base = lua_isnoneornil(L, 2);
  std::string_view p = base ? std::string_view() : check_len(L, 2, "p", crypto_scalarmult_curve25519_BYTES);
  Buf q;
  alloc(L, &q, crypto_scalarmult_curve25519_BYTES);
  if (base) {
    if (int rc = crypto_scalarmult_curve25519_base(q.bytes(), uc(n)); rc != 0)
      luaL_error(L, "crypto_scalarmult_curve25519_base error: %d", rc);
  } else {
    // Refuses a peer value that gives the all-zero (low-order) result.
    if (int rc = crypto_scalarmult_curve25519(q.bytes(), uc(n), uc(p)); rc != 0)
      luaL_error(L, "crypto_scalarmult_curve25519 error: %d", rc);
  }
  push(L, q);
  return 1;
}

int sm_crypto_sign_ed25519_detached(lua_State* L) {
  std::string_view m = check_bytes(L, 1);
  std::string_view sk = check_len(L, 2, "sk", crypto_sign_ed25519_SECRETKEYBYTES);
  Buf sig;
  alloc(L, &sig, crypto_sign_ed25519_BYTES);
  // The null pointer skips the length output, as a detached signature has a fixed size of 64
  // bytes.
  if (int rc = crypto_sign_ed25519_detached(sig.bytes(), nullptr, uc(m), m.size(), uc(sk)); rc != 0)
    luaL_error(L, "crypto_sign_ed25519_detached error: %d", rc);
  push(L, sig);
  return 1;
}

// Returns the signature followed by the message, so 'msg' gives 64 + 3 = 67 bytes. This is the
// form crypto_sign_ed25519_open takes.
int sm_crypto_sign_ed25519(lua_State* L) {
  std::string_view m = check_bytes(L, 1);
  std::string_view sk = check_len(L, 2, "sk", crypto_sign_ed25519_SECRETKEYBYTES);
  Buf sm;
  alloc(L, &sm, m.size() + crypto_sign_ed25519_BYTES);
  if (int rc = crypto_sign_ed25519(sm.bytes(), nullptr, uc(m), m.size(), uc(sk)); rc != 0)
    luaL_error(L, "crypto_sign_ed25519 error: %d", rc);
  push(L, sm);
  return 1;
}

// Turns the 64-byte signing key into a 32-byte X25519 scalar, which fits n of the scalar
// multiplication and sk of the box functions.
int sm_crypto_sign_ed25519_sk_to_curve25519(lua_State* L) {
  std::string_view sk = check_len(L, 1, "ed25519_sk", crypto_sign_ed25519_SECRETKEYBYTES);
  Buf out;
  alloc(L, &out, crypto_scalarmult_curve25519_BYTES);
  if (int rc = crypto_sign_ed25519_sk_to_curve25519(out.bytes(), uc(sk)); rc != 0)
    luaL_error(L, "crypto_sign_ed25519_sk_to_curve25519 error: %d", rc);
  push(L, out);
  return 1;
}

// The length check cannot tell whether the 32 bytes are a usable curve point; libsodium decides
// that, and its refusal becomes the script error.
int sm_crypto_sign_ed25519_pk_to_curve25519(lua_State* L) {
  std::string_view pk = check_len(L, 1, "ed25519_pk", crypto_sign_ed25519_PUBLICKEYBYTES);
  Buf out;
  alloc(L, &out, crypto_scalarmult_curve25519_BYTES);
  if (int rc = crypto_sign_ed25519_pk_to_curve25519(out.bytes(), uc(pk)); rc != 0)
    luaL_error(L, "crypto_sign_ed25519_pk_to_curve25519 error: %d", rc);
  push(L, out);
  return 1;
}

// ([seed]) -> pk, sk: from the seed when given, else from a fresh random seed.
int sm_crypto_sign_ed25519_seed_keypair(lua_State* L) {
  bool random = lua_isnoneornil(L, 1);
  std::string_view given = random ? std::string_view() : check_len(L, 1, "seed", crypto_sign_ed25519_SEEDBYTES);
  Buf seed, pk, sk;
  alloc(L, &seed, crypto_sign_ed25519_SEEDBYTES);
  alloc(L, &pk, crypto_sign_ed25519_PUBLICKEYBYTES);
  alloc(L, &sk, crypto_sign_ed25519_SECRETKEYBYTES);
  if (random) {
    if (!plat::random_bytes(seed.bytes(), seed.s.size())) luaL_error(L, "crypto_sign_ed25519_keypair error: %d", -1);
  } else {
    // The view was checked to be 32 bytes, so the buffer keeps its size. Copying lets both paths
    // share the call below, and the copy is wiped on return.
    seed.s.assign(given);
  }
  if (int rc = crypto_sign_ed25519_seed_keypair(pk.bytes(), sk.bytes(), seed.bytes()); rc != 0)
    luaL_error(L, random ? "crypto_sign_ed25519_keypair error: %d" : "crypto_sign_ed25519_seed_keypair error: %d", rc);
  // Scripts rely on this order: pk is the first result and sk the second.
  push(L, pk);
  push(L, sk);
  return 2;
}

int sm_crypto_sign_ed25519_open(lua_State* L) {
  std::string_view sm = check_bytes(L, 1);
  // Must come before the subtraction that sizes m: with 63 bytes, 63 - 64 would wrap round to a
  // huge size_t. Exactly 64 bytes is accepted and means an empty message.
  if (sm.size() < crypto_sign_ed25519_BYTES)
    luaL_error(L, "sm value len invalid: got %d, expected >= %d!", static_cast<int>(sm.size()),
               static_cast<int>(crypto_sign_ed25519_BYTES));
  std::string_view pk = check_len(L, 2, "pk", crypto_sign_ed25519_PUBLICKEYBYTES);
  Buf m;
  alloc(L, &m, sm.size() - crypto_sign_ed25519_BYTES);
  unsigned long long mlen = 0;
  if (int rc = crypto_sign_ed25519_open(m.bytes(), &mlen, uc(sm), sm.size(), uc(pk)); rc != 0)
    luaL_error(L, "lua_crypto_sign_ed25519_open error: %d", rc);
  m.s.resize(static_cast<size_t>(mlen));
  push(L, m);
  return 1;
}

// A signature that does not match raises an error instead of returning false, so the only value a
// script can receive is true. A script that wants to carry on after a mismatch needs pcall.
int sm_crypto_sign_ed25519_verify_detached(lua_State* L) {
  std::string_view sig = check_bytes(L, 1);
  if (sig.size() != crypto_sign_ed25519_BYTES)
    luaL_error(L, "s value len invalid: got %d, expected >= %d!", static_cast<int>(sig.size()),
               static_cast<int>(crypto_sign_ed25519_BYTES));
  std::string_view m = check_bytes(L, 2);
  std::string_view pk = check_len(L, 3, "pk", crypto_sign_ed25519_PUBLICKEYBYTES);
  if (int rc = crypto_sign_ed25519_verify_detached(uc(sig), uc(m), m.size(), uc(pk)); rc != 0)
    luaL_error(L, "crypto_sign_ed25519_verify_detached error: %d", rc);
  lua_pushboolean(L, 1);
  return 1;
}

int sm_crypto_core_hsalsa20(lua_State* L) {
  std::string_view in = check_len(L, 1, "in", crypto_core_hsalsa20_INPUTBYTES);
  std::string_view k = check_len(L, 2, "k", crypto_core_hsalsa20_KEYBYTES);
  // Without c, libsodium takes the standard constant ("expand 32-byte k").
  const unsigned char* c = lua_isnoneornil(L, 3) ? nullptr : uc(check_len(L, 3, "c", crypto_core_hsalsa20_CONSTBYTES));
  Buf out;
  alloc(L, &out, crypto_core_hsalsa20_OUTPUTBYTES);
  if (int rc = crypto_core_hsalsa20(out.bytes(), uc(in), uc(k), c); rc != 0)
    luaL_error(L, "crypto_core_hsalsa20 error: %d", rc);
  push(L, out);
  return 1;
}

// Views into the script's arguments, with the same lifetime as those from check_bytes.
struct BoxArgs {
  std::string_view text, n, pk, sk;
};

// (text, n, pk, sk) as both box functions take them; `what` names the text.
BoxArgs check_box_args(lua_State* L, const char* what) {
  BoxArgs a;
  a.text = check_bytes(L, 1);
  // The limit is 2147483647 - 16 = 2147483631, so a sealed text with its MAC still fits an int.
  // The reported length is capped at INT_MAX, because a plain cast of a larger size could print a
  // negative number.
  if (a.text.size() > kMaxBoxMessage)
    luaL_error(L, "%s value len invalid: got %d, expected < %d!", what, static_cast<int>(std::min<size_t>(a.text.size(), INT_MAX)),
               static_cast<int>(kMaxBoxMessage));
  a.n = check_len(L, 2, "n", crypto_box_NONCEBYTES);
  a.pk = check_len(L, 3, "pk", crypto_box_PUBLICKEYBYTES);
  a.sk = check_len(L, 4, "sk", crypto_box_SECRETKEYBYTES);
  return a;
}

// The result is the 16-byte MAC and the encrypted text, without the nonce, so the receiver must
// get n some other way. A nonce must not be used twice with the same pair of keys.
int sm_crypto_box_easy(lua_State* L) {
  BoxArgs a = check_box_args(L, "m");
  Buf c;
  alloc(L, &c, a.text.size() + crypto_box_MACBYTES);
  if (int rc = crypto_box_easy(c.bytes(), uc(a.text), a.text.size(), uc(a.n), uc(a.pk), uc(a.sk)); rc != 0)
    luaL_error(L, "crypto_box_easy error: %d", rc);
  push(L, c);
  return 1;
}

int sm_crypto_box_open_easy(lua_State* L) {
  BoxArgs a = check_box_args(L, "c");
  // Shorter than the MAC: nothing to open, and c - 16 must never size a buffer.
  if (a.text.size() < crypto_box_MACBYTES) luaL_error(L, "crypto_box_open_easy error: %d", -1);
  Buf m;
  // A 16-byte c is a sealed empty message and gives size 0 here.
  alloc(L, &m, a.text.size() - crypto_box_MACBYTES);
  // A wrong key, a wrong nonce and a changed byte all end in the same error, and m is pushed only
  // when the MAC matched.
  if (int rc = crypto_box_open_easy(m.bytes(), uc(a.text), a.text.size(), uc(a.n), uc(a.pk), uc(a.sk)); rc != 0)
    luaL_error(L, "crypto_box_open_easy error: %d", rc);
  push(L, m);
  return 1;
}

int sm_randombytes(lua_State* L) {
  lua_Integer n = luaL_optinteger(L, 1, 1);
  // Tested while still signed: cast to a 64-bit size_t, -2 would become 18446744073709551614.
  luaL_argcheck(L, n >= 0, 1, "count must not be negative");
  Buf b;
  alloc(L, &b, static_cast<size_t>(n));
  if (!plat::random_bytes(b.bytes(), b.s.size())) luaL_error(L, "random generator failed");
  push(L, b);
  return 1;
}

}  // namespace

// Registered after the symmetric functions, in this order.
const luaL_Reg sm_sodium_funcs[] = {
    {"crypto_scalarmult_curve25519", sm_crypto_scalarmult_curve25519},
    {"crypto_scalarmult_curve25519_base", sm_crypto_scalarmult_curve25519},
    {"crypto_sign_ed25519_detached", sm_crypto_sign_ed25519_detached},
    {"crypto_sign_ed25519", sm_crypto_sign_ed25519},
    {"crypto_sign_ed25519_sk_to_curve25519", sm_crypto_sign_ed25519_sk_to_curve25519},
    {"crypto_sign_ed25519_pk_to_curve25519", sm_crypto_sign_ed25519_pk_to_curve25519},
    {"crypto_sign_ed25519_seed_keypair", sm_crypto_sign_ed25519_seed_keypair},
    {"crypto_sign_ed25519_keypair", sm_crypto_sign_ed25519_seed_keypair},
    {"crypto_sign_ed25519_open", sm_crypto_sign_ed25519_open},
    {"crypto_sign_ed25519_verify_detached", sm_crypto_sign_ed25519_verify_detached},
    {"crypto_core_hsalsa20", sm_crypto_core_hsalsa20},
    {"crypto_box_easy", sm_crypto_box_easy},
    {"crypto_box_open_easy", sm_crypto_box_open_easy},
    {"randombytes", sm_randombytes},
    {nullptr, nullptr},
};
