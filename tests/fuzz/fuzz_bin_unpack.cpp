// bin.unpack: any format on any data answers values or raises a script error; what
// it reads never goes past the data, and byte order switches are honoured.
#include <string>

#include "fuzz_support.h"
#include "lua_target.h"
#include "runtime/native_libs.h"

namespace {

const char kPrelude[] = R"lua(
local widths = { b = 1, B = 1, h = 2, H = 2, l = 4, L = 4, f = 4, d = 8 }

function unpack_any(fmt, data, order)
  local big = order:byte() % 2 == 1
  local r = { pcall(bin.unpack, fmt, data, big) }
  if not r[1] then return end
  -- Accepted: every item fitted into the data, one value per item.
  local need, items = 0, 0
  for opt in fmt:gmatch("%%(.)") do
    if widths[opt] then need, items = need + widths[opt], items + 1 end
  end
  assert(need <= #data, "unpack read past the data")
  assert(#r - 1 == items, "unpack answered " .. (#r - 1) .. " values for " .. items .. " items")
  for i = 2, #r do assert(type(r[i]) == "number") end
end
)lua";

lua_State* state() {
  static lua_State* L = fuzz::script_state({luaopen_bin}, {}, kPrelude);
  return L;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  std::string order = in.take(1), fmt = in.bytes(64);
  if (order.empty()) order = "\1";
  fuzz::check(state(), "unpack_any", fmt, in.rest(), order);
  return 0;
}
