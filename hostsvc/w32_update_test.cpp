// The update launch from the minidriver build (this test program carries its name).
#include <stdlib.h>

#include "hostsvc/w32_test_util.h"
#include "platform/platform.h"
#include "platform/registry.h"
#include "runtime/testing/log_test_util.h"
#include "runtime/testing/wait.h"

namespace {

using w32test::Results;
namespace fs = std::filesystem;

// Runs the two `w32` update calls from short Lua chunks and checks what they log and what they
// start. Environment variables point the registry at a private folder and give started recorders
// the path of a marker file, so they must be set before a chunk runs. Launched programs are not
// waited for: cases that expect one poll for the marker, and the others check that it is absent.
const char* const kKey = "SOFTWARE\\velmor\\davorudiz";

class Update : public logtest::LogFixture {
 protected:
  void SetUp() override {
    LogFixture::SetUp();
    setenv("TAVO_REGISTRY_ROOT", (tmp.path / "reg").c_str(), 1);
    setenv("IS_VELMOR_AUTOIMPORTER", "1", 1);
    marker = tmp.path / "ran";
    setenv("W32TEST_MARKER", marker.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("TAVO_REGISTRY_ROOT");
    unsetenv("IS_VELMOR_AUTOIMPORTER");
    LogFixture::TearDown();
  }
  bool has_line(const std::string& l) {
    auto lines = written_lines();
    return std::find(lines.begin(), lines.end(), l) != lines.end();
  }
  // The rfind from position 0 is a prefix test. An empty `part` is found in any line, so then only
  // the prefix counts.
  bool has_line_starting(const std::string& start, const std::string& part) {
    for (const auto& l : written_lines())
      if (l.rfind(start, 0) == 0 && l.find(part) != std::string::npos) return true;
    return false;
  }
  // The updater runs without waiting; the recorders rename their finished file into place.
  std::string wait_for_marker() {
    // EXPECT lets the read go on after a timeout; a missing marker then reads as empty text.
    EXPECT_TRUE(testwait::until([&] { return fs::exists(marker); }));
    return w32test::read_all(marker);
  }
  // Gives a wrongly started program 100 ms to show up; a single check at once could miss it.
  bool marker_appears() {
    return testwait::until([&] { return fs::exists(marker); }, std::chrono::milliseconds(100));
  }
  void set_md_run() {
    // The recorder: a shell started as the command line names it (no shell between).
    ASSERT_TRUE(reg::set_string(reg::HKLM, kKey, "md_run", "sh -c \"echo %W32TEST_WORD% > \\\"$W32TEST_MARKER.part\\\" && "
                                "mv \\\"$W32TEST_MARKER.part\\\" \\\"$W32TEST_MARKER\\\"\"",
                                reg::REG_EXPAND_SZ));
    // The update code replaces %W32TEST_WORD% because the value is of the expandable type, while
    // $W32TEST_MARKER is left for sh to resolve.
    setenv("W32TEST_WORD", "expanded", 1);
  }
  w32test::TempDir tmp;
  fs::path marker;
  w32test::Script s;
};

TEST_F(Update, AllowedOnlyInsideTheAgent) {
  EXPECT_EQ(s.run("return w32.is_execute_update_process()"), Results{"true"});
  unsetenv("IS_VELMOR_AUTOIMPORTER");
  EXPECT_EQ(s.run("return w32.is_execute_update_process()"), Results{"false"});
  set_md_run();
  s.run("w32.execute_update('https://u', 'v')");
  EXPECT_TRUE(has_line("execute_update(): diabled: not is_wupd_cardmod or not IS_VELMOR_AUTOIMPORTER"));
  // The name check passed, so the refusal comes from the missing environment variable alone.
  EXPECT_TRUE(has_line("is_wupd_cardmod(): iRes=1"));
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(Update, MachineCommandLineIsExpandedAndRun) {
  set_md_run();
  s.run("w32.execute_update('https://u', 'v')");
  EXPECT_EQ(wait_for_marker(), "expanded\n");
  EXPECT_TRUE(has_line_starting("execute_update(): md_run set: ", "echo %W32TEST_WORD%"));
  EXPECT_TRUE(has_line_starting("execute_update(): md_run expanded to: ", "echo expanded"));
}

TEST_F(Update, UserOrMachineSwitchTurnsItOff) {
  set_md_run();
  ASSERT_TRUE(reg::set_dword(reg::HKCU, kKey, "md_cu_disable", 1));
  s.run("w32.execute_update('https://u', 'v')");
  EXPECT_TRUE(has_line("execute_update(): check disabled by current user disabled registry: md_cu_disable=1"));
  // Zero under another letter case clears the user switch, so the next call gets as far as the
  // machine switch; its 2 shows that 1 is not the only value that counts as on.
  ASSERT_TRUE(reg::set_dword(reg::HKCU, kKey, "MD_CU_DISABLE", 0));
  ASSERT_TRUE(reg::set_dword(reg::HKLM, kKey, "md_disable", 2));
  s.run("w32.execute_update('https://u', 'v')");
  EXPECT_TRUE(has_line("execute_update(): check disabled by local machine registry: md_disable=2"));
  EXPECT_FALSE(has_line_starting("execute_update(): md_run set: ", ""));
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(Update, LauncherGetsTheLibraryAndBothTextsAsArguments) {
  // A stand-in launcher beside this program records its arguments.
  fs::path launcher = fs::path(plat::exe_path()).parent_path() / "tavorundll";
  fs::path tmpfile = launcher.string() + "." + plat::unique_name();
  std::ofstream(tmpfile) << "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > \"$W32TEST_MARKER.part\"\n"
                     "mv \"$W32TEST_MARKER.part\" \"$W32TEST_MARKER\"\n";
  fs::permissions(tmpfile, fs::perms::owner_all);
  fs::rename(tmpfile, launcher);  // several cases may write it at once: the content is the same
  s.run("w32.execute_update('https://host/a b', 'x;$(y)')");
  // The script prints its arguments without its own path, hence four lines; the blank and $(y)
  // arrive unchanged because no shell parses them.
  EXPECT_EQ(wait_for_marker(), "[" + plat::exe_path() + "]\n[Update]\n[https://host/a b]\n[x;$(y)]\n");
  fs::remove(marker);
  s.run("w32.execute_update('a\" \"b', '')");
  EXPECT_TRUE(has_line("execute_update(): text with a double quote not launched"));
  // Lua turns \0 into a NUL byte, which is refused with the same log line as the quote, hence the
  // count of 2.
  s.run("w32.execute_update('a', 'b\\0c')");
  auto lines = written_lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "execute_update(): text with a double quote not launched"), 2);
  EXPECT_FALSE(marker_appears());
}

}  // namespace
