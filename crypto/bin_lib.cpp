// Script library `bin`: the `flags` bit set, fixed-width number reader, byte
// masks, CRC-16 and base64.
#include <lua.hpp>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "crypto/base64.h"
#include "crypto/flags.h"
#include "runtime/native_libs.h"
#include "runtime/udata.h"

namespace {

const char kFlagsType[] = "flags";

// The low 32 bits of a number truncated toward zero. A plain cast is undefined
// for NaN, infinities and magnitudes from 2^63 up, so reduce modulo 2^32 first:
// any finite value gives the low 32 bits of its integer part in two's
// complement (-1 gives 0xFFFFFFFF, 2^64 + 2^32 + 5 gives 5); NaN and the
// infinities give 0.
uint32_t low32(lua_Number n) {
  if (!std::isfinite(n)) return 0;
  double r = std::fmod(std::trunc(n), 4294967296.0);  // exact, sign of n
  if (r < 0) r += 4294967296.0;
  return uint32_t(r);
}

// ---- flags -----------------------------------------------------------------------

int flags_tostring(lua_State* L) {
  char s[24];
  snprintf(s, sizeof s, "flags(0x%08lX)", static_cast<unsigned long>(*check_flags(L, 1)));
  lua_pushstring(L, s);
  return 1;
}

int flags_add(lua_State* L) {
  uint32_t a = *check_flags(L, 1), b = *check_flags(L, 2);
  *new_flags(L) = a | b;
  return 1;
}

int flags_mul(lua_State* L) {
  uint32_t a = *check_flags(L, 1), b = *check_flags(L, 2);
  *new_flags(L) = a & b;
  return 1;
}

int flags_sub(lua_State* L) {
  uint32_t a = *check_flags(L, 1), b = *check_flags(L, 2);
  *new_flags(L) = a & ~b;
  return 1;
}

int flags_pow(lua_State* L) {
  uint32_t a = *check_flags(L, 1), b = *check_flags(L, 2);
  *new_flags(L) = a ^ b;
  return 1;
}

int flags_unm(lua_State* L) {
  uint32_t a = *check_flags(L, 1);
  *new_flags(L) = ~a;
  return 1;
}

int flags_eq(lua_State* L) {
  lua_pushboolean(L, *check_flags(L, 1) == *check_flags(L, 2));
  return 1;
}

// f.asbool, f.asnumber, f.ashex, or f[g]: every bit of g set in f.
int flags_index(lua_State* L) {
  uint32_t v = *check_flags(L, 1);
  int t = lua_type(L, 2);
  if (t == LUA_TSTRING) {
    const char* k = lua_tostring(L, 2);
    if (strcmp(k, "asbool") == 0) {
      lua_pushboolean(L, v != 0);
    } else if (strcmp(k, "asnumber") == 0) {
      lua_pushnumber(L, lua_Number(v));
    } else if (strcmp(k, "ashex") == 0) {
      char s[12];
      snprintf(s, sizeof s, "%08lX", static_cast<unsigned long>(v));
      lua_pushstring(L, s);
    } else {
      return luaL_argerror(L, 2, "bad property!");
    }
    return 1;
  }
  if (t == LUA_TNUMBER) return luaL_argerror(L, 2, "bad property!");
  uint32_t g = *check_flags(L, 2);
  lua_pushboolean(L, (v & g) == g);
  return 1;
}

const luaL_Reg flags_meta[] = {
    {"__tostring", flags_tostring}, {"__add", flags_add}, {"__mul", flags_mul},
    {"__sub", flags_sub},           {"__pow", flags_pow}, {"__unm", flags_unm},
    {"__eq", flags_eq},             {"__index", flags_index}, {nullptr, nullptr},
};

// Digits of `base` only (no blanks or sign), saturating at 0xFFFFFFFF; false
// when a character is not such a digit.
bool parse_unsigned(const char* s, size_t n, unsigned base, uint32_t* out) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    unsigned d;
    char c = s[i];
    if (c >= '0' && c <= '9') d = unsigned(c - '0');
    else if (c >= 'a' && c <= 'f') d = unsigned(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') d = unsigned(c - 'A' + 10);
    else return false;
    if (d >= base) return false;
    v = v * base + d;
    if (v > 0xFFFFFFFFu) v = 0xFFFFFFFFu;
  }
  *out = uint32_t(v);
  return true;
}

