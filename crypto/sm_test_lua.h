// A plain script state with the `sm` library, for the sm tests.
#pragma once

#include <gtest/gtest.h>

#include <lua.hpp>
#include <string>
#include <vector>

#include "runtime/native_libs.h"

class SmLua : public ::testing::Test {
 protected:
  void SetUp() override {
    L = luaL_newstate();
    luaL_openlibs(L);
    lua_pushcfunction(L, luaopen_sm);
    lua_pushstring(L, "sm");
    lua_call(L, 1, 0);
    // H: bytes to upper-case hex; U: hex (spaces allowed) to bytes.
    run("H = function(s) return (s:gsub('.', function(c) return string.format('%02X', c:byte()) end)) end "
        "U = function(h) return (h:gsub('%s', ''):gsub('..', function(x) return string.char(tonumber(x, 16)) end)) end");
  }
  void TearDown() override { lua_close(L); }

  // Runs `code`; its results as strings (booleans "true"/"false", nil "nil").
  // A script error comes back as the single value "ERROR: <message>".
  std::vector<std::string> run(const std::string& code) {
    int top = lua_gettop(L);
    std::vector<std::string> out;
    if (luaL_loadbuffer(L, code.data(), code.size(), "=test") || lua_pcall(L, 0, LUA_MULTRET, 0)) {
      out.push_back(std::string("ERROR: ") + lua_tostring(L, -1));
      lua_settop(L, top);
      return out;
    }
    for (int i = top + 1; i <= lua_gettop(L); ++i) {
      if (lua_isboolean(L, i)) out.push_back(lua_toboolean(L, i) ? "true" : "false");
      else if (lua_isnil(L, i)) out.push_back("nil");
      else {
        size_t n;
        const char* s = lua_tolstring(L, i, &n);
        out.push_back(s ? std::string(s, n) : "?");
      }
    }
    lua_settop(L, top);
    return out;
  }
  // The one result of `code`.
  std::string one(const std::string& code) {
    auto r = run(code);
    return r.size() == 1 ? r[0] : "(" + std::to_string(r.size()) + " results)" + (r.empty() ? "" : " " + r[0]);
  }

  lua_State* L = nullptr;
};
