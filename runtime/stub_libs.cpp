// Script libraries not built yet: each opener registers an empty table under its
// name so the library list stays complete. Each owner deletes its own.
#include <lua.hpp>

#include "runtime/native_libs.h"

namespace {
const luaL_Reg kNoFuncs[] = {{nullptr, nullptr}};
}  // namespace

int luaopen_curl(lua_State* L) { luaL_register(L, "curl", kNoFuncs); return 1; }
