/*
 * Checks the settings parser on literal texts, then the process-wide settings on real files. The
 * file tests share a fixture that points TAVO_KEYS_FILE at a temporary path; each prepares what
 * lies there, reloads, and looks at get and problem. The reload is essential, since settings
 * loaded by an earlier test would otherwise still answer.
 */
#include "runtime/settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

TEST(Settings, ParseTable) {
  struct Case {
    const char* text;
    const char* name;
    bool found;
    // A std::string, not a char pointer, because the log_iv values begin with a zero byte; those
    // rows pass the length 8 explicitly.
    std::string value;
    const char* problem;  // substring expected among the rejections, or ""
  } cases[] = {
      {"log_iv=0001020304050607\n", "log_iv", true, std::string("\0\1\2\3\4\5\6\7", 8), ""},
      {"  LOG_IV = 00010203040506FF  \n", "log_iv", true, std::string("\0\1\2\3\4\5\6\xff", 8), ""},
      {"# comment\n\nlog_cleartext_code=12345678", "log_cleartext_code", true, "12345678", ""},
      {"log_iv=00010203", "log_iv", false, "", "wrong length"},
      {"log_iv=0g01020304050607", "log_iv", false, "", "not hexadecimal"},
      {"log_iv=001", "log_iv", false, "", "odd number"},
      {"log_cleartext_code=1234567a", "log_cleartext_code", false, "", "not all digits"},
      {"log_key", "log_key", false, "", "no '='"},
      {"mystery=1\nlog_salt=0102030405060708", "log_salt", true, "\1\2\3\4\5\6\7\x08", "unknown setting 'mystery'"},
  };
  for (const auto& c : cases) {
    std::string v, bad;
    EXPECT_EQ(settings::parse(c.text, c.name, &v, &bad), c.found) << c.text;
    if (c.found) {
      EXPECT_EQ(v, c.value) << c.text;
    }
    // An empty `problem` is found at position 0 of any text, so this line only constrains the rows
    // that name a rejection.
    EXPECT_NE(bad.find(c.problem), std::string::npos) << c.text << " -> " << bad;
  }
}

class SettingsFile : public ::testing::Test {
 protected:
  // Sets the path but neither creates the file nor reloads; that is left to each test. The process
  // id keeps test processes running at once apart.
  void SetUp() override {
    path = fs::temp_directory_path() / ("keys-" + std::to_string(getpid()));
    setenv("TAVO_KEYS_FILE", path.c_str(), 1);
  }
  // The variable is unset before the reload, so the shared state no longer refers to the removed
  // file.
  void TearDown() override {
    fs::remove(path);
    unsetenv("TAVO_KEYS_FILE");
    settings::reload();
  }
  void write(const std::string& text, fs::perms perms) {
    fs::remove(path);
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // reload reads it.
    std::ofstream(path) << text;
    fs::permissions(path, perms);
    settings::reload();
  }
  fs::path path;
};

TEST_F(SettingsFile, ReadsAPrivateFile) {
  write("log_salt=0102030405060708\n", fs::perms::owner_read | fs::perms::owner_write);
  std::string v;
  ASSERT_TRUE(settings::get("log_salt", &v));
  EXPECT_EQ(v, "\1\2\3\4\5\6\7\x08");
  // A setting that is merely absent gives false without adding to problem(), which is still empty
  // below.
  EXPECT_FALSE(settings::get("log_key", &v));
  EXPECT_EQ(settings::problem(), "");
  EXPECT_EQ(settings::file_path(), path.string());
}

TEST_F(SettingsFile, RefusesAFileOthersCanWrite) {
  write("log_salt=0102030405060708\n", fs::perms::owner_all | fs::perms::others_write);
  std::string v;
  EXPECT_FALSE(settings::get("log_salt", &v));
  EXPECT_NE(settings::problem().find("refused"), std::string::npos);
}

TEST_F(SettingsFile, AByteOrderMarkDoesNotHideTheFirstSetting) {
  // trim does not strip the mark, so if it reached parse_all the first name would be unknown and
  // log_salt would be lost. log_iv on the second line shows that the rest is read as well.
  write("\xEF\xBB\xBFlog_salt=0102030405060708\nlog_iv=0001020304050607\n",
        fs::perms::owner_read | fs::perms::owner_write);
  std::string v;
  EXPECT_TRUE(settings::get("log_salt", &v));
  EXPECT_TRUE(settings::get("log_iv", &v));
  EXPECT_EQ(settings::problem(), "");
}

TEST_F(SettingsFile, AFifoIsRefusedWithoutWaiting) {
  // mkfifo fails if the path already exists.
  fs::remove(path);
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here; the
  // time limit shows that the reload did not wait for one.
  const auto start = std::chrono::steady_clock::now();
  settings::reload();
  std::string v;
  EXPECT_FALSE(settings::get("log_key", &v));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_NE(settings::problem().find("not a regular file"), std::string::npos) << settings::problem();
}

TEST_F(SettingsFile, MissingFileMeansNoSettings) {
  settings::reload();
  std::string v;
  EXPECT_FALSE(settings::get("log_key", &v));
  EXPECT_NE(settings::problem().find("no settings file"), std::string::npos);
}
