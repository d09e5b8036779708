// Script library `der`: splits DER data into its top-level objects and builds one
// object. Single-byte identifiers (tag numbers below 31) and definite lengths of
// up to four length bytes only.
#include <lua.hpp>

#include <cstdint>
#include <cstdio>

#include "runtime/native_libs.h"

namespace {

enum class Stop { end, padding, error };

// Raises `what` (with the offset when it has a %zu) in strict mode; otherwise
// parsing just ends.
Stop fail(lua_State* L, bool strict, const char* what, size_t offset = 0) {
  if (strict) {
    char msg[96];
    snprintf(msg, sizeof msg, what, offset);
    luaL_error(L, "%s", msg);
  }
  return Stop::error;
}

void push_object(lua_State* L, int list, int* count, uint8_t tag, const uint8_t* value,
                 size_t len) {
  lua_createtable(L, 0, 2);
  lua_pushnumber(L, tag);
  lua_setfield(L, -2, "tag");
  lua_pushlstring(L, reinterpret_cast<const char*>(value), len);
  lua_setfield(L, -2, "value");
  lua_rawseti(L, list, ++*count);
}

// Trailing 00 or FF runs after the last object are padding, not objects.
bool is_padding(const uint8_t* d, size_t n, size_t p) {
  if (d[p] == 0x00) return p + 1 == n || p + 2 >= n || d[p + 2] == 0x00;
  // FF FF at the very end also ends a run, as a longer run does.
  if (d[p] == 0xFF) return p + 2 >= n || d[p + 2] == 0x00 || d[p + 2] == 0xFF;
  return false;
}

Stop parse_all(lua_State* L, const uint8_t* d, size_t n, bool strict, int list) {
  int count = 0;
  size_t p = 0;
  while (p < n) {
    if (is_padding(d, n, p)) return Stop::padding;
    uint8_t tag = d[p];
    if ((tag & 0x1F) == 0x1F)
      return fail(L, strict, "unsupported high tag number at der object offset %zu", p + 1);
    if (p + 1 == n) return fail(L, strict, "unexpected end of the der object");
    uint8_t first = d[p + 1];
    size_t q = p + 2;  // after the first length byte
    size_t len;
    if (first < 0x80) {
      len = first;
    } else if (first == 0x80) {
      return fail(L, strict, "unsupported undefinite length at der object offset %zu", q);
    } else if (first <= 0x84) {
      size_t k = first - 0x80u;
      if (q == n && !strict) {  // all length bytes missing at the very end
        push_object(L, list, &count, tag, d, 0);
        return Stop::error;
      }
      if (k > n - q) return fail(L, strict, "unexpected end of the der object");
      len = 0;
      for (size_t i = 0; i < k; ++i) len = len << 8 | d[q + i];
      q += k;
    } else {
      return fail(L, strict,
                  "unsupported long definite length greater than 4 bytes at der object offset %zu",
                  q);
    }
    if (len > n - q) return fail(L, strict, "unexpected end of the der object");
    push_object(L, list, &count, tag, d + q, len);
    p = q + len;
  }
  return Stop::end;
}

// der.parse(data [, strict]) -> {{tag = n, value = bytes}, ...}
int der_parse(lua_State* L) {
  size_t n;
  const uint8_t* d = reinterpret_cast<const uint8_t*>(luaL_checklstring(L, 1, &n));
  bool strict = lua_toboolean(L, 2);
  lua_newtable(L);
  parse_all(L, d, n, strict, lua_gettop(L));
  return 1;
}

// der.build(tag, ...) -> identifier, DER length, the concatenated contents.
int der_build(lua_State* L) {
  lua_Number t = luaL_checknumber(L, 1);
  if (!(t >= 0 && t < 256)) return luaL_error(L, "bad tag number");
  unsigned tag = unsigned(t);
  if ((tag & 0x1F) == 0x1F) return luaL_error(L, "unsupported high tag number");
  int top = lua_gettop(L);
  size_t total = 0;
  for (int i = 2; i <= top; ++i) {
    size_t len;
    luaL_checklstring(L, i, &len);  // numbers become their text
    total += len;
  }
  if (total > 0xFFFFFFFFu) return luaL_error(L, "unsupported value length");
  char head[6];
  size_t h = 0;
  head[h++] = char(tag);
  if (total < 0x80) {
    head[h++] = char(total);
  } else {
    int k = total <= 0xFF ? 1 : total <= 0xFFFF ? 2 : total <= 0xFFFFFF ? 3 : 4;
    head[h++] = char(0x80 + k);
    for (int i = k - 1; i >= 0; --i) head[h++] = char(total >> (8 * i));
  }
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  luaL_addlstring(&b, head, h);
  for (int i = 2; i <= top; ++i) {
    size_t len;
    const char* s = lua_tolstring(L, i, &len);
    luaL_addlstring(&b, s, len);
  }
  luaL_pushresult(&b);
  return 1;
}

// Registered in this order: the script module adds its helpers to the same table.
const luaL_Reg der_funcs[] = {
    {"parse", der_parse},
    {"build", der_build},
    {nullptr, nullptr},
};

}  // namespace

int luaopen_der(lua_State* L) {
  luaL_register(L, "der", der_funcs);
  return 1;
}
