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
#include "runtime/testing/lua_test.h"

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
  Script() : L(luatest::new_state({{"w32", luaopen_w32}})) {}
  ~Script() { lua_close(L); }
  Script(const Script&) = delete;
  Script& operator=(const Script&) = delete;

  // Runs `chunk`; each result as text ("nil", "true", numbers with %.17g); a raised
  // error comes back as the single text "error: <message>".
  std::vector<std::string> run(const std::string& chunk) { return luatest::results(L, chunk); }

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
