/*
 * Checks slot assignment and dispatch in the lock table, then the path functions of the script
 * library `modules`. The table test needs a process in which nothing is registered yet, and its
 * steps build on one another: fill, overflow, then call by slot.
 */
#include "runtime/lock_table.h"

#include <gtest/gtest.h>

#include <lua.hpp>
#include <filesystem>

#include "platform/platform.h"
#include "runtime/native_libs.h"

namespace {
int calls[12];
int last_flag[12];
// Each N gives a separate function with its own counter, so the table sees eleven different
// addresses.
template <int N>
void routine(int flag) {
  ++calls[N];
  last_flag[N] = flag;
}
using R = global_lock_routine;
const R routines[11] = {routine<0>, routine<1>, routine<2>, routine<3>, routine<4>, routine<5>,
                        routine<6>, routine<7>, routine<8>, routine<9>, routine<10>};
}  // namespace

// One test: the table is process-wide and never emptied.
TEST(LockTable, RegistrationAndCalls) {
  EXPECT_EQ(global_lock(0, 1), -1);  // empty slot
  EXPECT_EQ(register_global_lock(nullptr), -1);
  int first = register_global_lock(routines[0]);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(register_global_lock(routines[0]), first);  // same routine, same slot
  for (int i = 1; i < 10; ++i) EXPECT_EQ(register_global_lock(routines[i]), i);
  EXPECT_EQ(register_global_lock(routines[10]), -1);  // an eleventh: table full
  EXPECT_EQ(register_global_lock(routines[3]), 3);    // still found when full

  EXPECT_EQ(global_lock(3, 0), 3);
  EXPECT_EQ(calls[3], 1);
  EXPECT_EQ(last_flag[3], 0);
  EXPECT_EQ(global_lock(3, 1), 3);
  EXPECT_EQ(last_flag[3], 1);
  for (int bad : {10, -1, 1000}) EXPECT_EQ(global_lock(bad, 1), -1);
  // Slot 10 is out of range and the eleventh routine was never stored, so nothing may have reached
  // it.
  EXPECT_EQ(calls[10], 0);
}

TEST(ModulesLibrary, Paths) {
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  lua_pushcfunction(L, luaopen_modules);
  // The opener's results are dropped; the script finds the library through the global `modules`.
  lua_call(L, 0, 0);
  ASSERT_EQ(0, luaL_dostring(L, "return modules.exepath(), modules.modulepath(), "
                                "modules.realpath('a/../b\\\\c'), modules.realpath('')"));
  EXPECT_EQ(std::string(lua_tostring(L, 1)), plat::exe_path());
  EXPECT_EQ(std::string(lua_tostring(L, 2)), plat::this_module_path());
  EXPECT_EQ(std::string(lua_tostring(L, 3)), "a/../b\\c");  // unchanged
  EXPECT_EQ(std::string(lua_tostring(L, 4)), "");
  EXPECT_NE(0, luaL_dostring(L, "modules.realpath()"));  // a text is required
  lua_close(L);
}
