// tavoscript: the script test host. Builds a state as the fronts build theirs (the
// native library list, then part 1 run and part 2 run) and runs a script or busted in it.
//
//   tavoscript [--root DIR] [--embedded LIBRARY] busted [busted options] SPEC...
//   tavoscript [--root DIR] [--embedded LIBRARY] SCRIPT [args...]
//   tavoscript [--root DIR] [--embedded LIBRARY] -e CODE [args...]
//
// Without --embedded the two chunks are built from the module sources the manifest
// (tools/chunkpack/manifest.txt under the root) lists, exactly as chunkpack builds
// them; with it they are taken from LIBRARY's appended parts. package.path starts
// with the root, so specs can require any source module of the tree.
#include <lua.hpp>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "runtime/script_state.h"
#include "runtime/chunk_builder.h"

namespace {

int fail(const std::string& msg) {
  std::fprintf(stderr, "tavoscript: %s\n", msg.c_str());
  return 1;
}

int traceback(lua_State* L) {
  const char* msg = lua_tostring(L, 1);
  if (msg == nullptr) msg = "(error object is not a string)";
  lua_getglobal(L, "debug");
  lua_getfield(L, -1, "traceback");
  lua_pushstring(L, msg);
  lua_pushinteger(L, 2);
  lua_call(L, 2, 1);
  return 1;
}


int setup_host(lua_State* L) {
  auto* rec = static_cast<ScriptSetup*>(lua_touserdata(L, 1));
  lua_settop(L, 0);
  static const FrontInfo kHost = {nullptr, nullptr, nullptr};
  run_script_setup(L, rec, kHost);
  return 0;
}

void set_args(lua_State* L, const char* script, int argc, char** argv, int first) {
  lua_newtable(L);
  lua_pushstring(L, script);
  lua_rawseti(L, -2, 0);
  for (int i = first, n = 1; i < argc; ++i, ++n) {
    lua_pushstring(L, argv[i]);
    lua_rawseti(L, -2, n);
  }
  lua_setglobal(L, "arg");
}

void prepend_path(lua_State* L, const std::string& root) {
  lua_getglobal(L, "package");
  lua_getfield(L, -1, "path");
  std::string path = root + "/?.lua;" + root + "/?/init.lua;" + lua_tostring(L, -1);
  lua_pop(L, 1);
  lua_pushstring(L, path.c_str());
  lua_setfield(L, -2, "path");
  lua_pop(L, 1);
}

}  // namespace

int main(int argc, char** argv) {
  std::string root = TAVO_SOURCE_DIR;
  const char* embedded = nullptr;
  int i = 1;
  for (; i + 1 < argc && argv[i][0] == '-' && argv[i][1] == '-'; i += 2) {
    if (std::strcmp(argv[i], "--root") == 0)
      root = argv[i + 1];
    else if (std::strcmp(argv[i], "--embedded") == 0)
      embedded = argv[i + 1];
    else
      return fail(std::string("unknown option ") + argv[i]);
  }
  if (i >= argc) return fail("usage: tavoscript [--root DIR] [--embedded LIB] (busted ...|SCRIPT ...|-e CODE ...)");

  std::string image, err;
  if (embedded != nullptr) {
    if (!plat::read_file(embedded, &image)) return fail(std::string(embedded) + ": cannot read");
  } else {
    ChunkManifest m;
    if (!read_chunk_manifest(root + "/tools/chunkpack/manifest.txt", &m, &err) ||
        !build_container(m, root, &image, &err))
      return fail(err);
  }

  lua_State* L = luaL_newstate();
  if (L == nullptr) return fail("out of memory");
  ScriptSetup rec;
  rec.image = &image;
  int rc = lua_cpcall(L, setup_host, &rec);
  if (rc != 0 || rec.status != 0) {
    report_script_status(L, rc);
    return fail("the script state could not be built");
  }
  prepend_path(L, root);

  lua_pushcfunction(L, traceback);
  if (std::strcmp(argv[i], "busted") == 0) {
    set_args(L, "busted", argc, argv, i + 1);
    rc = luaL_loadstring(L, "require 'busted.runner'({ standalone = false })");
  } else if (std::strcmp(argv[i], "-e") == 0 && i + 1 < argc) {
    set_args(L, "-e", argc, argv, i + 2);
    rc = luaL_loadbuffer(L, argv[i + 1], std::strlen(argv[i + 1]), "=(command line)");
  } else {
    set_args(L, argv[i], argc, argv, i + 1);
    rc = luaL_loadfile(L, argv[i]);
  }
  if (rc == 0) rc = lua_pcall(L, 0, 0, 1);
  if (rc != 0) {
    const char* msg = lua_tostring(L, -1);
    std::fprintf(stderr, "%s\n", msg ? msg : "(error with no message)");
  }
  lua_close(L);
  return rc == 0 ? 0 : 1;
}
