// Script library `log`: scripts write log lines through `output`; the severity
// functions only turn a printf-style text into plain text for the caller.
#include <lua.hpp>

#include <string>

#include "runtime/log.h"
#include "runtime/native_libs.h"

namespace {

// "%%" becomes "%", any other "%" goes and the character after it stays.
int fold_percent(lua_State* L) {
  size_t n;
  const char* s = luaL_checklstring(L, 1, &n);
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  for (size_t i = 0; i < n; ++i) {
    if (s[i] == '%') {
      if (i + 1 < n && s[i + 1] == '%') {
        luaL_addchar(&b, '%');
        ++i;
      }
      continue;
    }
    luaL_addchar(&b, s[i]);
  }
  luaL_pushresult(&b);
  return 1;
}

int log_canlog(lua_State* L) {
  lua_pushboolean(L, log_can_write());
  return 1;
}

int log_error(lua_State* L) { return fold_percent(L); }

int log_info(lua_State* L) { return fold_percent(L); }

// Like print: every argument through the global tostring, joined with tabs.
int log_output(lua_State* L) {
  int n = lua_gettop(L);
  if (!log_can_write()) return 0;
  std::string line;
  lua_getglobal(L, "tostring");
  for (int i = 1; i <= n; ++i) {
    lua_pushvalue(L, -1);
    lua_pushvalue(L, i);
    lua_call(L, 1, 1);
    size_t len;
    const char* s = lua_tolstring(L, -1, &len);
    if (!s) return luaL_error(L, "'tostring' must return a string to 'output'");
    if (i > 1) line += '\t';
    line.append(s, len);
    lua_pop(L, 1);
  }
  log_line(line.c_str());
  return 0;
}

int log_warning(lua_State* L) { return fold_percent(L); }

const luaL_Reg log_funcs[] = {
    {"canlog", log_canlog},
    {"error", log_error},
    {"info", log_info},
    {"output", log_output},
    {"warning", log_warning},
    {nullptr, nullptr},
};

}  // namespace

int luaopen_log(lua_State* L) {
  luaL_register(L, "log", log_funcs);
  return 1;
}