// bin.flags(v): a number (or numeric text), "0x..." hexadecimal, "0b..." binary,
// or decimal text.
int bin_flags(lua_State* L) {
  if (lua_isnumber(L, 1)) {
    uint32_t v = low32(lua_tonumber(L, 1));
    *new_flags(L) = v;
    return 1;
  }
  size_t n;
  const char* s = luaL_checklstring(L, 1, &n);
  uint32_t v = 0;
  bool ok;
  if (n >= 3 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))
    ok = parse_unsigned(s + 2, n - 2, 16, &v);
  else if (n >= 3 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B'))
    ok = parse_unsigned(s + 2, n - 2, 2, &v);
  else
    ok = parse_unsigned(s, n, 10, &v);
  if (!ok) return luaL_argerror(L, 1, "bad string value");
  *new_flags(L) = v;
  return 1;
}

// ---- bytes ---------------------------------------------------------------------

// bin.unpack(format, data [, bigendian]): "%" items b B h H l L f d, and "%>" / "%<"
// to switch the byte order for the items that follow.
int bin_unpack(lua_State* L) {
  size_t flen, dlen;
  const char* fmt = luaL_checklstring(L, 1, &flen);
  const uint8_t* data = reinterpret_cast<const uint8_t*>(luaL_checklstring(L, 2, &dlen));
  bool big = true;
  if (lua_type(L, 3) == LUA_TBOOLEAN) big = lua_toboolean(L, 3);
  else if (lua_type(L, 3) == LUA_TNUMBER) big = (low32(lua_tonumber(L, 3)) & 0xFF) != 0;
  int count = 0;
  size_t at = 0;
  for (size_t i = 0; i < flen; i += 2) {
    if (fmt[i] != '%') return luaL_error(L, "invalid option to `unpack' %c", fmt[i]);
    // A trailing "%" without its letter is reported as the "%" itself.
    char opt = i + 1 < flen ? fmt[i + 1] : '%';
    size_t width;
    switch (opt) {
      case '>': big = true; continue;
      case '<': big = false; continue;
      case 'b': case 'B': width = 1; break;
      case 'h': case 'H': width = 2; break;
      case 'l': case 'L': case 'f': width = 4; break;
      case 'd': width = 8; break;
      default: return luaL_error(L, "invalid option to `unpack' %c", opt);
    }
    if (width > dlen - at) return luaL_error(L, "buffer too short to `unpack'");
    uint64_t u = 0;
    for (size_t k = 0; k < width; ++k)
      u |= uint64_t(data[at + (big ? k : width - 1 - k)]) << (8 * (width - 1 - k));
    at += width;
    lua_Number v;
    switch (opt) {
      case 'b': v = int8_t(u); break;
      case 'h': v = int16_t(u); break;
      case 'l': v = int32_t(u); break;
      case 'f': {
        uint32_t w = uint32_t(u);
        float f;
        memcpy(&f, &w, sizeof f);
        v = f;
        break;
      }
      case 'd': {
        double d;
        memcpy(&d, &u, sizeof d);
        v = d;
        break;
      }
      default: v = lua_Number(u); break;  // B, H, L
    }
    luaL_checkstack(L, 1, "too many values to `unpack'");
    lua_pushnumber(L, v);
    ++count;
  }
  return count;
}

int bin_mask_compare(lua_State* L) {
  size_t na, nb, nm;
  const char* a = luaL_checklstring(L, 1, &na);
  const char* b = luaL_checklstring(L, 2, &nb);
  const char* m = luaL_checklstring(L, 3, &nm);
  bool same = na == nb && nb == nm;
  for (size_t i = 0; same && i < na; ++i) same = ((a[i] ^ b[i]) & m[i]) == 0;
  lua_pushboolean(L, same);
  return 1;
}

// bin.tobin(n [, len = 4]): `len` bytes of n, least significant first.
int bin_tobin(lua_State* L) {
  uint32_t v = low32(luaL_checknumber(L, 1));
  lua_Number len = luaL_optnumber(L, 2, 4);
  int n = len >= 4 ? 4 : len >= 1 ? int(len) : 0;  // NaN and negatives: 0
  char out[4];
  for (int i = 0; i < n; ++i) out[i] = char(v >> (8 * i));
  lua_pushlstring(L, out, size_t(n));
  return 1;
}

// CRC-16/CCITT-FALSE: polynomial 0x1021, initial 0xFFFF, no reflection, no final XOR.
struct Crc16Table {
  uint16_t t[256];
  constexpr Crc16Table() : t() {
    for (int i = 0; i < 256; ++i) {
      uint16_t c = uint16_t(i << 8);
      for (int k = 0; k < 8; ++k) c = uint16_t(c & 0x8000 ? (c << 1) ^ 0x1021 : c << 1);
      t[i] = c;
    }
  }
};
constexpr Crc16Table kCrc16;

