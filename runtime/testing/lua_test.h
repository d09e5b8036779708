// Test helpers for native script libraries: a plain script state with the libraries
// open, chunk runners, and the script-side helpers most tests load.
#pragma once

#include <lua.hpp>

#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

namespace luatest {

// hex/unhex between bytes and upper-case hex (spaces allowed), eq(got, want, what)
// and raises(f, text) that fail at the caller's line.
inline constexpr char kPrelude[] = R"(
function hex(s) return (s:gsub('.', function(c) return string.format('%02X', c:byte()) end)) end
function unhex(h) return (h:gsub('%s', ''):gsub('%x%x', function(x) return string.char(tonumber(x, 16)) end)) end
function eq(got, want, what)
  if got ~= want then
    error(string.format('%s: expected %s, got %s', what or '?', tostring(want), tostring(got)), 2)
  end
end
function raises(f, text)
  local ok, err = pcall(f)
  if ok then error('no error, expected "' .. text .. '"', 2) end
  if not string.find(tostring(err), text, 1, true) then
    error('error "' .. tostring(err) .. '" lacks "' .. text .. '"', 2)
  end
end
)";

// Only the hex helper of the prelude.
inline constexpr char kHex[] =
    "function hex(s) return (s:gsub('.', function(c) return string.format('%02X', c:byte()) end)) end";

// Calls each opener in order, with its name as the argument where one is given.
inline void open(lua_State* L, std::initializer_list<luaL_Reg> libs) {
  for (const luaL_Reg& lib : libs) {
    lua_pushcfunction(L, lib.func);
    int nargs = 0;
    if (lib.name) {
      lua_pushstring(L, lib.name);
      nargs = 1;
    }
    lua_call(L, nargs, 0);
  }
}

// A new state with Lua's own libraries and then `libs` open.
inline lua_State* new_state(std::initializer_list<luaL_Reg> libs) {
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  open(L, libs);
  return L;
}

// Loads `code` under `chunkname` (the code itself when null, as luaL_loadstring does)
// and calls it; "" when it runs through, else the error, which is popped. The
// `nresults` results stay on the stack.
inline std::string run(lua_State* L, const std::string& code, const char* chunkname = "=test", int nresults = 0) {
  if (luaL_loadbuffer(L, code.data(), code.size(), chunkname ? chunkname : code.c_str()) ||
      lua_pcall(L, 0, nresults, 0)) {
    const char* e = lua_tostring(L, -1);
    std::string err = e ? e : "(non-string error)";
    lua_pop(L, 1);
    return err;
  }
  return "";
}

// Runs `code` (named as `run` does); each result as text: "nil", "true"/"false", numbers
// with %.17g, strings as they are, other values by type name. A raised error comes back
// as the single text `error_prefix` + message. The stack is left as it was.
inline std::vector<std::string> results(lua_State* L, const std::string& code, const char* error_prefix = "error: ",
                                        const char* chunkname = nullptr) {
  int top = lua_gettop(L);
  if (luaL_loadbuffer(L, code.data(), code.size(), chunkname ? chunkname : code.c_str()) ||
      lua_pcall(L, 0, LUA_MULTRET, 0)) {
    const char* e = lua_tostring(L, -1);
    std::string err = error_prefix + std::string(e ? e : "(non-string error)");
    lua_settop(L, top);
    return {err};
  }
  std::vector<std::string> out;
  for (int i = top + 1; i <= lua_gettop(L); ++i) {
    switch (lua_type(L, i)) {
      case LUA_TNIL: out.push_back("nil"); break;
      case LUA_TBOOLEAN: out.push_back(lua_toboolean(L, i) ? "true" : "false"); break;
      case LUA_TNUMBER: {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.17g", lua_tonumber(L, i));
        out.push_back(buf);
        break;
      }
      case LUA_TSTRING: {
        size_t n;
        const char* s = lua_tolstring(L, i, &n);
        out.push_back(std::string(s, n));
        break;
      }
      default: out.push_back(luaL_typename(L, i));
    }
  }
  lua_settop(L, top);
  return out;
}

// `parts` joined by `sep`.
inline std::string joined(const std::vector<std::string>& parts, const char* sep = "|") {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace luatest
