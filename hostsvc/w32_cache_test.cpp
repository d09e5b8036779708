// The native value cache: registry store and file store.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "hostsvc/w32_test_util.h"
#include "platform/registry.h"

namespace {

using w32test::Results;
namespace fs = std::filesystem;

// Drives the cache through Lua snippets and then checks the result from outside, by looking at the
// registry keys and files the calls left behind. The fixture gives each test its own temporary
// folder and registry root and clears the variables that steer the cache, so a test starts in the
// registry store and switches to files by setting QVCACHE_PATH. Expiry is tested without waiting,
// by rewriting the registry stamp or the file's modification time. The last two tests cover
// refusals, and also check that nothing was changed elsewhere.
const char* const kSerialKey = "SOFTWARE\\velmor\\QVCache\\S1";

class Cache : public ::testing::Test {
 protected:
  // Clearing the two cache variables matters as much as setting the root: a value inherited from
  // the developer's shell would move the store or switch expiry off.
  void SetUp() override {
    setenv("TAVO_REGISTRY_ROOT", (tmp.path / "reg").c_str(), 1);
    unsetenv("QVCACHE_PATH");
    unsetenv("QVCACHE_PERMANENT");
  }
  void TearDown() override {
    unsetenv("TAVO_REGISTRY_ROOT");
    unsetenv("QVCACHE_PATH");
    unsetenv("QVCACHE_PERMANENT");
  }
  // On the whole-second clock the store reads: the fine clock runs up to a tick ahead
  // of time(), so "now - 601 s" taken from it can read as 600 s old.
  void age_entry(const fs::path& file, int seconds) {
    // UTIME_OMIT leaves the access time alone; the second entry is the modification time, the one
    // file_read compares.
    timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(plat::now_seconds() - seconds), 0}};
    // A failed ASSERT leaves only this helper, and the calling test carries on.
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  }
  w32test::TempDir tmp;
  w32test::Script s;
};

TEST_F(Cache, RegistryRoundTripExpiryAndPermanentReads) {
  EXPECT_EQ(s.run("return w32.cache_write('S1', 'id1', 'value\\0one')"), Results{"true"});
  EXPECT_EQ(s.run("return w32.cache_write('S1', 'id2', 'two')"), Results{"true"});
  // The length 9 is needed for the NUL inside: five bytes, the NUL and three more. A plain literal
  // would be cut after "value".
  EXPECT_EQ(s.run("return w32.cache_read('S1', 'id1')"), Results{std::string("value\0one", 9)});
  EXPECT_EQ(s.run("return w32.cache_read('S1', 'absent')"), Results{"nil"});
  EXPECT_EQ(s.run("return w32.cache_read('S2', 'id1')"), Results{"nil"});
  uint32_t last = 0;
  ASSERT_TRUE(reg::get_dword(reg::HKCU, kSerialKey, "last_update", &last));
  EXPECT_LE(static_cast<int64_t>(last), plat::now_seconds());
  // The stamp may lag by up to five seconds, which leaves room for a slow run.
  EXPECT_GE(static_cast<int64_t>(last), plat::now_seconds() - 5);

  // Eleven minutes old: a permanent read (argument or environment) still finds it...
  ASSERT_TRUE(reg::set_dword(reg::HKCU, kSerialKey, "last_update", static_cast<uint32_t>(plat::now_seconds() - 601)));
  // The permanent reads have to come before the ordinary one, which deletes the key they look in.
  EXPECT_EQ(s.run("return w32.cache_read('S1', 'id2', true)"), Results{"two"});
  setenv("QVCACHE_PERMANENT", "1", 1);
  EXPECT_EQ(s.run("return w32.cache_read('S1', 'id2')"), Results{"two"});
  unsetenv("QVCACHE_PERMANENT");
  // ...an ordinary read drops the whole serial.
  EXPECT_EQ(s.run("return w32.cache_read('S1', 'id2')"), Results{"nil"});
  // Reading id2 has removed id1 too, since the stamp and the deletion are per serial.
  EXPECT_FALSE(reg::key_exists(reg::HKCU, kSerialKey));
  // Exactly 600 seconds is not yet expired.
  EXPECT_EQ(s.run("return w32.cache_write('S1', 'id1', 'v')"), Results{"true"});
  // 599 rather than 600 leaves a second for the clock to tick before the read; the age is then 600
  // at most, and the limit is "greater than 600".
  ASSERT_TRUE(reg::set_dword(reg::HKCU, kSerialKey, "last_update", static_cast<uint32_t>(plat::now_seconds() - 599)));
  EXPECT_EQ(s.run("return w32.cache_read('S1', 'id1')"), Results{"v"});
}

