// A plain script state with the `sm` library, for the sm tests.
#pragma once

#include <gtest/gtest.h>

#include <lua.hpp>
#include <string>
#include <vector>

#include "runtime/native_libs.h"
#include "runtime/testing/lua_test.h"

class SmLua : public ::testing::Test {
 protected:
  void SetUp() override {
    L = luatest::new_state({{"sm", luaopen_sm}});
    // H: bytes to upper-case hex; U: hex (spaces allowed) to bytes.
    run("H = function(s) return (s:gsub('.', function(c) return string.format('%02X', c:byte()) end)) end "
        "U = function(h) return (h:gsub('%s', ''):gsub('..', function(x) return string.char(tonumber(x, 16)) end)) end");
  }
  void TearDown() override { lua_close(L); }

  // Runs `code`; its results as texts (see luatest::results).
  // A script error comes back as the single value "ERROR: <message>".
  std::vector<std::string> run(const std::string& code) { return luatest::results(L, code, "ERROR: ", "=test"); }
  // The one result of `code`.
  std::string one(const std::string& code) {
    auto r = run(code);
    return r.size() == 1 ? r[0] : "(" + std::to_string(r.size()) + " results)" + (r.empty() ? "" : " " + r[0]);
  }

  lua_State* L = nullptr;
};
