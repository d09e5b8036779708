// Script library `md`: the SHA family as the `USHACTX` userdata, and PBKDF2-HMAC-SHA1.
#include <lua.hpp>

#include <cstring>
#include <new>

#include "crypto/sha.h"
#include "runtime/log.h"
#include "runtime/native_libs.h"
#include "runtime/udata.h"

namespace {

const char kCtxType[] = "USHACTX";

usha_ctx* check_ctx(lua_State* L, int idx) {
  return static_cast<usha_ctx*>(check_udata(L, idx, kCtxType, "bad USHACTX"));
}

int new_ctx(lua_State* L, uint32_t which) {
  usha_ctx* c = static_cast<usha_ctx*>(lua_newuserdata(L, sizeof(usha_ctx)));
  memset(c, 0, sizeof *c);
  luaL_getmetatable(L, kCtxType);
  lua_setmetatable(L, -2);
  int rc = usha_reset(c, which);
  if (rc != sha_success) return luaL_error(L, "USHAReset error: %d", rc);
  return 1;
}

int md_sha1(lua_State* L) { return new_ctx(L, sha_1); }
int md_sha224(lua_State* L) { return new_ctx(L, sha_224); }
int md_sha256(lua_State* L) { return new_ctx(L, sha_256); }
int md_sha384(lua_State* L) { return new_ctx(L, sha_384); }
int md_sha512(lua_State* L) { return new_ctx(L, sha_512); }

// Overwrites a buffer on every way out, errors included.
struct Wiped {
  uint8_t* p;
  size_t n;
  ~Wiped() {
    volatile uint8_t* v = p;
    for (size_t i = 0; i < n; ++i) v[i] = 0;
    delete[] p;
  }
};

// md.pkcs5_pbkdf2(password, salt [, dklen = 8 [, iterations = 1]])
int md_pkcs5_pbkdf2(lua_State* L) {
  size_t plen, slen;
  const char* pw = luaL_checklstring(L, 1, &plen);
  const char* salt = luaL_checklstring(L, 2, &slen);
  lua_Integer dklen = luaL_optinteger(L, 3, 8);
  lua_Integer iterations = luaL_optinteger(L, 4, 1);
  // Beyond (2^32 - 1) * 20 bytes the key is "too long" (RFC 2898): refuse before allocating.
  if (dklen <= 0 || uint64_t(dklen) > 0xFFFFFFFFull * 20 || iterations <= 0 || slen == 0)
    return luaL_error(L, "pkcs5_pbkdf2 error: %d", -1);
  Wiped dk{new (std::nothrow) uint8_t[size_t(dklen)], size_t(dklen)};
  if (!dk.p) {
    dk.n = 0;
    return luaL_error(L, "pkcs5_pbkdf2 memory error!");
  }
  int rc = pkcs5_pbkdf2(reinterpret_cast<const uint8_t*>(pw), plen,
                        reinterpret_cast<const uint8_t*>(salt), slen, uint64_t(iterations), dk.p,
                        dk.n);
  if (rc != 0) return luaL_error(L, "pkcs5_pbkdf2 error: %d", rc);
  lua_pushlstring(L, reinterpret_cast<const char*>(dk.p), dk.n);
  return 1;
}

// ---- USHACTX methods --------------------------------------------------------------

int ctx_reset(lua_State* L) {
  usha_ctx* c = check_ctx(L, 1);
  log_line("ushactx_reset()");
  int rc = usha_reset(c, c->which);
  if (rc != sha_success) return luaL_error(L, "USHAReset error: %d", rc);
  return 0;
}

int ctx_update(lua_State* L) {
  usha_ctx* c = check_ctx(L, 1);
  size_t n;
  const char* s = luaL_checklstring(L, 2, &n);
  int rc = usha_input(c, reinterpret_cast<const uint8_t*>(s), n);
  if (rc != sha_success) return luaL_error(L, "USHAInput error: %d", rc);
  return 0;
}

// The raw digest; may be asked again and gives the same bytes.
int ctx_final(lua_State* L) {
  usha_ctx* c = check_ctx(L, 1);
  uint8_t d[usha_max_hash_size];
  int rc = usha_result(c, d);
  if (rc != sha_success) return luaL_error(L, "USHAResult error: %d", rc);
  int len = usha_hash_size(c->which);
  log_printf("ushactx_final(): %d bytes", len);  // never the digest: it may be of a PIN
  lua_pushlstring(L, reinterpret_cast<const char*>(d), size_t(len));
  return 1;
}

const luaL_Reg ctx_methods[] = {
    {"__tostring", ctx_final},
    {"final", ctx_final},
    {"reset", ctx_reset},
    {"update", ctx_update},
    {nullptr, nullptr},
};

// Registered in this order.
const luaL_Reg md_funcs[] = {
    {"sha1", md_sha1},
    {"sha224", md_sha224},
    {"sha256", md_sha256},
    {"sha384", md_sha384},
    {"sha512", md_sha512},
    {"pkcs5_pbkdf2", md_pkcs5_pbkdf2},
    {nullptr, nullptr},
};

}  // namespace

int luaopen_md(lua_State* L) {
  luaL_newmetatable(L, kCtxType);
  lua_pushvalue(L, -1);
  lua_setfield(L, -2, "__index");
  luaL_register(L, nullptr, ctx_methods);
  lua_pop(L, 1);
  luaL_register(L, "md", md_funcs);
  return 1;
}