TEST_F(Cache, RegistryDeletesAnEntryOrTheWholeSerial) {
  s.run("w32.cache_write('S1', 'a', '1') w32.cache_write('S1', 'b', '2') w32.cache_write('S9', 'a', '9')");
  EXPECT_EQ(s.run("return w32.cache_write('S1', 'a')"), Results{"true"});
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(s.run("return w32.cache_read('S1', 'a'), w32.cache_read('S1', 'b')"), (Results{"nil", "2"}));
  EXPECT_EQ(s.run("return w32.cache_write('S1', nil)"), Results{"true"});
  EXPECT_FALSE(reg::key_exists(reg::HKCU, kSerialKey));
  EXPECT_EQ(s.run("return w32.cache_read('S9', 'a')"), Results{"9"});  // other cards keep theirs
  EXPECT_EQ(s.run("return select('#', w32.cache_write())"), Results{"0"});  // no serial: no result
  // Both names must hold the same function value, not merely give equal answers.
  EXPECT_EQ(s.run("return w32.cache_can_use(), w32.cache_can_use == w32.shm_can_use"), (Results{"true", "true"}));
}

TEST_F(Cache, FileStoreFromTheEnvironmentOrTheCaller) {
  fs::path files = tmp.path / "files";
  setenv("QVCACHE_PATH", files.c_str(), 1);
  EXPECT_EQ(s.run("return w32.cache_write('S1', 'id1', 'bytes\\0x')"), Results{"true"});
  EXPECT_EQ(w32test::read_all(files / "S1" / "id1"), std::string("bytes\0x", 7));
  EXPECT_FALSE(reg::key_exists(reg::HKCU, "SOFTWARE\\velmor\\QVCache"));  // no registry key written
  // The folder did not exist before the write, so these modes come from the store: 0700 for the
  // root and for the serial folder.
  EXPECT_EQ(fs::status(files).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(files / "S1").permissions(), fs::perms::owner_all);
  EXPECT_EQ(s.run("return w32.cache_read('S1', 'id1')"), Results{std::string("bytes\0x", 7)});

  // One second over the limit. The permanent reads that follow must leave the file in place for
  // the last, ordinary read, which removes it.
  age_entry(files / "S1" / "id1", 601);
  EXPECT_EQ(s.run("return w32.cache_read('S1', 'id1', true)"), Results{std::string("bytes\0x", 7)});
  // Set to an empty string on purpose: the variable counts by being present.
  setenv("QVCACHE_PERMANENT", "", 1);
  EXPECT_EQ(s.run("return w32.cache_read('S1', 'id1')"), Results{std::string("bytes\0x", 7)});
  unsetenv("QVCACHE_PERMANENT");
  EXPECT_EQ(s.run("return w32.cache_read('S1', 'id1')"), Results{"nil"});
  EXPECT_FALSE(fs::exists(files / "S1" / "id1"));

  // The caller's folder wins over the environment, with its references expanded.
  setenv("W32TEST_BASE", tmp.path.c_str(), 1);
  EXPECT_EQ(s.run("return w32.cache_write('S1', 'id', 'v', '%W32TEST_BASE%/mine')"), Results{"true"});
  EXPECT_EQ(w32test::read_all(tmp.path / "mine" / "S1" / "id"), "v");
  // Written with the %NAME% form and read back with the ${NAME} form, so both must expand to the
  // same folder.
  EXPECT_EQ(s.run("return w32.cache_read('S1', 'id', false, '${W32TEST_BASE}/mine')"), Results{"v"});
  // Deletions answer false in the file store.
  EXPECT_EQ(s.run("return w32.cache_write('S1', 'id', nil, '%W32TEST_BASE%/mine')"), Results{"false"});
  EXPECT_FALSE(fs::exists(tmp.path / "mine" / "S1" / "id"));
  // With no fourth argument these go to the folder in QVCACHE_PATH again, where S1 is cleared
  // next.
  s.run("w32.cache_write('S1', 'a', '1') w32.cache_write('S1', 'b', '2')");
  EXPECT_EQ(s.run("return w32.cache_write('S1')"), Results{"false"});
  EXPECT_FALSE(fs::exists(files / "S1"));
}

