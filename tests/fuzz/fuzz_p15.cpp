// PKCS#15 directory codec: every parser may refuse a file only by raising; a file it
// accepts rebuilds, and the rebuilt bytes parse and rebuild to themselves. The flag
// decoders read any bit string.
#include <string>

#include "fuzz_support.h"
#include "lua_target.h"
#include "runtime/native_libs.h"

namespace {

const char kPrelude[] = R"lua(
local function clone(t, seen)
  if type(t) ~= "table" then return t end
  if seen[t] then return seen[t] end
  local c = {}
  seen[t] = c
  for k, v in pairs(t) do c[clone(k, seen)] = clone(v, seen) end
  return c
end
package.loaded.der = der
package.loaded.hex = dofile(SRC .. "/crypto/hex.lua")
package.loaded.utility = { clone_table = function(t) return clone(t, {}) end }
local p15 = dofile(SRC .. "/drivers/p15/p15util.lua")

local KINDS = {
  { p15.parsePubPrivKD, p15.buildPubPrivKD }, { p15.parseCertDF, p15.buildCertDF },
  { p15.parsePubPrivDataD, p15.buildPubPrivDataD }, { p15.parseAuthObjects, p15.buildAuthObjects },
  { p15.parseUnusedSpace, p15.buildUnusedSpace },
  { p15.parse_tokenInfo, p15.build_tokenInfo, single = true },
}

function round_trip(kind, data)
  local k = KINDS[kind:byte() % #KINDS + 1]
  local ok, list = pcall(k[1], data)
  if not ok then return end
  local built = k[2](list)
  local again = k[2](k[1](built))
  assert(again == built, "a rebuilt file does not rebuild to itself")
  pcall(p15.parseKeyContainers, data)
end

function flags(bits)
  p15.decode_KeyUsageFlags(bits)
  p15.decode_KeyAccessFlags(bits)
  p15.decode_CommonFlags(bits)
  local a, b = p15.decode_PinFlags(bits), p15.decode_PinFlags_new(bits)
  for name, v in pairs(b) do assert(a[name] == v, "the PIN flag decoders differ on " .. name) end
end
)lua";

lua_State* state() {
  static std::string prelude = std::string("SRC = '" TAVO_SOURCE_DIR "'\n") + kPrelude;
  // Static, so the state is built on the first input and reused by later ones; globals a script
  // changes stay changed.
  static lua_State* L = fuzz::script_state({luaopen_bin, luaopen_bignum, luaopen_der, luaopen_p11},
                                           {TAVO_SOURCE_DIR "/crypto/der.lua"}, prelude.c_str());
  return L;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  // bytes(6) takes a length byte modulo 7: a 9 asks for 2 bytes.
  std::string kind = in.take(1), bits = in.bytes(6);
  // With no byte, kind:byte() would be nil and its arithmetic would raise, reported as a broken
  // property.
  if (kind.empty()) kind.assign(1, '\0');
  fuzz::check(state(), "flags", bits);
  // A kind byte of 8 gives 8 % 6 + 1 = 3, the parsePubPrivDataD pair.
  fuzz::check(state(), "round_trip", kind, in.rest());
  return 0;
}
