// The type check of the native libraries' userdata: a value is of a type when its
// metatable is the one registered under the type's name (as io.type compares).
#pragma once

#include <lua.hpp>

// The userdata at idx when it is of `type`, else null; never raises.
inline void* test_udata(lua_State* L, int idx, const char* type) {
  void* p = lua_touserdata(L, idx);
  if (p == nullptr || !lua_getmetatable(L, idx)) return nullptr;
  luaL_getmetatable(L, type);
  const bool same = lua_rawequal(L, -1, -2) != 0;
  lua_pop(L, 2);
  return same ? p : nullptr;
}

// The userdata at idx of `type`; anything else raises the argument error `msg`.
inline void* check_udata(lua_State* L, int idx, const char* type, const char* msg) {
  void* p = test_udata(L, idx, type);
  if (p == nullptr) luaL_argerror(L, idx, msg);
  return p;
}
