// The userdata type check: only a full userdata whose metatable is the one
// registered under the name passes; nothing else does, and none of it raises.
#include "runtime/udata.h"

#include <gtest/gtest.h>

namespace {

TEST(Udata, OnlyAUserdataWithTheRegisteredMetatablePasses) {
  lua_State* L = luaL_newstate();
  luaL_newmetatable(L, "A");
  luaL_newmetatable(L, "B");
  lua_settop(L, 0);
  void* a = lua_newuserdata(L, 4);  // 1: of type A
  luaL_getmetatable(L, "A");
  lua_setmetatable(L, -2);
  lua_newuserdata(L, 4);  // 2: of type B
  luaL_getmetatable(L, "B");
  lua_setmetatable(L, -2);
  lua_newuserdata(L, 4);  // 3: no metatable
  lua_newtable(L);        // 4: a table carrying A's metatable
  luaL_getmetatable(L, "A");
  lua_setmetatable(L, -2);
  int x = 0;
  lua_pushlightuserdata(L, &x);  // 5
  lua_pushstring(L, "A");        // 6
  const struct {
    int idx;
    void* want;
  } cases[] = {{1, a}, {2, nullptr}, {3, nullptr}, {4, nullptr}, {5, nullptr}, {6, nullptr}, {7, nullptr}};
  for (const auto& c : cases) EXPECT_EQ(test_udata(L, c.idx, "A"), c.want) << c.idx;
  EXPECT_EQ(test_udata(L, -6, "A"), a);
  EXPECT_EQ(test_udata(L, 1, "not registered"), nullptr);
  EXPECT_EQ(lua_gettop(L), 6);  // the stack is left as it was

  lua_pushcfunction(L, [](lua_State* S) {
    check_udata(S, 1, "A", "bad A");
    return 0;
  });
  lua_pushvalue(L, 2);
  ASSERT_NE(lua_pcall(L, 1, 0, 0), 0);
  EXPECT_STREQ(lua_tostring(L, -1), "bad argument #1 to '?' (bad A)");
  lua_close(L);
}

}  // namespace
