// What the log keeps of a p11wrap session with SoftHSM2: the calls, never the PINs.
#include <gtest/gtest.h>
#include <lua.hpp>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "runtime/testing/log_test_util.h"
#include "runtime/native_libs.h"
#include "runtime/testing/lua_test.h"

namespace {

namespace fs = std::filesystem;

// Runs one scripted session against a real SoftHSM2 token and then searches the deciphered log: no
// PIN may occur in it, while traces of the main calls must. The fixture creates a token under the
// test's own root and sets SOFTHSM2_CONF before the token tool runs and before the script loads
// the module, so both work on that token store. The Lua state is created last and closed first.
constexpr const char* kModule = "/usr/lib/softhsm/libsofthsm2.so";
constexpr const char* kSoPin = "so-pin-Q7w3Xk";
constexpr const char* kPin = "user-pin-Z9m2Rt";
constexpr const char* kNewPin = "new-pin-H4c8Lp";
constexpr const char* kWrongPin = "wrong-pin-V5n1Bd";

class P11wrapLog : public logtest::LogFixture {
 protected:
  void SetUp() override {
    LogFixture::SetUp();
    // Skipping here leaves L null, and TearDown still runs, hence its check before lua_close.
    if (!fs::exists(kModule) || std::system("command -v softhsm2-util >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "softhsm2 is not installed: foreign-module log test skipped";
    fs::create_directories(root / "tokens");
    std::ofstream(root / "softhsm2.conf") << "directories.tokendir = " << (root / "tokens").string()
                                           << "\nobjectstore.backend = file\nlog.level = ERROR\n";
    setenv("SOFTHSM2_CONF", (root / "softhsm2.conf").c_str(), 1);
    std::string init = std::string("softhsm2-util --init-token --free --label logtest --so-pin ") + kSoPin +
                       " --pin " + kPin + " >/dev/null";
    ASSERT_EQ(std::system(init.c_str()), 0);
    // bin first: it owns `flags`
    L = luatest::new_state({{nullptr, luaopen_bin}, {nullptr, luaopen_p11}, {nullptr, luaopen_p11wrap}});
  }
  void TearDown() override {
    if (L) lua_close(L);
    unsetenv("SOFTHSM2_CONF");
    LogFixture::TearDown();
  }

  std::string run(const std::string& code) { return luatest::run(L, code); }

  lua_State* L = nullptr;
};

TEST_F(P11wrapLog, LogsTheCallsButNoPin) {
  // The order matters: PKCS#11 lets one role be logged in at a time, so the user logs out before
  // the SO logs in to reset the user PIN. The session on slots[1] is still open at the end, and a
  // token with open sessions cannot be initialised, so init_token takes the last slot of the full
  // list.
  std::string code = std::string("local so, pin, new, wrong = '") + kSoPin + "', '" + kPin + "', '" + kNewPin +
                     "', '" + kWrongPin + "'\n" + R"(
    local lib = p11wrap.load(")" + kModule + R"(")
    local _, slots = lib:get_slot_list(true)
    local _, h = lib:open_session(slots[1], 6)
    assert(lib:login(h, CKU.USER, wrong) == CKR.PIN_INCORRECT)
    assert(lib:login(h, CKU.USER, pin) == 0)
    assert(lib:change_pin(h, pin, new) == 0)
    assert(lib:logout(h) == 0)
    assert(lib:login(h, CKU.SO, so) == 0)
    assert(lib:reset_pin(h, pin) == 0)
    assert(lib:logout(h) == 0)
    local _, all = lib:get_slot_list(false)
    assert(lib:init_token(all[#all], so, "second") == 0)
    lib:close(true)
  )";
  ASSERT_EQ(run(code), "");
  std::string text = deciphered();
  for (const char* secret : {kSoPin, kPin, kNewPin, kWrongPin})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  // Without this check an empty log would pass the search above.
  for (const char* line : {"p11wrap_load(): library: ", "p11_lib_login(): hSession: ", "p11_lib_change_pin(): hSession: ",
                           "p11_lib_reset_pin(): hSession: ", "p11_lib_init_token(): slotID: ",
                           "p11_lib_close(): finalizing library @ "})
    EXPECT_NE(text.find(line), std::string::npos) << line;
}

}  // namespace
