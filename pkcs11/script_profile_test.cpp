// The script profiler: frames an error or a tail call ends must not go on collecting
// time, a profiled call's thread is still reused, the bridge's calls are named.
#include "pkcs11/script_profile.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "pkcs11/bridge_test_util.h"

namespace {

using bridgetest::BridgeFixture;

struct Row {
  double self_ms = 0, incl_ms = 0;
  long calls = 0;
};

class ScriptProfile : public BridgeFixture {
 protected:
  void SetUp() override {
    BridgeFixture::SetUp();
    script_profile_set_for_tests(true);
    lua_register(L, "sleep_ms", [](lua_State* S) {
      usleep(static_cast<useconds_t>(luaL_checknumber(S, 1) * 1000));
      return 0;
    });
    run(R"(
      function deep(n) if n == 0 then error("deep", 0) end deep(n - 1) end
      function caught() pcall(deep, 3) end
      function tailsleep() sleep_ms(5) return 0 end
      function tailer() return tailsleep() end
      C = {
        caught_then_sleep = function() caught() sleep_ms(20) return 0 end,
        boom = function() deep(2) end,
        sleep = function() sleep_ms(20) return 0 end,
        tail = function() tailer() sleep_ms(20) return 0 end,
      }
    )");
    p11_set_state_for_tests(L);
  }

  void TearDown() override {
    script_profile_set_for_tests(false);
    BridgeFixture::TearDown();
  }

  CK_RV call(const char* name, lua_State** thread = nullptr) {
    lua_State* T = nullptr;
    int ref = 0;
    CK_RV rv = p11_enter(name, &T, &ref);
    if (rv == CKR_OK) rv = p11_call_global_fn(T, name, 0, 1);
    if (thread) *thread = T;
    return p11_exit(rv, ref);
  }

  // The report's function rows by name (the name before the source, C functions with [C]).
  std::map<std::string, Row> report() {
    const std::string path = ::testing::TempDir() + "script_profile_test.txt";
    EXPECT_TRUE(script_profile_write(path.c_str()));
    std::ifstream in(path);
    std::map<std::string, Row> rows;
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      Row r;
      std::string name;
      if (fields >> r.self_ms >> r.incl_ms >> r.calls >> name) rows[name] = r;
    }
    std::remove(path.c_str());
    return rows;
  }
};

TEST_F(ScriptProfile, FramesEndedByErrorsAndTailCallsStopCollecting) {
  lua_State* first = nullptr;
  ASSERT_EQ(call("caught_then_sleep", &first), CKR_OK);  // the error is caught in the script
  EXPECT_EQ(call("boom"), CKR_GENERAL_ERROR);             // the error leaves the script
  lua_State* again = nullptr;
  ASSERT_EQ(call("sleep", &again), CKR_OK);
  EXPECT_EQ(again, first);  // the hooked thread was kept for later calls
  ASSERT_EQ(call("tail"), CKR_OK);

  auto rows = report();
  ASSERT_TRUE(rows.count("deep") && rows.count("sleep_ms") && rows.count("tailsleep") && rows.count("caught") &&
              rows.count("tailer"));
  EXPECT_EQ(rows["deep"].calls, 4 + 3);
  EXPECT_EQ(rows["sleep_ms"].calls, 4);
  EXPECT_GE(rows["sleep_ms"].self_ms, 65.0);
  EXPECT_LT(rows["deep"].incl_ms, 10.0);    // not the sleeps after the errors
  EXPECT_LT(rows["caught"].incl_ms, 10.0);  // returned before the sleep
  EXPECT_GE(rows["tailsleep"].incl_ms, 5.0);
  EXPECT_LT(rows["tailsleep"].incl_ms, 15.0);
  EXPECT_GE(rows["tailer"].incl_ms, 5.0);  // its frame went with the tail call's return
  EXPECT_LT(rows["tailer"].incl_ms, 15.0);
  ASSERT_TRUE(rows.count("tail"));  // a function the bridge calls has the call's name
  EXPECT_EQ(rows["tail"].calls, 1);
  EXPECT_GE(rows["tail"].incl_ms, 25.0);

  script_profile_set_for_tests(false);  // off again: the kept thread loses the hook
  lua_State* later = nullptr;
  ASSERT_EQ(call("sleep", &later), CKR_OK);
  EXPECT_EQ(later, first);
  EXPECT_EQ(lua_gethook(later), nullptr);
}

}  // namespace
