// Per-call entry and exit, the call of `C` functions, state creation and the lock.
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "pkcs11/bridge_test_util.h"
#include "runtime/testing/wait.h"

namespace {

using bridgetest::BridgeFixture;

// Drives the bridge from the side of a PKCS#11 worker: enter, push arguments, call a function of
// `C`, convert the results, exit, and then compare return codes, stack depth and log lines. Tests
// on this fixture install a ready Lua state with a small `C` table, while those on BridgeState let
// p11_lua_create build one from a script file. The state pointer and the lock belong to the
// process, so each p11_enter needs its p11_exit, even after an error, or a later thread would
// block.
class Bridge : public BridgeFixture {
 protected:
  void SetUp() override {
    BridgeFixture::SetUp();
    // The metatable answers a name absent from C with a function that returns 0, so a lookup
    // through metamethods would turn the "missing" case into a success.
    run(R"(
      C = {
        none = function() end,
        text = function() return "0" end,
        big = function() return 4294967296 end,
        minus = function() return -1 end,
        boom = function() error("boom", 0) end,
        notfn = 12,
        fail = function() return 0xA0, "dropped", "dropped" end,
        sum = function(a, b) return 0, a + b, "two" end,
      }
      setmetatable(C, { __index = function() return function() return 0 end end })
    )");
    // Also empties the pool of script threads, so the first p11_enter of a test makes a new one.
    p11_set_state_for_tests(L);
  }
};

TEST_F(Bridge, CallGlobalFnErrorTable) {
  // Each call passes 2 arguments and asks for 3 results. For "none" Lua pads the results with nil,
  // so the return code is not a number; the string "0" is not coerced either. For "fail" the code
  // 0xA0 (160) is taken off first and the two extra results are then dropped.
  struct {
    const char* name;
    CK_RV rv;
    const char* log;
  } cases[] = {
      {"none", 5, "ERROR: CK_RV not a LUA_TNUMBER"},
      {"text", 5, "ERROR: CK_RV not a LUA_TNUMBER"},
      {"big", 5, "ERROR: CK_RV not in the [0;4294967295] range"},
      {"minus", 5, "ERROR: CK_RV not in the [0;4294967295] range"},  // only CK_ULONG maps -1
      {"boom", 5, "ERROR: p11_call_global_fn(\"boom\", 2, 3) -- \"boom\""},
      {"notfn", 5, "ERROR: p11_call_global_fn(\"notfn\", 2, 3) -- is not a function."},
      {"missing", 5, "ERROR: p11_call_global_fn(\"missing\", 2, 3) -- is not a function."},  // no metamethods
      {"fail", 0xA0, "ERROR: p11_call_global_fn(\"fail\", 2, 3) -- failed with rv=160"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lua_State* T = nullptr;
    int ref = 0;
    ASSERT_EQ(p11_enter(c.name, &T, &ref), CKR_OK);
    ASSERT_NE(T, nullptr);
    EXPECT_GT(ref, 0);
    lua_pushstring(T, "keep");  // below the call: must survive it
    lua_pushnumber(T, 1);
    lua_pushnumber(T, 2);
    EXPECT_EQ(p11_call_global_fn(T, c.name, 2, 3), c.rv);
    EXPECT_EQ(lua_gettop(T), 1);  // nothing of the call stays
    EXPECT_STREQ(lua_tostring(T, 1), "keep");
    EXPECT_EQ(p11_pop_exit(T, ref, 1, c.rv), c.rv);
    EXPECT_TRUE(logged(c.log)) << c.log;
  }
  EXPECT_TRUE(logged("ENTER: \"fail\""));
  EXPECT_TRUE(logged("EXIT: 0xa0"));
}

TEST_F(Bridge, CallGlobalFnLeavesTheResultsAfterTheReturnCode) {
  lua_State* T = nullptr;
  int ref = 0;
  ASSERT_EQ(p11_enter("C_Sum", &T, &ref), CKR_OK);
  lua_pushnumber(T, 40);
  lua_pushnumber(T, 2);
  ASSERT_EQ(p11_call_global_fn(T, "sum", 2, 3), CKR_OK);
  // Of the three results 0, 42 and "two" only the return code is gone. The converter works on the
  // top of the stack, so "two" has to be popped before 42 can be read.
  ASSERT_EQ(lua_gettop(T), 2);
  CK_ULONG v = 0;
  EXPECT_EQ(lua_tostring(T, -1), std::string("two"));
  lua_pop(T, 1);
  EXPECT_EQ(p11_check_CK_ULONG(T, &v), 0);
  EXPECT_EQ(v, 42u);
  EXPECT_EQ(p11_exit(CKR_OK, ref), CKR_OK);
  EXPECT_TRUE(logged("OK: p11_call_global_fn(\"sum\", 2, 3) -- SUCCESS!"));
}

// A finished call's thread serves a later call only with nothing of the first call
// left: an empty stack and the state's globals. A thread with a hook is dropped, and
// however many calls run, the threads kept stay few.
TEST_F(Bridge, ThreadsOfFinishedCallsServeLaterCallsClean) {
  lua_State* T = nullptr;
  int ref = 0;
  ASSERT_EQ(p11_enter("C_First", &T, &ref), CKR_OK);
  lua_pushstring(T, "left over");
  // Replaces the globals of this thread alone; p11_exit must put the state's own table back before
  // the thread is kept.
  ASSERT_EQ(luaL_dostring(T, "setfenv(0, { marker = 1 })"), 0);
  lua_State* first = T;
  p11_exit(CKR_OK, ref);

  ASSERT_EQ(p11_enter("C_Second", &T, &ref), CKR_OK);
  EXPECT_EQ(T, first);  // kept, not made again
  EXPECT_EQ(lua_gettop(T), 0);
  ASSERT_EQ(luaL_dostring(T, "return marker == nil and type(C) == 'table'"), 0);
  EXPECT_TRUE(lua_toboolean(T, -1));
  lua_pushnumber(T, 40);
  lua_pushnumber(T, 2);
  ASSERT_EQ(p11_call_global_fn(T, "sum", 2, 3), CKR_OK);
  // A hook that the script profiler did not set makes p11_exit release the reference instead of
  // pooling the thread.
  lua_sethook(T, [](lua_State*, lua_Debug*) {}, LUA_MASKCOUNT, 1000000);
  p11_exit(CKR_OK, ref);

  ASSERT_EQ(p11_enter("C_Third", &T, &ref), CKR_OK);
  // The old thread is no longer anchored and may be collected, so `first` is only compared here,
  // not used.
  EXPECT_NE(T, first);  // the hooked thread was not taken back
  EXPECT_EQ(lua_gethook(T), nullptr);
  p11_exit(CKR_OK, ref);

  // luaL_unref keeps a freed slot in the registry for reuse, so this length shows the highest
  // number of references held at once, not the current one.
  auto registry_size = [&] {
    lua_pushvalue(L, LUA_REGISTRYINDEX);
    size_t n = lua_objlen(L, -1);
    lua_pop(L, 1);
    return n;
  };
  const size_t before = registry_size();
  for (int round = 0; round < 50; ++round) {
    // Twelve open calls exceed the pool of 8, so each round ends with 8 threads kept and 4
    // released. The next round takes those 8 and makes 4 new ones in the freed slots; a leak would
    // add up over 50 rounds.
    std::vector<std::pair<lua_State*, int>> nested(12);  // calls inside calls
    for (auto& c : nested) ASSERT_EQ(p11_enter(nullptr, &c.first, &c.second), CKR_OK);
    for (auto& c : nested) p11_exit(0xFFFFFFFFu, c.second);
  }
  EXPECT_LE(registry_size(), before + 12);
}

TEST_F(Bridge, CIsNotATable) {
  run("C = 5");
  lua_State* T = nullptr;
  int ref = 0;
  ASSERT_EQ(p11_enter(nullptr, &T, &ref), CKR_OK);
  lua_pushnumber(T, 1);
  EXPECT_EQ(p11_call_global_fn(T, "sum", 1, 1), 5u);
  // The argument is removed on this early path too, together with the value of C.
  EXPECT_EQ(lua_gettop(T), 0);
  p11_exit(5, ref);
  EXPECT_TRUE(logged("ERROR: p11_call_global_fn(\"sum\", 1, 1) -- C is not a table."));
}

TEST_F(Bridge, WithoutStateEveryCallIsNotInitialisedAndTheLockIsLeft) {
  p11_set_state_for_tests(nullptr);
  // Junk values show that p11_enter resets both outputs before it looks for a state; otherwise
  // p11_exit would get 7 as a reference.
  lua_State* T = reinterpret_cast<lua_State*>(1);
  int ref = 7;
  EXPECT_EQ(p11_enter("C_GetInfo", &T, &ref), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(T, nullptr);
  EXPECT_EQ(p11_exit(CKR_CRYPTOKI_NOT_INITIALIZED, ref), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(C_LoadTest(), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(p11_not_implemented("C_DigestKey"), CKR_CRYPTOKI_NOT_INITIALIZED);
  // Every entry was left: another thread gets in at once.
  std::thread([] { EXPECT_EQ(p11_exit(p11_enter(nullptr, nullptr, nullptr), -1), 400u); }).join();
  p11_set_state_for_tests(L);
  EXPECT_EQ(C_LoadTest(), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(C_LoadCode(), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(p11_not_implemented("C_DigestKey"), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(lines_with("ENTER: \"C_LoadTest\"").size(), 2u);
  // 0x54 is CKR_FUNCTION_NOT_SUPPORTED, returned once by C_LoadTest and once by C_LoadCode.
  // p11_not_implemented writes no EXIT line because it does not enter the lock.
  EXPECT_EQ(lines_with("EXIT: 0x54").size(), 2u);
  EXPECT_EQ(lines_with("NOT IMPLEMENTED: \"C_DigestKey\"").size(), 2u);
}

TEST_F(Bridge, TheOwningThreadMayTakeTheLockAgain) {
  // The lock is taken four times in all and must be left four times. If one were missing, the
  // probe thread below would block and its join would not return.
  ASSERT_EQ(p11_enter("C_Outer", nullptr, nullptr), CKR_OK);
  p11_global_lock(1);
  p11_lock_routine(1);
  ASSERT_EQ(p11_enter("C_Inner", nullptr, nullptr), CKR_OK);  // a call made from inside a call
  p11_exit(CKR_OK, LUA_NOREF);
  p11_lock_routine(0);
  p11_global_lock(0);
  p11_exit(CKR_OK, LUA_NOREF);
  std::atomic<bool> in{false};
  std::thread([&] {
    p11_enter(nullptr, nullptr, nullptr);
    in = true;
    p11_exit(0xFFFFFFFFu, LUA_NOREF);
  }).join();
  EXPECT_TRUE(in);
  EXPECT_TRUE(logged("p11_lock_routine: \"locking GL\""));
  EXPECT_TRUE(logged("p11_lock_routine: \"unlocking GL\""));
}

TEST_F(Bridge, ASecondThreadWaitsUntilTheFirstLeaves) {
  std::atomic<int> stage{0};
  std::atomic<bool> second_in{false};
  std::thread first([&] {
    p11_enter("C_First", nullptr, nullptr);
    // Stage 1 means the first thread holds the lock, stage 2 that the second is about to ask for
    // it. The second sets its stage before p11_enter, since it could not do so while blocked
    // there.
    stage = 1;
    while (stage.load() < 2) std::this_thread::yield();
    // room for a faulty lock to let it in
    EXPECT_FALSE(testwait::until([&] { return second_in.load(); }, std::chrono::milliseconds(150)));
    // Around a blocking call the lock routine lets the other thread run.
    p11_lock_routine(0);
    while (!second_in.load()) std::this_thread::yield();
    // Waits for the second thread's p11_exit, and restores the hold that this thread's own
    // p11_exit gives up.
    p11_lock_routine(1);
    p11_exit(CKR_OK, LUA_NOREF);
  });
  while (stage.load() < 1) std::this_thread::yield();
  std::thread second([&] {
    stage = 2;
    p11_enter("C_Second", nullptr, nullptr);
    second_in = true;
    p11_exit(CKR_OK, LUA_NOREF);
  });
  first.join();
  second.join();
  EXPECT_TRUE(second_in);
}

TEST_F(Bridge, LockRoutineWithoutLockDoesNothing) {
  p11_mutex_destroy();
  p11_lock_routine(1);
  p11_lock_routine(0);
  EXPECT_EQ(lines_with("p11_lock_routine: g_mutex is NULL!").size(), 2u);
  // The mark is shared by the process, so it is set again for whatever runs next.
  p11_mutex_create();
}

class BridgeState : public BridgeFixture {
 protected:
  // The temporary stream closes at the end of its statement, so the text is on disk before the
  // path is used. A second call overwrites the same file.
  std::string script(const std::string& text) {
    std::string path = (root / "main.lua").string();
    std::ofstream(path) << text;
    return path;
  }
  void TearDown() override {
    // Harmless when the test has closed the state itself or none was made: the pointer is then
    // null and nothing is closed.
    p11_lua_close();
    BridgeFixture::TearDown();
  }
};

TEST_F(BridgeState, CreatedFromAScriptFileAndPublishesTheLockSlot) {
  std::string path = script("C = { Sum = function(a, b) return 0, a + b end }\n");
  ASSERT_EQ(p11_lua_create(path.c_str(), true), CKR_OK);
  ASSERT_NE(p11_state(), nullptr);
  lua_getglobal(p11_state(), "global_lock_id");
  // The slot is 0 only while nothing else has registered a lock; no other test here creates a
  // state in multi-threaded mode.
  EXPECT_EQ(lua_tonumber(p11_state(), -1), 0);  // the first slot of this process
  lua_pop(p11_state(), 1);
  lua_State* T = nullptr;
  int ref = 0;
  ASSERT_EQ(p11_enter("C_Sum", &T, &ref), CKR_OK);
  lua_pushnumber(T, 1);
  lua_pushnumber(T, 2);
  CK_RV rv = p11_call_global_fn(T, "Sum", 2, 2);
  CK_ULONG sum = 0;
  // Converted only on CKR_OK, because after a failure no result is left on the stack.
  if (rv == CKR_OK) rv = p11_check_CK_ULONG(T, &sum);
  EXPECT_EQ(p11_exit(rv, ref), CKR_OK);
  EXPECT_EQ(sum, 3u);
  EXPECT_EQ(p11_lua_close(), CKR_OK);
  EXPECT_EQ(p11_state(), nullptr);
}

TEST_F(BridgeState, SingleThreadedModePublishesNoLockSlot) {
  std::string path = script("C = {}\n");
  ASSERT_EQ(p11_lua_create(path.c_str(), false), CKR_OK);
  lua_getglobal(p11_state(), "global_lock_id");
  EXPECT_TRUE(lua_isnil(p11_state(), -1));
  lua_pop(p11_state(), 1);
}

TEST_F(BridgeState, AFailedSetUpLeavesNoState) {
  // The unclosed table fails to compile, while the second script compiles and fails when run. Both
  // end before the state is published, so p11_state stays null.
  std::string path = script("C = {\n");
  EXPECT_EQ(p11_lua_create(path.c_str(), false), CKR_GENERAL_ERROR);
  EXPECT_EQ(p11_state(), nullptr);
  path = script("error('set-up refused', 0)\n");
  EXPECT_EQ(p11_lua_create(path.c_str(), false), CKR_GENERAL_ERROR);
  EXPECT_EQ(p11_state(), nullptr);
  EXPECT_TRUE(logged("LUA: \"set-up refused\""));
}

}  // namespace
