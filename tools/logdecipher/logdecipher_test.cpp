/*
 * Runs the real tool through the shell on logs written by the test process, then checks its exit
 * status, standard output and standard error. The child inherits the environment, so setting or
 * unsetting variables in a test changes what the next run sees. Each test writes its log first and
 * then alters keys, options or permissions around it.
 */
#include <cstdlib>

#include "runtime/testing/log_test_util.h"

using namespace logtest;

namespace {

struct ToolRun {
  int status;
  std::string out, err;
};

ToolRun run_tool(const fs::path& dir, const std::string& args) {
  // Each run overwrites these two files, so their contents are copied into the result before
  // returning.
  fs::path out = dir / "tool.out", err = dir / "tool.err";
  std::string cmd = std::string("'") + TAVO_LOGDECIPHER + "' " + args + " >'" + out.string() + "' 2>'" +
                    err.string() + "'";
  int rc = std::system(cmd.c_str());
  // A tool that did not exit normally gives -1, which matches no expected status.
  return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, read_all(out), read_all(err)};
}

}  // namespace

class LogDecipher : public LogFixture {
 protected:
  // Returns an empty name unless exactly one log file exists, which the callers turn into a fatal
  // assertion.
  std::string write_some_lines() {
    log_line("first line");
    // %b takes two arguments, a pointer and a length, here 2 bytes.
    log_printf("second %d %s %b", 42, "text", "\x01\x02", 2);
    log_line(std::string(1000, 'z').c_str());
    auto files = log_files(root / "zelog");
    return files.size() == 1 ? files[0].string() : std::string();
  }
};

TEST_F(LogDecipher, PrintsTheTextOfAnEncipheredLog) {
  std::string file = write_some_lines();
  ASSERT_FALSE(file.empty());
  ToolRun r = run_tool(root, "'" + file + "'");  // settings from TAVO_KEYS_FILE
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, deciphered());
  EXPECT_EQ(r.out.rfind("Log file initialized...Process: '", 0), 0u);
  EXPECT_NE(r.out.find("] second 42 \"text\" \"\\x01\\x02\"\n"), std::string::npos) << r.out;

  fs::path keys = getenv("TAVO_KEYS_FILE");
  // With the variable gone, the first run below can get its settings only from --keys, and the
  // second has no source at all.
  unsetenv("TAVO_KEYS_FILE");
  ToolRun with_option = run_tool(root, "--keys '" + keys.string() + "' '" + file + "'");
  EXPECT_EQ(with_option.status, 0) << with_option.err;
  EXPECT_EQ(with_option.out, r.out);
  ToolRun none = run_tool(root, "'" + file + "'");
  EXPECT_EQ(none.status, 2);
  EXPECT_NE(none.err.find("TAVO_KEYS_FILE"), std::string::npos);
}

TEST_F(LogDecipher, PrintsAPlainTextLogAsItIs) {
  setenv("USE_CLEARTEXT_LOG", code.c_str(), 1);
  log_reset_for_tests();
  std::string file = write_some_lines();
  ASSERT_FALSE(file.empty());
  ToolRun r = run_tool(root, "'" + file + "'");
  EXPECT_EQ(r.status, 0) << r.err;
  // A plain-text log still carries the 16-byte header, which the tool leaves out of its output.
  EXPECT_EQ(r.out, the_file().substr(16));
  EXPECT_NE(r.out.find("] first line\n"), std::string::npos);
}

TEST_F(LogDecipher, RefusesWrongKeysAndForeignFiles) {
  std::string file = write_some_lines();
  ASSERT_FALSE(file.empty());
  key = random_string(24);  // another installation's key
  write_keys(true);
  ToolRun wrong = run_tool(root, "'" + file + "'");
  EXPECT_EQ(wrong.status, 1);
  EXPECT_NE(wrong.err.find("does not decipher"), std::string::npos) << wrong.err;
  EXPECT_TRUE(wrong.out.empty());
  // Only the status is checked, as the forced text is garbled.
  EXPECT_EQ(run_tool(root, "--force '" + file + "'").status, 0);

  fs::path other = root / "other.bin";
  // These 23 bytes exceed the 16-byte minimum, so it is the marker comparison that rejects them.
  // The temporary stream closes at the end of the statement, before the tool runs.
  std::ofstream(other) << "something else entirely";
  ToolRun foreign = run_tool(root, "'" + other.string() + "'");
  EXPECT_EQ(foreign.status, 1);
  EXPECT_NE(foreign.err.find("not a log file"), std::string::npos);

  fs::path keys = getenv("TAVO_KEYS_FILE");
  fs::permissions(keys, fs::perms::others_read, fs::perm_options::add);
  fs::permissions(keys, fs::perms::group_write, fs::perm_options::add);
  ToolRun exposed = run_tool(root, "'" + file + "'");
  // Status 2 shows that the settings file was rejected before the log was opened.
  EXPECT_EQ(exposed.status, 2);
  EXPECT_NE(exposed.err.find("refused"), std::string::npos) << exposed.err;
}
