// Chunk builder: manifest, limits, and the manifest of the tree.
#include "runtime/chunk_builder.h"
#include "runtime/chunks.h"

#include <gtest/gtest.h>
#include <lua.hpp>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

// A scratch folder named after the running test, so tests do not share files. It is emptied first,
// in case an earlier run left something behind.
class Dir {
 public:
  Dir() {
    path_ = std::filesystem::path(testing::TempDir()) /
            ("chunkpack-" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~Dir() { std::filesystem::remove_all(path_); }
  std::string write(const std::string& rel, const std::string& text) {
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // path is returned.
    std::ofstream(path_ / rel) << text;
    return (path_ / rel).string();
  }
  std::string root() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// Lua text with n locals all active at once; for 2 it declares v0 and v1, then returns v0.
std::string locals(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "local v" + std::to_string(i) + " = " + std::to_string(i) + "\n";
  return s + "return v0\n";
}

// Lua text whose inner function uses n locals of the enclosing one, giving it exactly n upvalues.
std::string upvalues(int n) {
  std::string s = locals(n) + "return function() return 0";
  // Cuts from the return that locals() added, along with what was appended after it, because Lua
  // allows a return only at the end of a block.
  s = s.substr(0, s.rfind("return v0\n"));
  s += "return function() return 0";
  for (int i = 0; i < n; ++i) s += " + v" + std::to_string(i);
  return s + " end\n";
}

TEST(Chunkpack, ManifestLines) {
  Dir d;
  ChunkManifest m;
  std::string err;
  ASSERT_TRUE(read_chunk_manifest(
      d.write("ok.txt", "# comment\n\nmain hex crypto/hex.lua\ntokens json /x/dkjson.lua  # dep\nmain aes a.lua\n"),
      &m, &err)) << err;
  ASSERT_EQ(m.main.size(), 2u);
  EXPECT_EQ(m.main[1].name, "aes");
  ASSERT_EQ(m.tokens.size(), 1u);
  EXPECT_EQ(m.tokens[0].path, "/x/dkjson.lua");
  EXPECT_EQ(chunk_sources(m, "/r")[0], "/r/crypto/hex.lua");
  // Main modules come before tokens, whatever their order in the file, so the tokens path listed
  // second is third here.
  EXPECT_EQ(chunk_sources(m, "/r")[2], "/x/dkjson.lua");

  // In turn: a missing path, an unknown chunk, a field too many, and a quote inside the module
  // name.
  for (const char* bad : {"main hex\n", "other hex h.lua\n", "main hex h.lua extra\n", "main h\"x h.lua\n"}) {
    ChunkManifest n;
    EXPECT_FALSE(read_chunk_manifest(d.write("bad.txt", bad), &n, &err)) << bad;
    EXPECT_NE(err.find("bad.txt:1:"), std::string::npos) << err;
  }
}

// A module may sit in both chunks, but only once in each.
TEST(Chunkpack, ModuleListedTwiceInOneChunkIsRefused) {
  Dir d;
  ChunkManifest m;
  std::string err;
  EXPECT_TRUE(read_chunk_manifest(d.write("both.txt", "main aes a.lua\ntokens aes a.lua\n"), &m, &err)) << err;
  for (const char* chunk : {"main", "tokens"}) {
    SCOPED_TRACE(chunk);
    const std::string c = chunk;
    ChunkManifest n;
    EXPECT_FALSE(read_chunk_manifest(
        d.write("dup.txt", c + " hex h.lua\n" + c + " aes a.lua\n\n" + c + " hex other.lua\n"), &n, &err));
    EXPECT_EQ(err, d.root() + "/dup.txt:4: module \"hex\" already listed in the " + c + " chunk at line 1");
  }
}

TEST(Chunkpack, EngineLimitsFailTheBuild) {
  Dir d;
  d.write("l200.lua", locals(200));
  d.write("l201.lua", locals(201));
  d.write("u60.lua", upvalues(60));
  d.write("u61.lua", upvalues(61));
  d.write("syntax.lua", "local x = = 1\n");
  // Each limit is tried at its last allowed value and one above: 200 and 201 locals, 60 and 61
  // upvalues. `text` is a fragment the error must contain.
  struct Case {
    const char* file;
    bool ok;
    const char* text;
  } cases[] = {
      {"l200.lua", true, ""},
      {"l201.lua", false, "local variables"},
      {"u60.lua", true, ""},
      {"u61.lua", false, "upvalues"},
      {"syntax.lua", false, "syntax.lua:1:"},
      {"missing.lua", false, "cannot read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::string out, err;
    EXPECT_EQ(build_chunk(false, {{"m", c.file}}, d.root(), &out, &err), c.ok) << err;
    if (!c.ok) {
      EXPECT_NE(err.find(c.text), std::string::npos) << err;
    }
  }
}

TEST(Chunkpack, LimitCheckReadsDumpsAndRefusesJunk) {
  std::string err;
  // These 11 bytes are shorter than the 12-byte header.
  EXPECT_FALSE(check_chunk_limits("not a chunk", &err));
  lua_State* L = luaL_newstate();
  ASSERT_EQ(luaL_loadstring(L, "local a, b = 1, 2 return function() return a + b end"), 0);
  std::string dump;
  lua_dump(L, [](lua_State*, const void* p, size_t n, void* ud) {
    static_cast<std::string*>(ud)->append(static_cast<const char*>(p), n);
    return 0;
  }, &dump);
  lua_close(L);
  EXPECT_TRUE(check_chunk_limits(dump, &err)) << err;
  // One byte short makes the last read fail; one byte extra leaves the reader before the end. Both
  // must be refused.
  EXPECT_FALSE(check_chunk_limits(dump.substr(0, dump.size() - 1), &err));
  EXPECT_FALSE(check_chunk_limits(dump + "x", &err));
}

// Builds the container from the tree's own manifest, so a listed module that is missing, does not
// compile or breaks a limit fails here.
TEST(Chunkpack, TreeManifestBuilds) {
  ChunkManifest m;
  std::string err, parts;
  ASSERT_TRUE(read_chunk_manifest(TAVO_SOURCE_DIR "/tools/chunkpack/manifest.txt", &m, &err)) << err;
  bool has_json = false;
  for (const auto& mod : m.tokens) has_json |= mod.name == "json";
  EXPECT_TRUE(has_json);
  EXPECT_TRUE(build_container(m, TAVO_SOURCE_DIR, &parts, &err)) << err;
  // The record of the unpacked sizes closes the parts.
  ASSERT_GT(parts.size(), kUnpackedSizesRecord);
  // The record has a fixed size and starts with its tag, so the tag is looked for at that distance
  // from the end.
  EXPECT_EQ(parts.compare(parts.size() - kUnpackedSizesRecord, kUnpackedSizesTagSize, kUnpackedSizesTag), 0);
}

}  // namespace
