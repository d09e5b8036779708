// Secure messaging: the response decoder on any response (it answers, never
// raises), a protected command's objects decoding back to its data, and the TLV
// search, whose answer must lie inside the buffer searched.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "crypto/sm.h"
#include "fuzz_support.h"
#include "lua_target.h"
#include "runtime/native_libs.h"

namespace {

// SSC is 8 bytes and each key 24, an 8-byte pattern three times. decode lets no error pass: a
// refused response must come back unchanged with mac_ok false. In round_trip, sub(6, -2) drops the
// four header bytes, the length byte and the last byte, which leaves the objects.
const char kPrelude[] = R"lua(
local SSC = "\1\2\3\4\5\6\7\8"
local KENC = string.rep("\17\34\51\68\85\102\119\136", 3)
local KMAC = string.rep("\136\119\102\85\68\51\34\17", 3)

function decode(response, command)
  local ok, data, decoded, mac_ok = pcall(sm.sm_decode, response, command, SSC, KENC, KMAC)
  assert(ok, data)
  assert(type(data) == "string" and type(decoded) == "boolean" and type(mac_ok) == "boolean")
  if not decoded then assert(data == response and not mac_ok, "an undecoded answer changed") end
end

-- The objects of a protected command (DO87, DO8E) are what the card answers with:
-- followed by 90 00 they decode to the command's data, MAC matching.
function round_trip(header, data)
  local apdu = header .. string.char(#data) .. data
  local protected = sm.sm_encode(apdu, SSC, KENC, KMAC)
  local plain, decoded, mac_ok = sm.sm_decode(protected:sub(6, -2) .. "\144\0", header, SSC, KENC, KMAC)
  assert(decoded and mac_ok, "own objects do not decode")
  assert(plain == data, "own objects decode to other data")
end
)lua";

lua_State* state() {
  static lua_State* L = fuzz::script_state({luaopen_sm}, {}, kPrelude);
  return L;
}

// Finding nothing is a valid answer; only a found object is checked. Its value points into buf, so
// buf must outlive the check.
void tlv_find(fuzz::Input& in) {
  const uint8_t tag = in.byte();
  const std::string buf = in.rest();
  const auto* d = reinterpret_cast<const uint8_t*>(buf.data());
  sm::Tlv t{};
  if (!sm::tlv_find(d, buf.size(), tag, &t)) return;
  // The order of the tests matters: value[-header] is read only once value is known to lie at
  // least header bytes past d. In a 10-byte buffer, a value at offset 4 may be at most 6 long.
  const bool inside = t.tag == tag && (t.header == 2 || t.header == 4) && t.value >= d + t.header &&
                      t.value[-static_cast<std::ptrdiff_t>(t.header)] == tag &&
                      t.length <= buf.size() - static_cast<size_t>(t.value - d);
  if (!inside) {
    std::fprintf(stderr, "fuzz: tlv_find answered an object outside the buffer\n");
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  lua_State* L = state();
  // The first byte modulo 3 picks the property, so the three share one corpus.
  switch (in.byte() % 3) {
    case 0: {
      std::string command = in.take(4);
      // A short input is filled up with zeros, because the script side counts on exactly four
      // header bytes.
      command.resize(4, '\0');
      fuzz::check(L, "decode", in.rest(), command);
      break;
    }
    case 1: {
      std::string header = in.take(4);
      header.resize(4, '\0');
      std::string plain = in.rest();
      // round_trip writes the length with string.char, one byte, so the data has to stay short.
      if (plain.size() > 239) plain.resize(239);  // the most one protected command carries
      fuzz::check(L, "round_trip", header, plain);
      break;
    }
    default:
      tlv_find(in);
  }
  return 0;
}
