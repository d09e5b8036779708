// The `pcsc` library against a private pcscd with a simulated card (the card bench
// runs this binary with the demo card in reader 0).
#include <gtest/gtest.h>

#include <cstdlib>
#include <lua.hpp>
#include <string>

#include "runtime/native_libs.h"
#include "runtime/testing/lua_test.h"
#include "slots/winscard_loader.h"

namespace {

// Drives the script library end to end: each step is a Lua chunk run in a fresh state, and its
// results, joined into one string, are compared with the expected text. Chunks share the state's
// globals, so a context or handle stored by one step is used by the next and the steps must keep
// their order. Without the reader variable in the environment, the tests skip.
class Bench : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* r = std::getenv("TAVO_BENCH_READER_0");
    if (!r) GTEST_SKIP() << "not run by the card bench";
    reader = r;
    L = luatest::new_state({{nullptr, luaopen_pcsc}});
    lua_pushstring(L, reader.c_str());
    lua_setglobal(L, "READER");
    run(luatest::kHex);
  }
  // Also runs after a skip in SetUp, when L is still null.
  void TearDown() override {
    if (L) lua_close(L);
  }
  // Results joined by "|"; a raised error as "error: <message>".
  std::string run(const std::string& code) { return luatest::joined(luatest::results(L, code)); }

  std::string reader;
  lua_State* L = nullptr;
};

}  // namespace

TEST_F(Bench, CardSession) {
  ASSERT_EQ(InitWinScard(1), 1);
  EXPECT_EQ(run("ctx = pcsc.establishcontext() return tostring(ctx ~= nil)"), "true");
  EXPECT_EQ(run("for _, r in ipairs(ctx:listreaders()) do if r == READER then return true end end return false"),
            "true");
  EXPECT_EQ(run("return hex(ctx:getatr(READER)):sub(1, 2)"), "3B");
  // Tests bit 0x20 without bit operators: 0x122 is 290, 290 % 64 is 34, and 34 >= 32.
  EXPECT_EQ(run("return ctx:get_state(READER) % 64 >= pcsc.SCARD_STATE_PRESENT"), "true");
  EXPECT_EQ(run("h = ctx:connect(READER, pcsc.SHARE_SHARED, pcsc.PROTOCOL_Tx) return tostring(h ~= nil)"), "true");
  // SELECT MF; the protocol the reader negotiated is found out on the way
  EXPECT_EQ(run("return hex(h:transmit('\\0\\164\\0\\12\\2\\63\\0'))"), "9000");
  EXPECT_EQ(run("local s = h:status() return s.reader == READER, s.protocol, #s.atr > 0, s.state >= 4"),
            "true|2|true|true");
  EXPECT_EQ(run("return h:begintransaction(), h:endtransaction()"), "true|true");
  // The nil arguments keep the handle's own share mode and protocol.
  EXPECT_EQ(run("return h:reconnect(nil, nil, pcsc.SCARD_RESET_CARD)"), "true");
  EXPECT_EQ(run("return hex(h:transmit('\\0\\164\\0\\12\\2\\63\\0'))"), "9000");
  EXPECT_EQ(run("return h:disconnect()"), "true");
  EXPECT_EQ(run("return ctx:release()"), "true");
}

// Nothing here puts the card back, so tests that need it must run earlier.
TEST_F(Bench, CardRemoved) {
  ASSERT_EQ(run("ctx = pcsc.establishcontext() h = ctx:connect(READER) return tostring(h ~= nil)"), "true");
  std::string ctl = std::string("/usr/bin/python3 ") + TAVO_SOURCE_DIR + "/tests/cards/pcscd_fixture.py ctl remove 0";
  ASSERT_EQ(std::system(ctl.c_str()), 0);
  // The true argument turns off the reconnect after a reset.
  std::string r = run("return h:status(true)");
  EXPECT_EQ(r.substr(0, 4), "nil|") << r;
  // 0x8010000C read as a signed 32-bit number.
  EXPECT_EQ(run("return ctx:getatr(READER)"), "nil|-2146435060");  // SCARD_E_NO_SMARTCARD
  run("h:disconnect() ctx:release()");
}
