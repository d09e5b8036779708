// Shared fixture of the bridge tests: a script state with the native libraries and
// the log written to a private folder, so each case can check its log lines.
#pragma once

#include <gtest/gtest.h>
#include <lua.hpp>

#include <string>
#include <vector>

#include "pkcs11/bridge.h"
#include "runtime/testing/log_test_util.h"
#include "runtime/script_state.h"

namespace bridgetest {

class BridgeFixture : public logtest::LogFixture {
 protected:
  void SetUp() override {
    LogFixture::SetUp();
    L = luaL_newstate();
    ASSERT_EQ(lua_cpcall(L, open_libs, nullptr), 0);
  }
  void TearDown() override {
    p11_set_state_for_tests(nullptr);
    if (L) lua_close(L);
    LogFixture::TearDown();
  }

  // Runs `code` and leaves its one result on the stack.
  void push(const std::string& code) {
    ASSERT_EQ(luaL_loadstring(L, code.c_str()), 0) << lua_tostring(L, -1);
    ASSERT_EQ(lua_pcall(L, 0, 1, 0), 0) << lua_tostring(L, -1);
  }
  void run(const std::string& code) {
    ASSERT_EQ(luaL_dostring(L, code.c_str()), 0) << lua_tostring(L, -1);
  }
  // The text of `expr` evaluated with the value on top of the stack as `v` (popped).
  std::string eval(const std::string& expr) {
    lua_setglobal(L, "v");
    if (luaL_dostring(L, ("return tostring(" + expr + ")").c_str()) != 0) {
      std::string e = lua_tostring(L, -1);
      lua_pop(L, 1);
      return "error: " + e;
    }
    std::string s = lua_tostring(L, -1);
    lua_pop(L, 1);
    return s;
  }
  // Log lines written so far that contain `needle`.
  std::vector<std::string> lines_with(const std::string& needle) const {
    std::vector<std::string> out;
    for (const auto& l : written_lines())
      if (l.find(needle) != std::string::npos) out.push_back(l);
    return out;
  }
  bool logged(const std::string& text) const { return !lines_with(text).empty(); }

  static int open_libs(lua_State* S) {
    open_native_libs(S);
    return 0;
  }

  lua_State* L = nullptr;
};

}  // namespace bridgetest
