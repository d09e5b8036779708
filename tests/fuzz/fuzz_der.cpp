// DER: the native parser in both modes and the script parsers built on it (BER
// splitter, X.509 certificate, public key, OID), which may refuse input only by
// raising; and the builder, whose output must parse back to what it was given.
#include <string>

#include "fuzz_support.h"
#include "lua_target.h"
#include "runtime/native_libs.h"

namespace {

const char kPrelude[] = R"lua(
function parse_all(data)
  for _, strict in ipairs({ false, true }) do
    local ok, objs = pcall(der.parse, data, strict)
    if ok then
      local total = 0
      for _, o in ipairs(objs) do
        assert(type(o.tag) == "number" and o.tag >= 0 and o.tag < 256, "tag out of range")
        total = total + #o.value
      end
      assert(total <= #data, "objects longer than the input")
    else
      assert(strict, "the lenient parser raised: " .. tostring(objs))
    end
  end
  pcall(der.parse_tlv_ber, data)
  pcall(der.parse_x509cer, data)
  pcall(der.parseSubjectPublicKeyInfo, data)
  pcall(der.parseRSASubjectPublicKeyInfo, data)
  pcall(der.der_oid_to_ascii_oid, data)
  pcall(der.decodeOID, data)
  pcall(der.encodeOID, data)
end

function build_back(tag_byte, a, b)
  local tag = tag_byte:byte()
  local ok, s = pcall(der.build, tag, a, b)
  if tag % 32 == 31 then
    assert(not ok, "a high tag number was built")
    return
  end
  assert(ok, s)
  if tag == 0 then return end  -- a leading 00 run reads as padding by design
  local objs = der.parse(s, true)
  assert(#objs == 1, "built object parses as " .. #objs .. " objects")
  assert(objs[1].tag == tag and objs[1].value == a .. b, "built object parses differently")
end
)lua";

lua_State* state() {
  static lua_State* L = fuzz::script_state({luaopen_bignum, luaopen_der}, {TAVO_SOURCE_DIR "/crypto/der.lua"},
                                           kPrelude);
  return L;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  lua_State* L = state();
  if (in.byte() & 1) {
    std::string tag = in.take(1), a = in.bytes(255);
    fuzz::check(L, "build_back", tag.empty() ? std::string("0") : tag, a, in.rest());
  } else {
    fuzz::check(L, "parse_all", in.rest());
  }
  return 0;
}
