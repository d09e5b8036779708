// Script library `modules`: where this library and its host program live, its
// installation settings, and the reader of its settings files.
#include <lua.hpp>

#include <string>

#include "platform/platform.h"
#include "runtime/native_libs.h"
#include "runtime/settings.h"

namespace {

constexpr size_t kMaxPath = 1023;  // callers size their buffers for this

void push_path(lua_State* L, std::string p) {
  if (p.size() > kMaxPath) p.resize(kMaxPath);
  lua_pushlstring(L, p.data(), p.size());
}

int modules_exepath(lua_State* L) {
  push_path(L, plat::exe_path());
  return 1;
}

int modules_modulepath(lua_State* L) {
  push_path(L, plat::this_module_path());
  return 1;
}

// Kept for scripts that canonicalise paths; module paths are already absolute.
int modules_realpath(lua_State* L) {
  size_t n;
  const char* p = luaL_checklstring(L, 1, &n);
  lua_pushlstring(L, p, n);
  return 1;
}

// An installation setting marked readable by scripts, or nil.
int modules_setting(lua_State* L) {
  const char* name = luaL_checkstring(L, 1);
  std::string v;
  if (!settings::get_for_scripts(name, &v)) {
    lua_pushnil(L);
    return 1;
  }
  lua_pushlstring(L, v.data(), v.size());
  return 1;
}

// The text of a settings file (".conf", ".interop.plugin"), read as the library reads
// its own: nil and the reason when it is missing or not a regular file.
int modules_read_settings_file(lua_State* L) {
  const char* path = luaL_checkstring(L, 1);
  std::string text, why;
  if (!plat::read_settings_file(path, false, &text, &why)) {
    lua_pushnil(L);
    lua_pushlstring(L, why.data(), why.size());
    return 2;
  }
  lua_pushlstring(L, text.data(), text.size());
  return 1;
}

const luaL_Reg modules_funcs[] = {
    {"modulepath", modules_modulepath},
    {"exepath", modules_exepath},
    {"realpath", modules_realpath},
    {"setting", modules_setting},
    {"read_settings_file", modules_read_settings_file},
    {nullptr, nullptr},
};

}  // namespace

int luaopen_modules(lua_State* L) {
  luaL_register(L, "modules", modules_funcs);
  return 1;
}
