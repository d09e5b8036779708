// Script library `log`: scripts write log lines through `output`; the severity
// functions only turn a printf-style text into plain text for the caller.
#include <lua.hpp>

#include <cstdio>
#include <cstring>
#include <string>

#include "runtime/log.h"
#include "runtime/log_internal.h"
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

// True when the global tostring is the base library's own and every argument is a
// string, number, boolean or nil without a __tostring metamethod: then converting
// them runs no script code and allocates nothing.
bool plain_arguments(lua_State* L, int n) {
  lua_getglobal(L, "tostring");
  const bool builtin = lua_iscfunction(L, -1) && lua_rawequal(L, -1, lua_upvalueindex(1)) != 0;
  lua_pop(L, 1);
  if (!builtin) return false;
  for (int i = 1; i <= n; ++i) {
    const int t = lua_type(L, i);
    if (t != LUA_TSTRING && t != LUA_TNUMBER && t != LUA_TBOOLEAN && t != LUA_TNIL) return false;
    if (luaL_getmetafield(L, i, "__tostring")) {
      lua_pop(L, 1);
      return false;
    }
  }
  return true;
}

void append_plain(lua_State* L, int i, std::string& line) {
  switch (lua_type(L, i)) {
    case LUA_TSTRING: {
      size_t len;
      const char* s = lua_tolstring(L, i, &len);
      line.append(s, len);
      break;
    }
    case LUA_TNUMBER: {
      char buf[LUAI_MAXNUMBER2STR];
      std::snprintf(buf, sizeof buf, LUA_NUMBER_FMT, lua_tonumber(L, i));
      line += buf;
      break;
    }
    case LUA_TBOOLEAN:
      line += lua_toboolean(L, i) ? "true" : "false";
      break;
    default:
      line += "nil";
  }
}

// Like print: every argument through the global tostring, joined with tabs.
int log_output(lua_State* L) {
  int n = lua_gettop(L);
  if (plain_arguments(L, n)) {
    // Converting them runs nothing, so the line can wait for the next one's write.
    std::string text;
    for (int i = 1; i <= n; ++i) {
      if (i > 1) text += '\t';
      append_plain(L, i, text);
    }
    text.resize(std::strlen(text.c_str()));  // as log_line, which takes a C text
    logint::defer_line(text);
    return 0;
  }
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
  // output keeps the base library's tostring, to tell when the global one was replaced.
  lua_getglobal(L, "tostring");
  lua_pushcclosure(L, log_output, 1);
  lua_setfield(L, -2, "output");
  return 1;
}
