/*
 * Sends text through the log's formatters into a log file and compares what is read back, then
 * does the same from Lua through the script library `log`. LogLibrary extends the log fixture with
 * a Lua state, which is created after the fixture's own set-up and closed before its tear-down.
 * Values returned by scripts are checked through run, whereas the lines they write are checked in
 * the file.
 */
#include <lua.hpp>

#include <functional>

#include "runtime/testing/log_test_util.h"
#include "runtime/native_libs.h"
#include "runtime/testing/lua_test.h"

using namespace logtest;

TEST_F(LogFixture, PrintfConversions) {
  const uint8_t bytes[] = {0x0a, 0xff};
  const uint8_t mixed[] = {'a', 0, 0x7f, '~'};
  const char* null_text = nullptr;
  // The explicit length keeps the bytes after the NUL; without it the string would already end at
  // "ab" and the case would prove nothing.
  std::string with_nul("ab\0cd", 5);
  struct Case {
    std::function<void()> write;
    const char* expect;
  } cases[] = {
      {[] { log_printf("rv=%x", 0); }, "rv=0x0"},
      {[] { log_printf("rv=%x", 0x150); }, "rv=0x150"},
      {[] { log_printf("rv=%X", size_t{0x100000150}); }, "rv=0x150"},  // shown as 32-bit
      {[] { log_printf("%x", -1); }, "0xffffffff"},
      {[] { log_printf("%d|%D", -42, uint32_t{0xfffffffe}); }, "-42|-2"},
      {[] { log_printf("%d", int64_t{5000000000}); }, "705032704"},
      {[] { log_printf("%s", "a\tb"); }, "\"a\\x09b\""},
      {[] { log_printf("%S and %s", std::string("x"), std::string_view("y\x80")); }, "\"x\" and \"y\\x80\""},
      {[&] { log_printf("%s", with_nul); }, "\"ab\""},
      {[&] { log_printf("%s", null_text); }, "(null)"},
      {[&] { log_printf("%b", bytes, 2); }, "\"\\x0a\\xff\""},
      {[&] { log_printf("%p", mixed, sizeof mixed); }, "\"a\\x00\\x7f~\""},
      {[&] { log_printf("%P|%B", "ab", 1, "ab", 0); }, "\"a\"|\"\""},
      {[] { log_printf("%p", nullptr, 4); }, "(null)"},
      {[] { log_printf("%q%d", 7); }, "%q7"},
      {[] { log_printf("100%% sure"); }, "100% sure"},
      {[] { log_printf("end%"); }, "end%"},
      {[] { log_printf("no width %08d", 3); }, "no width %08d"},  // "0" is no conversion
      // Missing and mistyped arguments never reach memory that was not passed.
      {[] { log_printf("%d %s"); }, "(missing) (missing)"},
      {[] { log_printf("%d", "text"); }, "(bad argument)"},
      {[] { log_printf("%s|%d", 5, 6); }, "(bad argument)|6"},
      {[&] { log_printf("%b|%d", bytes); }, "(missing)|(missing)"},
      {[&] { log_printf("%b|%d", bytes, -1, 9); }, "(bad argument)|9"},
      {[&] { log_printf("%p|%d", 12, 2, 9); }, "(bad argument)|9"},
      {[&] { log_printf("%b", bytes, "2"); }, "(bad argument)"},
      {[] { log_printf("extra %d", 1, 2, "three"); }, "extra 1"},
  };
  for (const auto& c : cases) c.write();
  auto lines = written_lines();
  // Results are matched by position, so the count must agree first: a case that wrote no line or
  // two would shift all later ones.
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], cases[i].expect) << "case " << i;
}

TEST_F(LogFixture, FrontsWriteTheirOwnLines) {
  // log_line takes finished text, so its %d must reach the file unconverted.
  log_line("ready text %d");
  cardmod_log("card %d %s\n", 7, "x");
  const uint8_t b[] = {0x00, 0xab, 0x7f};
  cardmod_log_hex(b, sizeof b);
  certstore_log("c");
  std::string text = deciphered();
  std::smatch m;
  // Thread id and time are padded to minimum widths, hence the open-ended counts. The expression
  // is anchored only at the end, because the header block of a new file stands before these lines.
  const std::string p = R"(\[\d{4,},\d{8,}\] )";
  EXPECT_TRUE(std::regex_search(text, m,
                                std::regex(p + R"(ready text %d\n)" + p + R"(card 7 x\n)" + p +
                                           R"(00 AB 7F \n)" + p + "c" + p + R"(\n$)")))
      << text;
}

