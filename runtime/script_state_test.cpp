// Script state set-up: the library list, the registration chunks, the fronts' steps.
#include "runtime/script_state.h"

#include <gtest/gtest.h>
#include <lua.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "runtime/chunks.h"
#include "runtime/testing/log_test_util.h"
#include "runtime/chunk_builder.h"

namespace {

// Runs the set-up on small module trees written to disk and checks the result from inside the
// state. A typical test adds Lua sources to a Tree, packs them with container into an image held
// in memory, passes that to setup and then asks eval what the scripts see. setup goes through
// run_script_setup with a front of the test's choosing; one test calls build_front_state to cover
// the environment variable as well. States come from luaL_newstate and are closed with plain
// lua_close, which would not free the separate heap of a state made by new_script_state.
struct StateCloser {
  void operator()(lua_State* L) const { lua_close(L); }
};
using State = std::unique_ptr<lua_State, StateCloser>;

// Module sources written to a private folder; paths are relative to it.
class Tree {
 public:
  // The folder is named after the running test and emptied first, so leftovers of an aborted run
  // do no harm. A second Tree in the same test would wipe the first one's files.
  Tree() {
    root_ = std::filesystem::path(testing::TempDir()) /
            ("tree-" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
  }
  ~Tree() { std::filesystem::remove_all(root_); }
  // The temporary stream closes at the end of its statement, so the file is complete on return.
  // Files that are not modules, such as main.lua, are added with an empty name and the result is
  // ignored.
  ChunkModule add(const std::string& name, const std::string& rel, const std::string& text) {
    const auto file = root_ / rel;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << text;
    return {name, rel};
  }
  std::string root() const { return root_.string(); }

 private:
  std::filesystem::path root_;
};

// lua_cpcall hands over a single pointer, so the record and the front travel together in this.
struct SetupCall {
  ScriptSetup* rec;
  const FrontInfo* front;
};

int run_setup(lua_State* L) {
  auto* call = static_cast<SetupCall*>(lua_touserdata(L, 1));
  lua_settop(L, 0);
  run_script_setup(L, call->rec, *call->front);
  return 0;
}

// With no entry module, run_script_setup stops after running the code, which lets a test look at
// the modules alone.
const FrontInfo kNoEntry = {nullptr, nullptr, nullptr};
// The variable name is not read on this path: only build_front_state looks at env.
const FrontInfo kEntry = {"entry", "UNUSED", "ERROR: require(\"entry\") => %s."};

// Gives the protected call's own code if an error escaped, otherwise the status in the record, as
// build_front_state does. It logs nothing itself and leaves the message of an escaped error on the
// stack.
int setup(lua_State* L, const std::string& image, const FrontInfo& front = kNoEntry,
          const char* file = nullptr) {
  ScriptSetup rec;
  rec.image = &image;
  rec.file = file;
  SetupCall call{&rec, &front};
  const int rc = lua_cpcall(L, run_setup, &call);
  return rc != 0 ? rc : rec.status;
}

std::string container(const ChunkManifest& m, const std::string& root) {
  std::string out, err;
  EXPECT_TRUE(build_container(m, root, &out, &err)) << err;
  return out;
}

// Runs `code` in L; returns its single result as text (or the error text).
std::string eval(lua_State* L, const std::string& code) {
  // Whether loading or running fails, the message ends up on top of the stack, so one branch
  // serves both.
  if (luaL_loadstring(L, code.c_str()) != 0 || lua_pcall(L, 0, 1, 0) != 0) {
    std::string e = std::string("error: ") + lua_tostring(L, -1);
    lua_pop(L, 1);
    return e;
  }
  const char* s = lua_tostring(L, -1);
  // Values that are neither strings nor numbers come back as their type name: `return entered`
  // would give "boolean", which is why the tests wrap such values in tostring. The text is copied
  // before the pop, as the stack keeps it alive.
  std::string r = s ? s : lua_typename(L, lua_type(L, -1));
  lua_pop(L, 1);
  return r;
}

TEST(ScriptState, LibraryListInOrder) {
  const char* names[] = {"base", "table", "io", "string", "math", "debug", "loadlib",
                         "pcsc", "log", "bin", "der", "p11", "sm", "w32", "md", "p11wrap",
                         "modules", "bignum", "compression", "curl"};
  ASSERT_EQ(kNativeLibCount, 20u);
  for (size_t i = 0; i < kNativeLibCount; ++i) EXPECT_STREQ(kNativeLibs[i].name, names[i]);

  State L(luaL_newstate());
  ASSERT_EQ(lua_cpcall(L.get(), [](lua_State* S) { open_native_libs(S); return 0; }, nullptr), 0);
  EXPECT_EQ(lua_gettop(L.get()), 0);
  // The globals differ from the entry names: "base" shows up as coroutine, "io" as both io and os,
  // and "loadlib" as package.
  for (const char* g : {"coroutine", "table", "io", "os", "string", "math", "debug", "package",
                        "pcsc", "log", "bin", "der", "p11", "sm", "w32", "md", "p11wrap", "modules",
                        "bignum", "compression", "curl"})
    EXPECT_EQ(eval(L.get(), std::string("return type(") + g + ")"), "table") << g;
  EXPECT_EQ(eval(L.get(), "return type(package.loaded.compression.process)"), "function");
}

// Both chunks register "shared" and the token chunk's record must win, while a module found only
// in the main chunk stays reachable.
TEST(ScriptState, TokenChunkRecordsReplaceMainOnes) {
  Tree t;
  ChunkManifest m;
  m.main = {t.add("shared", "a/shared.lua", "return 'from main'"),
            t.add("only-main", "a/only.lua", "return 'main only'")};
  m.tokens = {t.add("shared", "b/shared.lua", "return 'from tokens'")};
  State L(luaL_newstate());
  ASSERT_EQ(setup(L.get(), container(m, t.root())), 0);
  EXPECT_EQ(eval(L.get(), "return require('shared')"), "from tokens");
  EXPECT_EQ(eval(L.get(), "return require('only-main')"), "main only");
  EXPECT_EQ(eval(L.get(), "return package.loaded['only-main']"), "main only");
}

// The main chunk saves the engine's require and puts its own in place. If a second run saved
// again, the slot would hold the Lua replacement instead of the engine's C function.
TEST(ScriptState, MainChunkRunTwiceKeepsTheSavedRequire) {
  Tree t;
  std::string chunk, err;
  ASSERT_TRUE(build_chunk(true, {t.add("m", "m.lua", "return 1")}, t.root(), &chunk, &err)) << err;
  State L(luaL_newstate());
  luaL_openlibs(L.get());
  lua_getglobal(L.get(), "require");
  const void* engine_require = lua_topointer(L.get(), -1);
  lua_pop(L.get(), 1);
  for (int run = 0; run < 2; ++run) {
    ASSERT_EQ(load_zlib_chunk(L.get(), chunk.data(), chunk.size(), "main"), 0);
    ASSERT_EQ(lua_pcall(L.get(), 0, 0, 0), 0);
  }
  // _LOADED in the registry is the table scripts see as package.loaded.
  lua_getfield(L.get(), LUA_REGISTRYINDEX, "_LOADED");
  lua_getfield(L.get(), -1, "@require_old");
  EXPECT_EQ(lua_topointer(L.get(), -1), engine_require);
  EXPECT_TRUE(lua_iscfunction(L.get(), -1));
  lua_getglobal(L.get(), "require");
  EXPECT_FALSE(lua_iscfunction(L.get(), -1));
}

TEST(ScriptState, ModuleErrorsNameTheModuleFileAndLine) {
  Tree t;
  ChunkManifest m;
  m.tokens = {t.add("token-x", "drivers/x/token-x.lua",
                    "local M = {}\nfunction M.f()\n  error('card says no')\nend\nreturn M\n"),
              t.add("broken", "drivers/x/broken.lua", "local a = 1\nlocal b = nil + a\n")};
  State L(luaL_newstate());
  ASSERT_EQ(setup(L.get(), container(m, t.root())), 0);
  // The error call is on the third line of the source given to add, and the path is the relative
  // one, so the temporary folder does not show in messages.
  EXPECT_EQ(eval(L.get(), "local ok, e = pcall(require('token-x').f) return e"),
            "drivers/x/token-x.lua:3: card says no");
  EXPECT_EQ(eval(L.get(), "local ok, e = pcall(require, 'broken') return e"),
            "drivers/x/broken.lua:2: attempt to perform arithmetic on a nil value");
  // The leading @ tells Lua that the chunk name is a file name, which messages then show without
  // it.
  EXPECT_EQ(eval(L.get(), "return debug.getinfo(require('token-x').f, 'S').source"),
            "@drivers/x/token-x.lua");
}

TEST(ScriptState, EntryModuleAndFailures) {
  Tree t;
  ChunkManifest good;
  good.main = {t.add("entry", "entry.lua", "entered = true return {}")};
  {
    State L(luaL_newstate());
    EXPECT_EQ(setup(L.get(), container(good, t.root()), kEntry), 0);
    EXPECT_EQ(eval(L.get(), "return tostring(entered)"), "true");
    EXPECT_EQ(lua_gettop(L.get()), 0);
  }
  {
    ChunkManifest failing;
    failing.main = {t.add("entry", "bad-entry.lua", "error('no entry')")};
    State L(luaL_newstate());
    // Requiring the entry fails after the code itself ran well. The status is kept, and the
    // message is popped, so the stack is empty again.
    EXPECT_EQ(setup(L.get(), container(failing, t.root()), kEntry), LUA_ERRRUN);
    EXPECT_EQ(lua_gettop(L.get()), 0);
  }
  {
    // A token chunk that fails to run fails the set-up, entry module or not.
    std::string main_chunk, err, image;
    ASSERT_TRUE(build_chunk(true, good.main, t.root(), &main_chunk, &err)) << err;
    ASSERT_TRUE(append_chunk_part(&image, 1, main_chunk));
    State C(luaL_newstate());
    // The image is put together by hand here: part 1 is the good main chunk, part 2 is byte code
    // that loads but raises when run.
    ASSERT_EQ(luaL_loadstring(C.get(), "error('token chunk broken')"), 0);
    std::string token_chunk;
    // lua_dump may call the writer several times, so each piece is appended; returning 0 tells it
    // to go on.
    lua_dump(C.get(), [](lua_State*, const void* p, size_t n, void* ud) {
      static_cast<std::string*>(ud)->append(static_cast<const char*>(p), n);
      return 0;
    }, &token_chunk);
    ASSERT_TRUE(append_chunk_part(&image, 2, token_chunk));
    State L(luaL_newstate());
    EXPECT_EQ(setup(L.get(), image, kEntry), LUA_ERRRUN);
    // The global is still unset because run_script_setup returned before requiring the entry.
    EXPECT_EQ(eval(L.get(), "return tostring(entered)"), "nil");
  }
  {
    State L(luaL_newstate());
    EXPECT_EQ(setup(L.get(), std::string("no parts here"), kEntry), kChunkNoParts);
  }
}

TEST(ScriptState, ReplacementFileTakesThePlaceOfAllEmbeddedCode) {
  Tree t;
  ChunkManifest m;
  m.main = {t.add("entry", "entry.lua", "return 'embedded'")};
  const std::string image = container(m, t.root());
  // The script fills package.loaded itself, so requiring the entry succeeds without any embedded
  // module.
  t.add("", "main.lua", "package.loaded.entry = 'from file'");
  const std::string file = t.root() + "/main.lua";
  State L(luaL_newstate());
  EXPECT_EQ(setup(L.get(), image, kEntry, file.c_str()), 0);
  EXPECT_EQ(eval(L.get(), "return require('entry')"), "from file");
  // The main chunk would have left this record, so nil shows that no embedded code ran.
  EXPECT_EQ(eval(L.get(), "return tostring(package.loaded['@require_old'])"), "nil");

  State M(luaL_newstate());
  const std::string missing = t.root() + "/missing.lua";
  // A missing replacement file is an error even though a usable image was given: there is no
  // fallback to it.
  EXPECT_EQ(setup(M.get(), image, kEntry, missing.c_str()), LUA_ERRFILE);
}

TEST(ScriptState, FrontReadsItsVariable) {
  Tree t;
  t.add("", "p11.lua", "package.loaded.p11 = { front = 'p11' }");
  const std::string file = t.root() + "/p11.lua";
  setenv("P11_MAINLUA", file.c_str(), 1);
  State L(luaL_newstate());
  EXPECT_EQ(build_front_state(L.get(), Front::p11), 0);
  EXPECT_EQ(eval(L.get(), "return require('p11').front"), "p11");
  // Cleared so that the second state takes the embedded path, and so that later tests do not
  // inherit the variable.
  unsetenv("P11_MAINLUA");

  // This test program carries no parts: the front's set-up fails.
  State M(luaL_newstate());
  EXPECT_EQ(build_front_state(M.get(), Front::p11), kChunkNoParts);
  EXPECT_EQ(lua_gettop(M.get()), 0);
}

class ScriptStateLog : public logtest::LogFixture {};

bool has_line(const std::vector<std::string>& lines, const std::string& text) {
  for (const auto& l : lines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

TEST_F(ScriptStateLog, SetUpStepsAndFailuresAreLogged) {
  Tree t;
  ChunkManifest m;
  // Level 0 keeps error from putting a file and line in front of the message, so the logged text
  // can be matched exactly.
  m.main = {t.add("entry", "entry.lua", "error('no entry here', 0)")};
  const std::string image = container(m, t.root());
  State L(luaL_newstate());
  EXPECT_EQ(setup(L.get(), image, kEntry), LUA_ERRRUN);
  State M(luaL_newstate());
  EXPECT_EQ(setup(M.get(), std::string("no parts"), kEntry), kChunkNoParts);
  const auto lines = written_lines();
  EXPECT_TRUE(has_line(lines, ">>> USING EMBEDDED LUA CODE"));
  EXPECT_TRUE(has_line(lines, "luaL_loadbufferEx(): found u-embedded part 1: 36"));
  EXPECT_TRUE(has_line(lines, "luaL_loadbufferEx(): pre-running part 1 res=0"));
  EXPECT_TRUE(has_line(lines, "luaL_loadbufferEx(): load part 2, res=0"));
  // kEntry's format has no quotes around its %s, yet the written line must show them.
  EXPECT_TRUE(has_line(lines, "ERROR: require(\"entry\") => \"no entry here\"."));
  // Comes from the second state: an image without parts fails with a status but no message to
  // print.
  EXPECT_TRUE(has_line(lines, "LUA: (error with no message)"));
}

}  // namespace
