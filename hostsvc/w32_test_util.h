// Test helpers for the `w32` library: a plain script state with the library open,
// and a runner that turns a chunk's results into texts.
#pragma once

#include <gtest/gtest.h>
#include <lua.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/fsops.h"
#include "runtime/native_libs.h"

namespace w32test {

namespace fs = std::filesystem;

inline std::string read_all(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class Script {
 public:
  Script() : L(luaL_newstate()) {
    luaL_openlibs(L);
    lua_pushcfunction(L, luaopen_w32);
    lua_pushstring(L, "w32");
    lua_call(L, 1, 0);
  }
  ~Script() { lua_close(L); }
  Script(const Script&) = delete;
  Script& operator=(const Script&) = delete;

  // Runs `chunk`; each result as text ("nil", "true", numbers with %.17g); a raised
  // error comes back as the single text "error: <message>".
  std::vector<std::string> run(const std::string& chunk) {
    int top = lua_gettop(L);
    if (luaL_loadstring(L, chunk.c_str()) || lua_pcall(L, 0, LUA_MULTRET, 0)) {
      std::string e = std::string("error: ") + lua_tostring(L, -1);
      lua_settop(L, top);
      return {e};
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
        default: {
          size_t n;
          const char* s = lua_tolstring(L, i, &n);
          out.push_back(s ? std::string(s, n) : std::string(luaL_typename(L, i)));
        }
      }
    }
    lua_settop(L, top);
    return out;
  }

  lua_State* L;
};

// A private temporary folder, removed at the end.
struct TempDir {
  TempDir() : path(fs::path("/tmp") / ("w32test-" + plat::unique_name())) {
    fs::create_directories(path);
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

using Results = std::vector<std::string>;

}  // namespace w32test
