// pcsc.pinpad_ctl and pcsc.pinpad_reader against the test extension plug-in, whose
// answers come from the environment and whose calls land in a record file.
#include <cstdlib>
#include <fstream>
#include <lua.hpp>
#include <sstream>
#include <string>

#include "hostsvc/extplg.h"
#include "runtime/native_libs.h"
#include "runtime/testing/lua_test.h"
#include "slots/pcsc_lib.h"
#include "slots/pcsc_test_util.h"

using namespace pcsctest;

namespace {

// Each test starts with the globals ctx and h in one Lua state, with h connected to the fake
// library's "Fake Reader 0". Tests run script text with run() and then compare what the plug-in
// wrote, read through calls().
class PinPad : public PcscFixture {
 protected:
  // The base SetUp comes first because it makes root and module_path. The fake is opened, and
  // thereby reset, before the loader is pointed at it and the script connects.
  void SetUp() override {
    PcscFixture::SetUp();
    fake.open(fake_path("fakepcsc"));
    winscard_detail::reset_for_tests(module_path, fake_path("fakepcsc"));
    L = luatest::new_state({{nullptr, luaopen_pcsc}});
    record = (root / "plugin.record").string();
    setenv("EXTPLG_RECORD", record.c_str(), 1);
    use_plugin("");
    ASSERT_EQ(run("ctx = pcsc.establishcontext() h = ctx:connect('Fake Reader 0', pcsc.SHARE_SHARED) "
                  "return tostring(h ~= nil)"),
              "true");
  }
  // The Lua state goes first, while the loader still points at the fake; the base TearDown resets
  // the loader. L is null if SetUp stopped early.
  void TearDown() override {
    if (L) lua_close(L);
    // Environment variables belong to the whole process and would otherwise carry over into the
    // next test.
    for (const char* v : {"EXTPLG_RECORD", "EXTPLG_PAD_CODE", "EXTPLG_PAD_READERS"}) unsetenv(v);
    extplg::set_folder_for_tests("");
    PcscFixture::TearDown();
  }
  // "" the complete plug-in, else a variant folder ("nopad", "nomsg", "empty").
  void use_plugin(const std::string& variant) {
    extplg::set_folder_for_tests(variant.empty() ? TEST_PLUGIN_FULL : std::string(TEST_PLUGIN_DIR) + "/" + variant);
  }
  std::string run(const std::string& code) { return luatest::joined(luatest::results(L, code)); }
  // Reading also removes the file, so each result holds only what was recorded since the previous
  // call. With no file the result is "".
  std::string calls() {
    std::ifstream f(record);
    std::stringstream s;
    s << f.rdbuf();
    std::remove(record.c_str());
    return s.str();
  }

  FakeLib fake;
  lua_State* L = nullptr;
  std::string record;
};

TEST_F(PinPad, PluginCodesMapToResults) {
  const struct {
    const char* code;
    const char* result;
  } cases[] = {
      {"0", "0"}, {"0x8010006B", "1"}, {"0x8010006C", "2"}, {"0x8010001F", "-1"}, {"0x80100002", "-1"},
      {"0x8010000A", "-1"}, {"1", "-1"},
  };
  for (const auto& c : cases) {
    setenv("EXTPLG_PAD_CODE", c.code, 1);
    EXPECT_EQ(run("return pcsc.pinpad_ctl(257, h, 'Fake Reader 0', 16)"), c.result) << c.code;
  }
  // Drops the records of the loop above, so that the exact comparison below sees a single call.
  calls();
  // The plug-in still answers 1 from the last table row, hence -1. The mode 769.9 loses its
  // fraction, and 0x9A is recorded as 154.
  EXPECT_EQ(run("return pcsc.pinpad_ctl(769.9, h, 'Fake Reader 0', 0x9A)"), "-1");
  EXPECT_EQ(calls(), "init 0\npinpad mode=769 ref=154 ctx=1 card=1 reader=Fake Reader 0\nfinalize 0\n");
  // Truncation goes towards zero, so -3.7 becomes -3 and not -4; a reference too large for 32 bits
  // is clamped to 2147483647.
  EXPECT_EQ(run("return pcsc.pinpad_ctl(-3.7, h, 'Fake Reader 0', 1e12)"), "-1");
  EXPECT_NE(calls().find("pinpad mode=-3 ref=2147483647 "), std::string::npos);
}

TEST_F(PinPad, ReaderProbe) {
  EXPECT_EQ(run("return pcsc.pinpad_reader('Pad Reader 1')"), "true");
  EXPECT_EQ(calls(), "init 0\npinpad mode=0 ref=0 ctx=0 card=0 reader=Pad Reader 1\nfinalize 0\n");
  EXPECT_EQ(run("return pcsc.pinpad_reader('Fake Reader 0', h)"), "true");
  EXPECT_EQ(calls(), "init 0\npinpad mode=0 ref=0 ctx=1 card=1 reader=Fake Reader 0\nfinalize 0\n");
  // A second argument that is no card raises no error here; the probe runs with both handles zero.
  EXPECT_EQ(run("return pcsc.pinpad_reader('Fake Reader 0', 'not a card')"), "true");
  EXPECT_NE(calls().find("ctx=0 card=0"), std::string::npos);
  setenv("EXTPLG_PAD_READERS", "Pad,Keypad", 1);
  EXPECT_EQ(run("return pcsc.pinpad_reader('Fake Reader 0', h)"), "false");
  // "Keypad" from the list matches in the middle of the reader name.
  EXPECT_EQ(run("return pcsc.pinpad_reader('My Keypad 0', h)"), "true");
}

TEST_F(PinPad, MissingOrIncompletePlugin) {
  const struct {
    const char* variant;
    const char* record;
  } cases[] = {
      {"empty", ""},
      {"nomsg", ""},
      {"nopad", "init 0\nfinalize 0\n"},
  };
  // The record is drained after each of the two functions, so both must show the same trace. With
  // "nopad" the plug-in is initialised and finalised without a pinpad call between.
  for (const auto& c : cases) {
    use_plugin(c.variant);
    EXPECT_EQ(run("return pcsc.pinpad_ctl(257, h, 'Fake Reader 0', 16)"), "-1") << c.variant;
    EXPECT_EQ(calls(), c.record) << c.variant;
    EXPECT_EQ(run("return pcsc.pinpad_reader('Fake Reader 0', h)"), "false") << c.variant;
    EXPECT_EQ(calls(), c.record) << c.variant;
  }
}

TEST_F(PinPad, ArgumentErrors) {
  const struct {
    const char* code;
    const char* error;
  } bad[] = {
      {"return pcsc.pinpad_ctl(1, ctx, 'Fake Reader 0', 16)", "bad SCARDHANDLE"},
      {"return pcsc.pinpad_ctl(1, 'h', 'Fake Reader 0', 16)", "bad SCARDHANDLE"},
      {"return pcsc.pinpad_ctl('x', h, 'Fake Reader 0', 16)", "number expected"},
      {"return pcsc.pinpad_ctl(1, h, nil, 16)", "string expected"},
      {"return pcsc.pinpad_ctl(1, h, 'Fake Reader 0')", "number expected"},
      {"return pcsc.pinpad_reader()", "string expected"},
  };
  // The second run() sits in the failure message and is evaluated only when the check fails.
  for (const auto& b : bad) EXPECT_NE(run(b.code).find(b.error), std::string::npos) << b.code << " -> " << run(b.code);
  EXPECT_EQ(calls(), "");  // refused before the plug-in is loaded
}

}  // namespace
