// The remaining `w32` services.
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <unistd.h>

#include "hostsvc/w32_test_util.h"
#include "platform/platform.h"
#include "platform/shm.h"
#include "platform/winmsg.h"
#include "runtime/testing/log_test_util.h"

namespace {

using w32test::Results;
namespace fs = std::filesystem;

TEST(W32, RegistersEveryFunction) {
  w32test::Script s;
  // The 32 entries of the registration table plus the shm_can_use alias. Adding or removing a
  // function means changing this number.
  EXPECT_EQ(s.run("local n = 0 for _ in pairs(w32) do n = n + 1 end return n"), Results{"33"});
  EXPECT_EQ(s.run("return w32.is_64bit(), select('#', w32.read_asset('cfg'))"), (Results{"true", "0"}));
}

TEST(W32, RandomBytesAndNumbers) {
  w32test::Script s;
  EXPECT_EQ(s.run("local a, b = w32.gen_random(16), w32.gen_random(16) return #a, a ~= b, #w32.gen_random(0)"),
            (Results{"16", "true", "0"}));
  // Returns the first number that is negative, above 32 bits or not whole, so a failure shows the
  // offending value instead of "ok".
  EXPECT_EQ(s.run("for i = 1, 200 do local n = w32.gen_random() "
                  "if n < 0 or n > 4294967295 or n ~= math.floor(n) then return n end end return 'ok'"),
            Results{"ok"});
  EXPECT_NE(s.run("return w32.gen_random(-1)")[0].find("bad argument #1 to 'gen_random'"), std::string::npos);
  // This switch outlives the test, so it must be turned off again below. The checks in between are
  // EXPECT, not ASSERT, so that a failing one still reaches that line.
  plat::random_force_failure(true);
  EXPECT_NE(s.run("return w32.gen_random(4)")[0].find("CryptGenRandom errror: "), std::string::npos);
  EXPECT_NE(s.run("return w32.gen_random()")[0].find("CryptGenRandom errror: "), std::string::npos);
  plat::random_force_failure(false);
}

TEST(W32, TicksAndSleep) {
  w32test::Script s;
  // Only the sleep of 20 should take time. Without the check for positive values, -5 would turn
  // into 4294967291 ms, a wait of more than 49 days.
  EXPECT_EQ(s.run("local a = w32.get_ticks() w32.sleep(20) w32.sleep() w32.sleep(-5) local b = w32.get_ticks() "
                  "return b - a >= 20, a >= -2147483648 and a <= 2147483647"),
            (Results{"true", "true"}));
}

// A self-signed certificate with the given extended key usages ("" = no extension).
std::string make_cert(const char* eku) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // The field counts from zero, so 2 means version 3, the version that allows extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("test"), -1, -1, 0);
  // The issuer is the subject's own name and the signature below uses the certificate's own key,
  // which makes it self-signed.
  X509_set_issuer_name(x, name);
  X509_set_pubkey(x, key);
  if (*eku) {
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, nullptr, NID_ext_key_usage, eku);
    X509_add_ext(x, e, -1);
    // X509_add_ext stores a copy, so the extension still belongs to this function and has to be
    // freed here.
    X509_EXTENSION_free(e);
  }
  // Added to every certificate, so the "no usage list" case still has an extension section. The
  // lookup must recognise that the list is missing there, not just find no extensions.
  X509_EXTENSION* bc = X509V3_EXT_conf_nid(nullptr, nullptr, NID_basic_constraints, "critical,CA:FALSE");
  X509_add_ext(x, bc, -1);
  X509_EXTENSION_free(bc);
  // Signing comes last because the signature covers all the fields set above.
  X509_sign(x, key, EVP_sha256());
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_X509 allocates the output buffer itself, which is why it is released
  // with OPENSSL_free.
  int n = i2d_X509(x, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

TEST(W32, SmartCardLogonUsage) {
  w32test::Script s;
  // The logon usage is second in the list, so a lookup that stopped at the first entry would fail
  // this case.
  std::string logon = make_cert("clientAuth,1.3.6.1.4.1.311.20.2.2");
  struct Case {
    const char* what;
    std::string der;
    bool want;
  } cases[] = {
      {"logon", logon, true},
      {"critical logon only", make_cert("critical,1.3.6.1.4.1.311.20.2.2"), true},
      {"client auth only", make_cert("clientAuth"), false},
      {"no usage list", make_cert(""), false},
      {"truncated", logon.substr(0, logon.size() / 2), false},
      {"garbage", "\x30\x84\xff\xff\xff\xff", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    // Passed as a global with an explicit length, since raw DER may hold zero bytes and quotes
    // that cannot stand in the script text.
    lua_pushlstring(s.L, c.der.data(), c.der.size());
    lua_setglobal(s.L, "cert");
    EXPECT_EQ(s.run("return w32.is_smartlogon_cert(cert)"), Results{c.want ? "true" : "false"}) << c.what;
  }
}

TEST(W32, OperatingSystemVersionDecidesCompression) {
  w32test::Script s;
  struct Case {
    const char* version;
    const char* want;
  } cases[] = {{nullptr, "true"},
               {"6.1 Service Pack 1", "false"},
               {"6.1 Service Pack 2", "true"},
               {"6.1", "false"},
               {"6.0 Service Pack 2", "false"},
               {"10.0", "true"},
               {"7.0", "true"}};
  // The null row removes the variable and so tests the default version, which the last check of
  // this test shows to be 10.0.
  for (const auto& c : cases) {
    if (c.version)
      setenv("TAVO_OS_VERSION", c.version, 1);
    else
      unsetenv("TAVO_OS_VERSION");
    EXPECT_EQ(s.run("return w32.cpr_mode_enabled()"), Results{c.want}) << (c.version ? c.version : "default");
  }
  setenv("TAVO_OS_VERSION", "6.1 Service Pack 1", 1);
  EXPECT_EQ(s.run("return w32.get_os_version()"), (Results{"6", "1"}));
  unsetenv("TAVO_OS_VERSION");
  EXPECT_EQ(s.run("return w32.get_os_version()"), (Results{"10", "0"}));
}

TEST(W32, FoldersAreMadeLevelByLevelAndRemovedWithoutFollowingLinks) {
  w32test::TempDir tmp;
  w32test::Script s;
  std::string base = tmp.path.string();
  // Three missing levels and a trailing slash in one call.
  EXPECT_EQ(s.run("return w32.mkdir('" + base + "/a/b/c/')"), Results{"true"});
  EXPECT_TRUE(fs::is_directory(tmp.path / "a/b/c"));
  // Looks at a middle level, to show that the folders made on the way are as private as the last
  // one.
  EXPECT_EQ(fs::status(tmp.path / "a/b").permissions(), fs::perms::owner_all);
  // After C++ and then Lua have read the escapes, the path has single backslashes, as in base\x\y.
  EXPECT_EQ(s.run("return w32.mkdir('" + base + "\\\\x\\\\y')"), Results{"true"});
  EXPECT_TRUE(fs::is_directory(tmp.path / "x/y"));
  std::ofstream(tmp.path / "a/b/c/f") << "1";
  fs::create_directories(tmp.path / "outside");
  std::ofstream(tmp.path / "outside/keep") << "2";
  // A link inside the tree to a folder outside it. Removing the tree must drop the link and leave
  // outside/keep in place.
  fs::create_directory_symlink(tmp.path / "outside", tmp.path / "a/b/link");
  EXPECT_EQ(s.run("return w32.rmdir('" + base + "/a')"), Results{"true"});
  EXPECT_FALSE(fs::exists(tmp.path / "a"));
  EXPECT_TRUE(fs::exists(tmp.path / "outside/keep"));
  // Only a missing argument gives false; removing a folder that does not exist still gives true.
  EXPECT_EQ(s.run("return w32.mkdir(), w32.rmdir(), w32.rmdir('" + base + "/absent')"),
            (Results{"false", "false", "true"}));
}

TEST(W32, ProcessesRunWithoutAShell) {
  w32test::TempDir tmp;
  w32test::Script s;
  std::string base = tmp.path.string();
  EXPECT_EQ(s.run("return w32.create_process('sh -c \"exit 3\"', nil, true)"), Results{"3"});
  // The relative file name "out" lands in the temporary folder only if the working directory was
  // applied. The text printed by pwd is then checked as well.
  EXPECT_EQ(s.run("return w32.create_process('sh -c \"pwd > out\"', '" + base + "', true)"), Results{"0"});
  std::string pwd = w32test::read_all(tmp.path / "out");
  // Both sides are made canonical because the temporary folder may be reached through a symbolic
  // link. The newline printed by pwd is cut off first.
  EXPECT_EQ(fs::canonical(pwd.substr(0, pwd.find('\n'))), fs::canonical(tmp.path));
  // The command line is not a shell's: ';' is an argument like any other.
  EXPECT_EQ(s.run("return w32.create_process('true; touch " + base + "/shell', nil, true)"), Results{"-1"});
  EXPECT_FALSE(fs::exists(tmp.path / "shell"));
  // The program exits with 3, but without waiting the script gets -1, the same as for the failed
  // start in the next check.
  EXPECT_EQ(s.run("return w32.create_process('sh -c \"exit 3\"')"), Results{"-1"});  // no waiting
  EXPECT_EQ(s.run("return w32.create_process('/nonexistent/prog', nil, true)"), Results{"-1"});
}

TEST(W32, BroadcastReachesAListener) {
  w32test::TempDir tmp;
  // Set before the listener opens, so that listener and sender meet in the test's own folder.
  setenv("XDG_RUNTIME_DIR", tmp.path.c_str(), 1);
  winmsg::Listener l;
  ASSERT_TRUE(l.open());
  w32test::Script s;
  EXPECT_EQ(s.run("return select('#', w32.broadcast_message())"), Results{"0"});
  s.run("w32.broadcast_message('WM_VELMOR_MW_ACTIVITY_GENERATE_START')");
  std::string name;
  // The first message came from the call without arguments, so it carries the default name; the
  // second follows in the order sent.
  ASSERT_TRUE(l.receive(&name, 2000));
  EXPECT_EQ(name, "WM_CNS_SIGN");
  ASSERT_TRUE(l.receive(&name, 2000));
  EXPECT_EQ(name, "WM_VELMOR_MW_ACTIVITY_GENERATE_START");
}

TEST(W32, FileVersionsOnlyForThisLibrary) {
  w32test::Script s;
  std::string me = plat::this_module_path();
  lua_pushstring(s.L, me.c_str());
  lua_setglobal(s.L, "me");
  char want[64];
  std::snprintf(want, sizeof want, "%d %d %d %d", TAVO_VERSION_MAJOR, TAVO_VERSION_MINOR, TAVO_VERSION_PATCH,
                TAVO_VERSION_TWEAK);
  // The four numbers are joined into one string to compare with the build's own version. A nil
  // result would give an empty string and fail the check.
  EXPECT_EQ(s.run("return table.concat({w32.GetFileVersion(me)}, ' ')"), Results{want});
  // With no key the product name is returned; an unknown key gives nil even for this library.
  EXPECT_EQ(s.run("return w32.GetFileVersionString(me), w32.GetFileVersionString(me, 'NoSuchKey')"),
            (Results{"tavop11", "nil"}));
  EXPECT_EQ(s.run("return w32.GetFileVersion('/bin/sh'), w32.GetFileVersion('/absent'), "
                  "w32.GetFileVersionString('/bin/sh')"),
            (Results{"nil", "nil", "nil"}));
}

// ---- shared counters ----------------------------------------------------------

std::string fresh_name() {
  // A segment outlives its handles until shm_remove is called, so each test uses a new name to
  // avoid finding a value left by another.
  std::string n = plat::unique_name();
  for (auto& c : n)
    if (c == '.') c = '_';
  return "cache" + n;
}

TEST(W32Shm, OpenWriteReadClose) {
  w32test::Script s;
  std::string name = fresh_name();
  lua_pushstring(s.L, name.c_str());
  lua_setglobal(s.L, "name");
  // h is a Lua global on purpose: later run calls on the same script state go on using it. A new
  // segment reads as 0.
  EXPECT_EQ(s.run("h = w32.shm_open(name) return type(h), w32.shm_read_dword(h)"), (Results{"number", "0"}));
  EXPECT_EQ(s.run("return w32.shm_write_dword(h, 7), w32.shm_read_dword(h)"), (Results{"true", "7"}));
  EXPECT_EQ(s.run("w32.shm_write_dword(h, -1) local a = w32.shm_read_dword(h) "
                  "w32.shm_write_dword(h, 4294967296 + 5) return a, w32.shm_read_dword(h)"),
            (Results{"4294967295", "5"}));
  // A second handle of the same name sees the same cell.
  EXPECT_EQ(s.run("h2 = w32.shm_open(name) return h2 ~= h, w32.shm_read_dword(h2)"), (Results{"true", "5"}));
  // Closing one handle ends only that handle: h now gives nil and false, while h2 still reads 5.
  EXPECT_EQ(s.run("w32.shm_close(h) return w32.shm_read_dword(h), w32.shm_write_dword(h, 1), w32.shm_read_dword(h2)"),
            (Results{"nil", "false", "5"}));
  // Closing the unknown handle 12345 raises no error, and -3 is treated as a handle that does not
  // exist.
  EXPECT_EQ(s.run("w32.shm_close(h2) w32.shm_close(12345) return w32.shm_read_dword(-3)"), Results{"nil"});
  EXPECT_EQ(s.run("return w32.shm_open('a/b'), w32.shm_open('')"), (Results{"nil", "nil"}));
  EXPECT_TRUE(plat::shm_remove(name));
}

TEST(W32Shm, SegmentsOpenToOthersOrOfAnotherSizeAreRefused) {
  w32test::Script s;
  // Built by hand so the test can place objects before the library opens them; it has to match the
  // naming used by the platform code.
  std::string obj = "/dev/shm/tavop11-" + std::to_string(geteuid()) + "-";
  struct Case {
    fs::perms perms;
    // The first two rows have the right size but let others write or the group read. The last two
    // have the right permissions but hold 8 and 2 bytes instead of 4, so each row fails for one
    // reason.
    std::string content;
  } cases[] = {{fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_write, std::string(4, '\0')},
               {fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read, std::string(4, '\0')},
               {fs::perms::owner_read | fs::perms::owner_write, std::string(8, '\0')},
               {fs::perms::owner_read | fs::perms::owner_write, std::string(2, '\0')}};
  for (const auto& c : cases) {
    std::string name = fresh_name();
    std::ofstream(obj + name) << c.content;
    // Replaces the mode outright, because the one the file was created with depends on the umask.
    fs::permissions(obj + name, c.perms, fs::perm_options::replace);
    lua_pushstring(s.L, name.c_str());
    lua_setglobal(s.L, "name");
    EXPECT_EQ(s.run("return w32.shm_open(name)"), Results{"nil"}) << name;
    fs::remove(obj + name);
  }
  std::string name = fresh_name();
  lua_pushstring(s.L, name.c_str());
  lua_setglobal(s.L, "name");
  // The counterpart to the refusals: a fresh name opens, and finding its object under the same
  // prefix shows that the files above were put where the library looks. The new segment is
  // readable and writable by the owner only.
  ASSERT_EQ(s.run("return type(w32.shm_open(name))"), Results{"number"});
  EXPECT_EQ(fs::status(obj + name).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  plat::shm_remove(name);
}

// The second process of the test below: started by it as this same program.
TEST(W32Shm, ChildRole) {
  const char* name = getenv("W32TEST_SHM_CHILD");
  // In an ordinary run the variable is not set and the test is skipped.
  if (!name) GTEST_SKIP() << "run by TwoProcessesSeeEachOthersWrites";
  w32test::Script s;
  lua_pushstring(s.L, name);
  lua_setglobal(s.L, "name");
  // A wrong value fails the assertion, so the child exits with a nonzero code that the parent
  // checks.
  ASSERT_EQ(s.run("local h = w32.shm_open(name) local seen = w32.shm_read_dword(h) "
                  "w32.shm_write_dword(h, seen + 100) return seen"),
            Results{"42"});
}

TEST(W32Shm, TwoProcessesSeeEachOthersWrites) {
  w32test::Script s;
  std::string name = fresh_name();
  lua_pushstring(s.L, name.c_str());
  lua_setglobal(s.L, "name");
  s.run("h = w32.shm_open(name) w32.shm_write_dword(h, 42)");
  // The child inherits the environment, which is how it learns the segment's name.
  setenv("W32TEST_SHM_CHILD", name.c_str(), 1);
  // The filter limits the child to ChildRole; without it the child would run the parent test as
  // well and start further processes.
  lua_pushstring(s.L, (plat::exe_path() + " --gtest_filter=W32Shm.ChildRole").c_str());
  lua_setglobal(s.L, "child");
  EXPECT_EQ(s.run("return w32.create_process(child, nil, true)"), Results{"0"});
  unsetenv("W32TEST_SHM_CHILD");
  // 42 written here plus 100 added by the child gives 142, so each process saw the other's write.
  // The parent reads through the handle it opened before the child started.
  EXPECT_EQ(s.run("return w32.shm_read_dword(h)"), Results{"142"});
  plat::shm_remove(name);
}

// ---- update launch outside the minidriver ------------------------------------------

using UpdateLog = logtest::LogFixture;

TEST_F(UpdateLog, NotLaunchedOutsideTheMinidriver) {
  // With the variable set, one of the two conditions named in the log line is met, so the refusal
  // must come from the other.
  setenv("IS_VELMOR_AUTOIMPORTER", "1", 1);
  w32test::Script s;
  EXPECT_EQ(s.run("return w32.is_execute_update_process(), select('#', w32.execute_update('https://x', ''))"),
            (Results{"false", "0"}));
  unsetenv("IS_VELMOR_AUTOIMPORTER");
  auto lines = written_lines();
  // Compares the whole line, so the spelling here has to match the logged text exactly.
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "execute_update(): diabled: not is_wupd_cardmod or not IS_VELMOR_AUTOIMPORTER"),
            lines.end());
}

}  // namespace
