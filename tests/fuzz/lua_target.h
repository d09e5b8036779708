// Script states for the fuzz targets. script_state: Lua's own libraries, the native
// libraries given, script modules from the source tree and a prelude of target
// functions, whose properties check() turns into crashes (what the fuzzer reports).
// For fuzzed code itself: an instruction limit and a state with capped memory.
#pragma once

#include <lua.hpp>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>

namespace fuzz {

inline lua_State* script_state(std::initializer_list<lua_CFunction> openers,
                               std::initializer_list<const char*> modules, const char* prelude) {
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  for (lua_CFunction open : openers) {
    lua_pushcfunction(L, open);
    lua_call(L, 0, 0);
  }
  for (const char* m : modules) {
    if (luaL_dofile(L, m) != 0) {
      std::fprintf(stderr, "fuzz: %s: %s\n", m, lua_tostring(L, -1));
      std::abort();
    }
  }
  if (luaL_dostring(L, prelude) != 0) {
    std::fprintf(stderr, "fuzz: prelude: %s\n", lua_tostring(L, -1));
    std::abort();
  }
  return L;
}

// Runs the global `name` on the strings; any error it raises is a broken property.
template <class... Args>
void check(lua_State* L, const char* name, const Args&... args) {
  lua_getglobal(L, name);
  (lua_pushlstring(L, args.data(), args.size()), ...);
  if (lua_pcall(L, sizeof...(Args), 0, 0) != 0) {
    std::fprintf(stderr, "fuzz: %s: %s\n", name, lua_tostring(L, -1));
    std::abort();
  }
  lua_gc(L, LUA_GCSTEP, 0);
}

// Stops a script after this many VM instructions: fuzzed code may loop forever.
inline void limit_instructions(lua_State* L, int count) {
  lua_sethook(
      L, [](lua_State* S, lua_Debug*) { luaL_error(S, "fuzz: instruction limit"); }, LUA_MASKCOUNT, count);
}

// A state whose allocations stop at `cap` bytes in total: fuzzed code may grow
// strings without end.
struct CappedState {
  size_t used = 0, cap;
  lua_State* L;
  explicit CappedState(size_t limit) : cap(limit) {
    L = lua_newstate(
        [](void* ud, void* ptr, size_t osize, size_t nsize) -> void* {
          auto* self = static_cast<CappedState*>(ud);
          if (nsize == 0) {
            self->used -= osize;
            std::free(ptr);
            return nullptr;
          }
          if (nsize > osize && self->used + (nsize - osize) > self->cap) return nullptr;
          void* q = std::realloc(ptr, nsize);
          if (q) self->used = self->used - osize + nsize;
          return q;
        },
        this);
  }
  ~CappedState() { lua_close(L); }
  CappedState(const CappedState&) = delete;
  CappedState& operator=(const CappedState&) = delete;
};

}  // namespace fuzz
