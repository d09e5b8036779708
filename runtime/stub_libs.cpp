// Script libraries not built yet: each opener registers an empty table under its
// name so the library list stays complete. Each owner deletes its own.
#include <lua.hpp>

#include "runtime/native_libs.h"

namespace {
const luaL_Reg kNoFuncs[] = {{nullptr, nullptr}};
}  // namespace

int luaopen_pcsc(lua_State* L) { luaL_register(L, "pcsc", kNoFuncs); return 1; }
int luaopen_w32(lua_State* L) { luaL_register(L, "w32", kNoFuncs); return 1; }
int luaopen_curl(lua_State* L) { luaL_register(L, "curl", kNoFuncs); return 1; }