TEST_F(Cache, NamesThatWouldLeaveTheStoreAreRefused) {
  // The store sits one level down, with the victim file beside it: clearing the serial ".." would
  // take away the folder "a" and the victim with it.
  fs::path files = tmp.path / "a" / "files";
  fs::create_directories(files);
  fs::permissions(files, fs::perms::owner_all, fs::perm_options::replace);
  std::ofstream(tmp.path / "a" / "victim") << "keep";
  // Each name is unescaped twice, by C++ and then by Lua, so four backslashes here reach the cache
  // as one.
  const char* bad[] = {"'../x'", "'..'", "'a/b'", "'a\\\\b'", "''", "'x\\0y'", "'..\\\\victim'"};
  for (bool files_store : {true, false}) {
    if (files_store)
      setenv("QVCACHE_PATH", files.c_str(), 1);
    else
      unsetenv("QVCACHE_PATH");
    // Seven names, two stores and five calls make 70 checks: write, clear, write under a bad id,
    // read a bad serial and read a bad id.
    for (const char* b : bad) {
      std::string serial = std::string("w32.cache_write(") + b;
      EXPECT_EQ(s.run("return " + serial + ", 'id', 'v')"), Results{"false"}) << b;
      EXPECT_EQ(s.run("return " + serial + ")"), Results{"false"}) << b;  // clearing
      EXPECT_EQ(s.run(std::string("return w32.cache_write('S1', ") + b + ", 'v')"), Results{"false"}) << b;
      EXPECT_EQ(s.run(std::string("return w32.cache_read(") + b + ", 'id', true)"), Results{"nil"}) << b;
      EXPECT_EQ(s.run(std::string("return w32.cache_read('S1', ") + b + ", true)"), Results{"nil"}) << b;
    }
  }
  EXPECT_EQ(w32test::read_all(tmp.path / "a" / "victim"), "keep");
  // Even the good serial S1 with a bad id leaves no folder, because names are checked before the
  // store is touched.
  EXPECT_TRUE(fs::is_empty(files));
  EXPECT_TRUE(reg::list_subkeys(reg::HKCU, "SOFTWARE\\velmor\\QVCache").empty());
}

TEST_F(Cache, ForeignOrLinkedFoldersAreRefused) {
  fs::path files = tmp.path / "files";
  setenv("QVCACHE_PATH", files.c_str(), 1);
  // A serial folder that is a link to somewhere else is not written through.
  fs::create_directories(files);
  fs::create_directories(tmp.path / "elsewhere");
  fs::create_directory_symlink(tmp.path / "elsewhere", files / "S1");
  EXPECT_EQ(s.run("return w32.cache_write('S1', 'id', 'v')"), Results{"false"});
  EXPECT_TRUE(fs::is_empty(tmp.path / "elsewhere"));
  std::ofstream(tmp.path / "elsewhere" / "id") << "planted";
  // The file is really there through the link, and the permanent flag rules out age, so nil can
  // only come from the refused folder.
  EXPECT_EQ(s.run("return w32.cache_read('S1', 'id', true)"), Results{"nil"});
  // The link checks above have already run by now; without root only the ownership part is left
  // out.
  if (geteuid() != 0) GTEST_SKIP() << "changing a folder's owner needs root";
  ASSERT_EQ(chown(files.c_str(), 65534, 65534), 0);
  EXPECT_EQ(s.run("return w32.cache_write('S2', 'id', 'v')"), Results{"false"});
  // The root itself was refused, so the serial folder was not even created.
  EXPECT_FALSE(fs::exists(files / "S2"));
}

}  // namespace
