// Script test contexts: print pieces, load and run errors, and the exported symbols.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "pkcs11/bridge.h"
#include "platform/platform.h"

namespace {

using Pieces = std::vector<std::pair<std::string, int>>;

// The user pointer is the Pieces list handed to T_NCtx. Building a std::string copies the text,
// which is needed because print pops its Lua strings after the callback returns.
void record(void* user, const char* text, int last) {
  static_cast<Pieces*>(user)->emplace_back(text, last);
}

// Owns one script context and the pieces it prints. T_NCtx gets the address of pieces, so a
// Context must stay where it was built: a copy would free ctx twice.
struct Context {
  explicit Context(T_PrintFn fn = record) { EXPECT_EQ(T_NCtx(fn, &pieces, &ctx), CKR_OK); }
  ~Context() { EXPECT_EQ(T_FCtx(ctx), CKR_OK); }
  CK_RV run(const std::string& code, const char* name = nullptr) {
    return T_ECtx(ctx, code.c_str(), static_cast<CK_ULONG>(code.size()), name);
  }
  void* ctx = nullptr;
  Pieces pieces;
};

TEST(TestContext, PrintHandsEachArgumentThenATabThenAnEmptyLastPiece) {
  // The expected pieces follow ctx_print: two per argument plus the empty last one, so three
  // arguments give 7 pieces and none gives 1.
  struct {
    const char* code;
    Pieces pieces;
  } cases[] = {
      {"print(1, nil, true)",
       {{"1", 0}, {"\t", 0}, {"<nil>", 0}, {"\t", 0}, {"<true>", 0}, {"\t", 0}, {"", 1}}},
      {"print(false, 'text', 2.5, -0x10)",
       {{"<false>", 0}, {"\t", 0}, {"text", 0}, {"\t", 0}, {"2.5", 0}, {"\t", 0}, {"-16", 0}, {"\t", 0}, {"", 1}}},
      {"print()", {{"", 1}}},
      {"print(setmetatable({}, { __tostring = function() return 'obj' end }))", {{"obj", 0}, {"\t", 0}, {"", 1}}},
      {"print(bin.flags(5))", {{"flags(0x00000005)", 0}, {"\t", 0}, {"", 1}}},  // the native libraries are open
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // A new context per case, so pieces and globals of one case cannot reach the next.
    Context x;
    EXPECT_EQ(x.run(c.code), CKR_OK);
    EXPECT_EQ(x.pieces, c.pieces);
  }
}

TEST(TestContext, LoadAndRunErrorsGiveThePrefixThenTheMessage) {
  Context x;
  EXPECT_EQ(x.run("print(", "case.lua"), CKR_GENERAL_ERROR);
  ASSERT_EQ(x.pieces.size(), 2u);
  EXPECT_EQ(x.pieces[0], (std::pair<std::string, int>("LUA luaL_loadbuffer ERROR: ", 0)));
  // rfind with position 0 is a prefix test: the chunk name and line are fixed here, while the
  // parser's own wording after them is left open.
  EXPECT_EQ(x.pieces[1].first.rfind("[string \"case.lua\"]:1:", 0), 0u) << x.pieces[1].first;
  EXPECT_EQ(x.pieces[1].second, 1);
  x.pieces.clear();
  EXPECT_EQ(x.run("error('stop')"), CKR_GENERAL_ERROR);
  ASSERT_EQ(x.pieces.size(), 2u);
  EXPECT_EQ(x.pieces[0], (std::pair<std::string, int>("LUA lua_pcall ERROR: ", 0)));
  // error adds the position in front of its message, and a null name makes the chunk "<unnamed
  // lua>".
  EXPECT_EQ(x.pieces[1], (std::pair<std::string, int>("[string \"<unnamed lua>\"]:1: stop", 1)));
  x.pieces.clear();
  // The context survives its errors and keeps its globals.
  EXPECT_EQ(x.run("n = 41"), CKR_OK);
  EXPECT_EQ(x.run("n = n + 1; print(n)"), CKR_OK);
  EXPECT_EQ(x.pieces, (Pieces{{"42", 0}, {"\t", 0}, {"", 1}}));
}

TEST(TestContext, LengthsArgumentsAndCallbacks) {
  Context x;
  // The zero byte splits the array: strlen stops after print('a'), so the second print does not
  // run for either "NUL-terminated" length.
  const char code[] = "print('a')\0print('never')";
  EXPECT_EQ(T_ECtx(x.ctx, code, 0xFFFFFFFFu, nullptr), CKR_OK);  // NUL-terminated, 32-bit callers
  EXPECT_EQ(T_ECtx(x.ctx, code, CK_UNAVAILABLE_INFORMATION, nullptr), CKR_OK);
  EXPECT_EQ(T_ECtx(x.ctx, code, 5, nullptr), CKR_GENERAL_ERROR);  // "print" alone: a syntax error
  // Two good runs give "a", tab and the empty last piece; the syntax error gives prefix and
  // message.
  EXPECT_EQ(x.pieces.size(), 3u + 3u + 2u);
  EXPECT_EQ(T_ECtx(nullptr, code, 0xFFFFFFFFu, nullptr), CKR_GENERAL_ERROR);
  EXPECT_EQ(T_ECtx(x.ctx, nullptr, 0, nullptr), CKR_GENERAL_ERROR);
  // Many runs: each one's result is dropped by the next, so the stack never grows.
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(x.run("return 1, 2, 3"), CKR_OK);

  // Starts non-null, so the failed call on the next line, which has no ctx to write to, leaves it
  // alone and the successful one must replace it.
  void* c = reinterpret_cast<void*>(1);
  EXPECT_EQ(T_NCtx(record, nullptr, nullptr), CKR_ARGUMENTS_BAD);
  ASSERT_EQ(T_NCtx(nullptr, nullptr, &c), CKR_OK);  // no callback: nothing is printed
  EXPECT_EQ(T_ECtx(c, "print(1)", 0xFFFFFFFFu, nullptr), CKR_OK);
  // Without a callback the message is dropped, but the return code still tells of the error.
  EXPECT_EQ(T_ECtx(c, "error('x')", 0xFFFFFFFFu, nullptr), CKR_GENERAL_ERROR);
  EXPECT_EQ(T_FCtx(c), CKR_OK);
  EXPECT_EQ(T_FCtx(nullptr), CKR_OK);
}

// The shipped library exports the contexts and the vendor calls as real symbols.
TEST(TestContext, TheLibraryExportsThem) {
  void* lib = plat::dl_open(TAVO_LIBRARY);
  ASSERT_NE(lib, nullptr) << plat::dl_error();
  for (const char* name : {"T_NCtx", "T_ECtx", "T_FCtx", "C_LoadCode", "C_LoadTest"})
    EXPECT_NE(plat::dl_sym(lib, name), nullptr) << name;
  // Calls go through the looked-up pointers, as a direct T_NCtx would reach the copy linked into
  // the test. decltype keeps the pointer types equal to the header's declarations.
  auto nctx = reinterpret_cast<decltype(&T_NCtx)>(plat::dl_sym(lib, "T_NCtx"));
  auto ectx = reinterpret_cast<decltype(&T_ECtx)>(plat::dl_sym(lib, "T_ECtx"));
  auto fctx = reinterpret_cast<decltype(&T_FCtx)>(plat::dl_sym(lib, "T_FCtx"));
  auto load_test = reinterpret_cast<decltype(&C_LoadTest)>(plat::dl_sym(lib, "C_LoadTest"));
  ASSERT_TRUE(nctx && ectx && fctx && load_test);
  Pieces pieces;
  void* ctx = nullptr;
  ASSERT_EQ(nctx(record, &pieces, &ctx), CKR_OK);
  EXPECT_EQ(ectx(ctx, "print(1 + 1)", 0xFFFFFFFFu, nullptr), CKR_OK);
  EXPECT_EQ(fctx(ctx), CKR_OK);
  EXPECT_EQ(pieces, (Pieces{{"2", 0}, {"\t", 0}, {"", 1}}));
  EXPECT_EQ(load_test(), CKR_CRYPTOKI_NOT_INITIALIZED);  // the library's own, uninitialised state
  // Left loaded: its log keeps process-lifetime state that unloading would strand.
}

}  // namespace
