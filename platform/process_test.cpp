/*
 * Runs command-line splitting, process start, the file helpers and the emulated Windows version
 * against a real shell, real folders and the real environment. The Spawn tests get a fresh
 * temporary folder each, and programs started there report back through exit codes or files that
 * the test then looks at. The file helpers work in a folder of their own, made and removed inside
 * the test. The version test changes the process environment, so it clears its variable before and
 * after.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/fsops.h"
#include "platform/osver.h"

namespace fs = std::filesystem;

namespace {

TEST(CommandLine, SplitsByTheWindowsRules) {
  struct Case {
    const char* line;
    std::vector<std::string> args;
  } cases[] = {
      {"", {}},
      {"  a  b\tc ", {"a", "b", "c"}},
      {R"("C:\Program Files\x.exe" "arg one" two)", {R"(C:\Program Files\x.exe)", "arg one", "two"}},
      {R"(a\\b c\d)", {R"(a\\b)", R"(c\d)"}},                    // lone backslashes are literal
      {R"("a\\" b)", {R"(a\)", "b"}},                            // 2n backslashes + quote
      {R"(a\"b "c\"d")", {R"(a"b)", R"(c"d)"}},                  // 2n+1 backslashes + quote
      {R"("say ""hi""" x)", {R"(say "hi")", "x"}},               // "" inside quotes
      {R"(pre"mid dle"post)", {"premid dlepost"}},
      {R"("")", {""}},
  };
  for (const auto& c : cases) EXPECT_EQ(plat::split_command_line(c.line), c.args) << c.line;
}

class Spawn : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("spawntest-" + plat::unique_name());
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST_F(Spawn, WaitsForTheExitCodeInTheGivenFolder) {
  // A start value that no exit status can equal, so the check for 7 proves that spawn stored the
  // code.
  int code = -5;
  // The relative name "out" lands in the child's working folder, so finding the file under `dir`
  // already shows that `cwd` took effect.
  ASSERT_TRUE(plat::spawn({"sh", "-c", "pwd > out; exit 7"}, dir.string(), true, &code));
  EXPECT_EQ(code, 7);
  std::ifstream f(dir / "out");
  std::string pwd;
  std::getline(f, pwd);
  // Both sides are resolved because the temporary folder may be reached through a link, which pwd
  // may print resolved.
  EXPECT_EQ(fs::canonical(pwd), fs::canonical(dir));
  // The shell kills itself with signal 9, so there is no exit status and the code comes from the
  // signal branch: 128 + 9 = 137.
  ASSERT_TRUE(plat::spawn({"sh", "-c", "kill -9 $$"}, "", true, &code));
  EXPECT_EQ(code, 128 + 9);
  EXPECT_FALSE(plat::spawn({"/nonexistent/program"}, "", true, &code));
  EXPECT_FALSE(plat::spawn({}, "", true, &code));
}

TEST_F(Spawn, OnlyStandardDescriptorsAreInherited) {
  int fd = ::open((dir / "f").c_str(), O_CREAT | O_WRONLY, 0600);  // without close-on-exec
  ASSERT_GE(fd, 3);
  int code = -1;
  // The child looks for the same descriptor number in its own table; test exits with 1 when the
  // path is absent. As the file was opened without close-on-exec, only spawn's own closing can
  // make it absent.
  ASSERT_TRUE(plat::spawn({"sh", "-c", "test -e /proc/self/fd/" + std::to_string(fd)}, "", true, &code));
  EXPECT_EQ(code, 1);
  ::close(fd);
}

TEST_F(Spawn, WithoutWaitTheProgramStillRuns) {
  ASSERT_TRUE(plat::spawn({"sh", "-c", "echo done > " + (dir / "o").string()}, "", false, nullptr));
  // Nothing reports the end of the program, so the file is polled for, up to 500 times 10 ms,
  // about five seconds.
  for (int i = 0; i < 500 && !fs::exists(dir / "o"); ++i) plat::sleep_ms(10);
  EXPECT_TRUE(fs::exists(dir / "o"));
}

TEST(FileOps, TreesFullPathsAndAtomicFiles) {
  fs::path dir = fs::temp_directory_path() / ("fsops-" + plat::unique_name());
  ASSERT_TRUE(plat::make_dirs((dir / "a/b/c").string(), 0700));
  EXPECT_EQ(fs::status(dir / "a/b").permissions(), fs::perms::owner_all);
  ASSERT_TRUE(plat::write_file_atomic((dir / "a/b/c/f").string(), "data"));
  EXPECT_EQ(fs::status(dir / "a/b/c/f").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  std::string got;
  EXPECT_TRUE(plat::read_file_nofollow((dir / "a/b/c/f").string(), &got));
  EXPECT_EQ(got, "data");
  // A link inside the tree goes, its target stays.
  fs::create_directories(dir / "outside");
  std::ofstream(dir / "outside/keep") << "x";
  fs::create_directory_symlink(dir / "outside", dir / "a/b/link");
  EXPECT_FALSE(plat::read_file_nofollow((dir / "a/b/link").string(), &got));
  EXPECT_TRUE(plat::remove_tree((dir / "a").string()));
  EXPECT_FALSE(fs::exists(dir / "a"));
  EXPECT_TRUE(fs::exists(dir / "outside/keep"));
  EXPECT_TRUE(plat::remove_tree((dir / "absent").string()));
  // "." is dropped, ".." takes "y" away and the trailing slash goes; in the next case ".." at the
  // top stays at "/".
  EXPECT_EQ(plat::full_path("/x/./y/../z/"), "/x/z");
  EXPECT_EQ(plat::full_path("/../.."), "/");
  EXPECT_EQ(plat::full_path("rel"), fs::current_path().string() + "/rel");
  fs::remove_all(dir);
}

TEST(OsVersion, FixedUnlessOverridden) {
  unsetenv("TAVO_OS_VERSION");
  plat::WinVersion v = plat::emulated_windows_version();
  EXPECT_EQ(v.major, 10u);
  EXPECT_EQ(v.minor, 0u);
  EXPECT_EQ(v.service_pack, "");
  setenv("TAVO_OS_VERSION", "6.1 Service Pack 2", 1);
  v = plat::emulated_windows_version();
  EXPECT_EQ(v.major, 6u);
  EXPECT_EQ(v.minor, 1u);
  EXPECT_EQ(v.service_pack, "Service Pack 2");
  unsetenv("TAVO_OS_VERSION");
}

}  // namespace