// bin.crc16(data, asbytes): a number, or two bytes most significant first.
int bin_crc16(lua_State* L) {
  luaL_checktype(L, 1, LUA_TSTRING);
  size_t n;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(lua_tolstring(L, 1, &n));
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < n; ++i) crc = uint16_t(crc << 8) ^ kCrc16.t[(crc >> 8) ^ p[i]];
  if (lua_toboolean(L, 2)) {
    char b[2] = {char(crc >> 8), char(crc)};
    lua_pushlstring(L, b, 2);
  } else {
    lua_pushnumber(L, crc);
  }
  return 1;
}

int bin_str_reverse(lua_State* L) {
  size_t n;
  const char* s = luaL_checklstring(L, 1, &n);
  char* out = static_cast<char*>(lua_newuserdata(L, n ? n : 1));
  for (size_t i = 0; i < n; ++i) out[i] = s[n - 1 - i];
  lua_pushlstring(L, out, n);
  return 1;
}

int bin_b64dec(lua_State* L) {
  size_t n;
  const char* s = luaL_checklstring(L, 1, &n);
  uint8_t* out = static_cast<uint8_t*>(lua_newuserdata(L, (n / 4 + 1) * 3));
  b64_decoder d;
  b64_decode_init(&d);
  size_t len = b64_decode(&d, s, n, out);
  lua_pushlstring(L, reinterpret_cast<const char*>(out), len);
  return 1;
}

int bin_b64enc(lua_State* L) {
  size_t n;
  const uint8_t* s = reinterpret_cast<const uint8_t*>(luaL_checklstring(L, 1, &n));
  char* out = static_cast<char*>(lua_newuserdata(L, n / 3 * 4 + 4));
  b64_encoder e;
  b64_encode_init(&e, false);
  size_t len = b64_encode(&e, s, n, out);
  len += b64_encode_end(&e, out + len);
  lua_pushlstring(L, out, len);
  return 1;
}

// bin.hexify(bytes): upper-case hexadecimal text.
int bin_hexify(lua_State* L) {
  static const char kDigits[] = "0123456789ABCDEF";
  size_t n;
  const uint8_t* s = reinterpret_cast<const uint8_t*>(luaL_checklstring(L, 1, &n));
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  for (size_t i = 0; i < n; ++i) {
    luaL_addchar(&b, kDigits[s[i] >> 4]);
    luaL_addchar(&b, kDigits[s[i] & 15]);
  }
  luaL_pushresult(&b);
  return 1;
}

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// bin.unhexify(text): the bytes of hexadecimal text (either case, an even number of
// digits, nothing else), or nil.
int bin_unhexify(lua_State* L) {
  size_t n;
  const unsigned char* s = reinterpret_cast<const unsigned char*>(luaL_checklstring(L, 1, &n));
  if (n % 2 != 0) return 0;
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  for (size_t i = 0; i < n; i += 2) {
    const int hi = hex_value(s[i]), lo = hex_value(s[i + 1]);
    if (hi < 0 || lo < 0) return 0;
    luaL_addchar(&b, static_cast<char>(hi * 16 + lo));
  }
  luaL_pushresult(&b);
  return 1;
}

// Registered in this order (scripts may walk the table).
const luaL_Reg bin_funcs[] = {
    {"flags", bin_flags},
    {"unpack", bin_unpack},
    {"mask_compare", bin_mask_compare},
    {"tobin", bin_tobin},
    {"crc16", bin_crc16},
    {"str_reverse", bin_str_reverse},
    {"b64dec", bin_b64dec},
    {"b64enc", bin_b64enc},
    {"hexify", bin_hexify},
    {"unhexify", bin_unhexify},
    {nullptr, nullptr},
};

}  // namespace

uint32_t* new_flags(lua_State* L) {
  uint32_t* v = static_cast<uint32_t*>(lua_newuserdata(L, sizeof(uint32_t)));
  *v = 0;
  luaL_getmetatable(L, kFlagsType);
  lua_setmetatable(L, -2);
  return v;
}

uint32_t* check_flags(lua_State* L, int idx) {
  return static_cast<uint32_t*>(check_udata(L, idx, kFlagsType, "bad flags"));
}

int luaopen_bin(lua_State* L) {
  luaL_newmetatable(L, kFlagsType);
  lua_pushvalue(L, -1);
  lua_setfield(L, -2, "__index");  // replaced by flags_index below
  luaL_register(L, nullptr, flags_meta);
  lua_pop(L, 1);
  luaL_register(L, "bin", bin_funcs);
  return 1;
}
