/*
 * Checks make_dirs and file_holds against a real folder tree under the system's temporary folder.
 * Each test gets a fresh tree from the fixture, adds the links and files it needs, and runs a
 * table of paths with expected results. The tree is removed afterwards, even when an assertion has
 * failed.
 */
#include "platform/fsops.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

class FsOps : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("fsops-" + plat::unique_name());
    fs::create_directories(dir / "outside");
    std::ofstream(dir / "file") << "x";
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string at(const std::string& rel) const { return (dir / rel).string(); }
  fs::path dir;
};

// The rows run in order on one tree: the second "a/b/c" only tests existing folders because the
// first row made them.
TEST_F(FsOps, MakeDirsCreatesWhatIsMissingAndRefusesWhatIsNoFolder) {
  fs::create_directory_symlink(dir / "outside", dir / "link");
  struct Case {
    const char* path;
    bool ok;
  } cases[] = {
      {"a/b/c", true},      // three new levels
      {"a/b/c", true},      // all there
      {"a/b/d/e/", true},   // trailing separator
      {"g//h/i", true},     // doubled separator, new levels
      {"file", false},      // a file in the way
      {"file/sub", false},  // a file as a level above
      {"link", false},      // a link to a folder is no folder
  };
  for (const auto& c : cases) EXPECT_EQ(plat::make_dirs(at(c.path), 0700), c.ok) << c.path;
  for (const char* level : {"a", "a/b", "a/b/c", "a/b/d", "a/b/d/e", "g", "g/h", "g/h/i"}) {
    struct stat st{};
    ASSERT_EQ(lstat(at(level).c_str(), &st), 0) << level;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << level;
    // Checked on the upper levels too, since make_dirs must give its mode to every level it
    // creates and not just the last.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << level;
  }
  EXPECT_TRUE(fs::is_empty(dir / "outside"));
  EXPECT_FALSE(plat::make_dirs("", 0700));
}

TEST_F(FsOps, FileHoldsOnlyWhatAnAtomicWriteWouldLeave) {
  ASSERT_TRUE(plat::write_file_atomic(at("v"), "data", 0600));
  std::ofstream(dir / "outside/same") << "data";
  fs::create_symlink(dir / "outside/same", dir / "linked");
  ASSERT_TRUE(plat::write_file_atomic(at("loose"), "data", 0600));
  // Turns 0600 into 0640 and leaves the bytes alone, so the "loose" row can only fail on the mode.
  fs::permissions(dir / "loose", fs::perms::group_read, fs::perm_options::add);
  // "dat4" has the size of "data", so it gets past the size check and reaches the byte comparison;
  // "data!" and "" already differ in size.
  struct Case {
    const char* path;
    const char* data;
    bool holds;
  } cases[] = {
      {"v", "data", true},       {"v", "dat4", false},  // same size, other bytes
      {"v", "data!", false},     {"v", "", false},      {"loose", "data", false},  // mode 0640
      {"linked", "data", false},  // a link, even to the same bytes
      {"absent", "", false},     {"outside", "", false},  // a folder
  };
  for (const auto& c : cases) EXPECT_EQ(plat::file_holds(at(c.path), c.data, 0600), c.holds) << c.path << " " << c.data;
  // The same file that matched with 0600 must not match when another mode is asked for.
  EXPECT_FALSE(plat::file_holds(at("v"), "data", 0644));
}

}  // namespace
