// Script library `compression`: one-shot zlib for scripts.
#include <lua.hpp>
#include <zlib.h>

#include <cstdint>
#include <memory>
#include <new>

#include "runtime/chunks.h"
#include "runtime/native_libs.h"

namespace {

constexpr int kMaxRetries = 10;  // inflate output grows at most 2^10 times

// process(data, inflate, dictionary, size) -> bytes, or nil
int compression_process(lua_State* L) {
  size_t len;
  const char* data = luaL_checklstring(L, 1, &len);
  const bool inflating = lua_toboolean(L, 2) != 0;
  size_t dictlen = 0;
  const char* dict = luaL_optlstring(L, 3, nullptr, &dictlen);
  const lua_Integer given = luaL_optinteger(L, 4, -1);

  size_t size;
  // Any size below 1, even an explicit 0, falls back to an estimate. A given size is only the
  // first guess when inflating, but a hard limit when compressing, since that path never retries.
  if (given >= 1)
    size = static_cast<size_t>(given);
  else if (inflating)
    size = 4 * len;
  else
    size = compressBound(len) + 100;

  // Each attempt starts over from the whole input with a new buffer. Inflating 100 bytes with no
  // size given tries 400, 800 and so on, up to 409600 on the eleventh and last attempt.
  for (int retries = 0;; ++retries) {
    std::unique_ptr<uint8_t[]> out(new (std::nothrow) uint8_t[size]);
    if (!out) luaL_error(L, "ERROR: decompress: OUT OF MEMORY allocating %d", static_cast<int>(size));
    size_t outlen = size;
    const int rc = zlib_process(data, len, out.get(), &outlen, inflating, dict, dictlen);
    if (rc == Z_OK) {
      lua_pushlstring(L, reinterpret_cast<const char*>(out.get()), outlen);
      return 1;
    }
    // The SIZE_MAX / 2 test keeps the doubling below from wrapping around.
    if (!inflating || rc != Z_BUF_ERROR || retries >= kMaxRetries || size > SIZE_MAX / 2) break;
    size *= 2;
  }
  lua_pushnil(L);
  return 1;
}

// adler32(data) -> checksum of the bytes, starting from 1
int compression_adler32(lua_State* L) {
  size_t len;
  const char* data = luaL_checklstring(L, 1, &len);
  // Empty data returns the seed, 1; "a" gives 98 in both halves, 98 * 65536 + 98 = 6422626.
  const uLong sum = adler32_z(1, reinterpret_cast<const Bytef*>(data), len);
  lua_pushnumber(L, static_cast<lua_Number>(sum));
  return 1;
}

const luaL_Reg compression_funcs[] = {
    {"adler32", compression_adler32},
    {"process", compression_process},
    {nullptr, nullptr},
};

}  // namespace

int luaopen_compression(lua_State* L) {
  // Leaves the library table on the stack, which becomes the single return value.
  luaL_register(L, "compression", compression_funcs);
  return 1;
}