// The C-library fronts cut their text at 4 KB instead of overflowing.
TEST_F(LogFixture, CardmodTextIsCutAt4K) {
  std::string big(10000, 'x');
  cardmod_log("%s\n", big.c_str());
  log_line("after");
  std::string text = deciphered();
  size_t start = text.find("xxx");
  ASSERT_NE(start, std::string::npos);
  size_t end = text.find_first_not_of('x', start);
  // The 4096-byte buffer loses one byte to the NUL. The "\n" of the format is cut off as well, so
  // the next line's prefix follows directly after the last x.
  EXPECT_EQ(end - start, 4095u);
  std::string rest;
  EXPECT_TRUE(strip_prefix(text.substr(end), &rest));
  EXPECT_EQ(rest, "after\n");
}

class LogLibrary : public LogFixture {
 protected:
  void SetUp() override {
    LogFixture::SetUp();
    L = luatest::new_state({{"log", luaopen_log}});
  }
  void TearDown() override {
    lua_close(L);
    LogFixture::TearDown();
  }
  // Runs `code` and returns its first result as text (or the error).
  std::string run(const char* code) {
    // Stays empty when the chunk returns nothing, nil or a number, so "" is also what a successful
    // log.output call gives.
    std::string out;
    if (luaL_dostring(L, code) != 0) {
      out = std::string("error: ") + lua_tostring(L, -1);
    } else if (lua_gettop(L) > 0 && lua_isboolean(L, -1)) {
      out = lua_toboolean(L, -1) ? "true" : "false";
    } else if (lua_gettop(L) > 0 && lua_type(L, -1) == LUA_TSTRING) {
      size_t n;
      const char* s = lua_tolstring(L, -1, &n);
      // Copying by length keeps embedded NULs, which the "a\0b" case relies on.
      out.assign(s, n);
    }
    // Clears the stack, so that lua_gettop in the next run counts only that chunk's results.
    lua_settop(L, 0);
    return out;
  }
  lua_State* L = nullptr;
};

// In '%%%' the first two signs fold into one "%" and the third, with nothing after it, is dropped.
// In 'a%%b%c' the pair gives "%" and the lone sign before c vanishes, leaving "a%bc".
TEST_F(LogLibrary, SeverityFunctionsFoldPercentAndWriteNothing) {
  struct {
    const char* code;
    std::string expect;
  } cases[] = {
      {"return log.error('a%%b%c')", "a%bc"},
      {"return log.warning('100%% %d done')", "100% d done"},
      {"return log.info('%%%')", "%"},
      {"return log.info('plain')", "plain"},
      {"return log.error('a\\0%b')", std::string("a\0b", 3)},
      {"return log.error()", "error: [string \"return log.error()\"]:1: bad argument #1 to 'error' (string expected, got no value)"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.code), c.expect) << c.code;
  // The severity functions only hand back text, so not even an empty log file may appear.
  EXPECT_TRUE(log_files(root).empty());
}

TEST_F(LogLibrary, OutputJoinsWithTabsThroughTostring) {
  EXPECT_EQ(run("return log.canlog()"), "true");
  EXPECT_EQ(run("log.output(1, nil, true)"), "");
  EXPECT_EQ(run("log.output()"), "");
  EXPECT_EQ(run("log.output(setmetatable({}, {__tostring = function() return 'obj' end}), 'a%%b')"), "");
  // The replaced global tostring stays in this Lua state, so the calls that need the built-in one
  // have to come earlier.
  EXPECT_EQ(run("local t = tostring; tostring = function(v) return '<' .. t(v) .. '>' end; log.output(2)"), "");
  EXPECT_NE(run("tostring = function() return {} end; log.output(3)")
                .find("'tostring' must return a string to 'output'"),
            std::string::npos);
  // Five calls reach output after canlog, but the one whose tostring returns a table raises an
  // error before writing. The first two lines take the deferred path and the last two go through
  // log_line, and their order must survive that mix. Percent signs are not folded here.
  EXPECT_EQ(written_lines(), (std::vector<std::string>{"1\tnil\ttrue", "", "obj\ta%%b", "<2>"}));
  set_log_enabled(0);
  EXPECT_EQ(run("return log.canlog()"), "false");
}
