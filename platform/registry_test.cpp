/*
 * Exercises the registry through its public calls and then looks at the folders and files beneath,
 * to check both the answers and what is left on disk. Each fixture test points TAVO_REGISTRY_ROOT
 * at a fresh temporary folder, so neither the user's keys nor those under /etc are touched. On
 * disk, key "a" of HKCU is the folder reg/HKCU/ka and value "v" in it the file vv, which is how
 * tests plant links, change owners and compare inodes behind the store's back. The variable
 * belongs to the whole process, so these tests must not run at the same time within one process.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/fsops.h"

namespace fs = std::filesystem;

namespace {

class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("regtest-" + plat::unique_name());
    fs::create_directories(dir);
    // The store reads the variable on every call, so the new root counts at once. The folder "reg"
    // itself is not made here: the first write creates it.
    setenv("TAVO_REGISTRY_ROOT", (dir / "reg").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("TAVO_REGISTRY_ROOT");
    fs::remove_all(dir);
  }
  fs::path dir;
};

TEST_F(Registry, KeyAndValueNamesIgnoreCase) {
  ASSERT_TRUE(reg::set_string(reg::HKCU, "SOFTWARE\\Velmor\\log", "Level", "3"));
  std::string v;
  EXPECT_TRUE(reg::get_string(reg::HKCU, "software\\VELMOR\\LOG", "LEVEL", &v));
  EXPECT_EQ(v, "3");
  // Differs from the first call in case and in the separator, yet must reach the same file. The
  // listings below, with a single lower-case name each, show that no second key or value was made.
  ASSERT_TRUE(reg::set_string(reg::HKCU, "Software/velmor/Log", "level", "4"));  // the same value again
  EXPECT_TRUE(reg::get_string(reg::HKCU, "SOFTWARE\\Velmor\\log", "Level", &v));
  EXPECT_EQ(v, "4");
  EXPECT_EQ(reg::list_values(reg::HKCU, "software\\velmor\\log"), std::vector<std::string>{"level"});
  EXPECT_EQ(reg::list_subkeys(reg::HKCU, "SOFTWARE"), std::vector<std::string>{"velmor"});
  // The two roots are apart.
  EXPECT_FALSE(reg::get_string(reg::HKLM, "SOFTWARE\\Velmor\\log", "Level", &v));
}

TEST_F(Registry, EveryTypeRoundTrips) {
  // The length is given because the bytes include NULs, at which a plain C string would end.
  const std::string bin("\x00\x01\xff\x00z", 5);
  struct Case {
    reg::Type type;
    std::string data;
  } cases[] = {{reg::REG_SZ, "text"},
               {reg::REG_EXPAND_SZ, "%HOME%/x"},
               {reg::REG_DWORD, std::string("\x78\x56\x34\x12", 4)},
               {reg::REG_BINARY, bin},
               {reg::REG_MULTI_SZ, std::string("a\0bc\0\0", 6)},
               {reg::REG_BINARY, ""}};
  int i = 0;
  for (const auto& c : cases) {
    // The values are named v0 to v5 after their place in the table, and the checks below rely on
    // that order: v0 is the text, v1 the expandable text, v2 the number and v4 the list.
    // Reordering the cases means changing those names too.
    std::string name = "v" + std::to_string(i++);
    ASSERT_TRUE(reg::set_value(reg::HKCU, "k", name, reg::Value{c.type, c.data}));
    reg::Value got;
    ASSERT_TRUE(reg::get_value(reg::HKCU, "k", name, &got)) << name;
    EXPECT_EQ(got.type, c.type) << name;
    EXPECT_EQ(got.data, c.data) << name;
  }
  uint32_t d = 0;
  EXPECT_TRUE(reg::get_dword(reg::HKCU, "k", "v2", &d));
  // The lowest byte is stored first, so 78 56 34 12 reads back as 0x12345678.
  EXPECT_EQ(d, 0x12345678u);
  std::vector<std::string> multi;
  EXPECT_TRUE(reg::get_multi_string(reg::HKCU, "k", "v4", &multi));
  // Of the six stored bytes, the NULs after "a" and "bc" end those texts, and the last NUL is an
  // empty text that ends the list.
  EXPECT_EQ(multi, (std::vector<std::string>{"a", "bc"}));
  ASSERT_TRUE(reg::set_multi_string(reg::HKCU, "k", "m", {"x", "yz"}));
  EXPECT_TRUE(reg::get_multi_string(reg::HKCU, "k", "m", &multi));
  EXPECT_EQ(multi, (std::vector<std::string>{"x", "yz"}));
  EXPECT_FALSE(reg::set_multi_string(reg::HKCU, "k", "m", {"x", ""}));  // an empty text would end the list
  // Typed readers refuse the other types.
  std::string s;
  reg::Type t;
  EXPECT_FALSE(reg::get_string(reg::HKCU, "k", "v2", &s));
  EXPECT_FALSE(reg::get_dword(reg::HKCU, "k", "v0", &d));
  EXPECT_TRUE(reg::get_string(reg::HKCU, "k", "v1", &s, &t));
  EXPECT_EQ(t, reg::REG_EXPAND_SZ);
  reg::Value none;
  EXPECT_FALSE(reg::get_value(reg::HKCU, "k", "absent", &none));
}

TEST_F(Registry, NamesNeverLeaveTheRoot) {
  // Dots and separators are escaped in file names, so ".." is stored as "v%2E%2E". The empty name
  // is valid as well and gives the file "v".
  for (const char* name : {"..", "../../escape", "a/b", ".hidden", "", "x\\y"}) {
    ASSERT_TRUE(reg::set_string(reg::HKCU, "k", name, name)) << name;
    std::string v;
    EXPECT_TRUE(reg::get_string(reg::HKCU, "k", name, &v)) << name;
    EXPECT_EQ(v, name);
  }
  // Here the dots are key levels: each ".." becomes a folder "k%2E%2E" one level further down, not
  // a step up.
  ASSERT_TRUE(reg::set_dword(reg::HKCU, "..\\..\\..\\up", "x", 1));
  for (auto& e : fs::recursive_directory_iterator(dir / "reg"))
    EXPECT_EQ(e.path().string().rfind((dir / "reg" / "HKCU").string(), 0), 0u) << e.path();
  // Six names must give six files; fewer would mean that two names share an encoding. The number
  // set above lies in another key and does not count.
  EXPECT_EQ(reg::list_values(reg::HKCU, "k").size(), 6u);
}

TEST_F(Registry, DeleteTreeTakesSubkeysAndKeepsTheParent) {
  ASSERT_TRUE(reg::set_dword(reg::HKCU, "a", "keep", 1));
  ASSERT_TRUE(reg::set_dword(reg::HKCU, "a\\b", "x", 2));
  ASSERT_TRUE(reg::set_dword(reg::HKCU, "a\\b\\c\\d", "y", 3));
  // Given in the other case, and with a nested subkey below it, so one call must find the folder
  // and take the whole branch.
  EXPECT_TRUE(reg::delete_tree(reg::HKCU, "A\\B"));
  EXPECT_FALSE(reg::key_exists(reg::HKCU, "a\\b"));
  EXPECT_FALSE(reg::key_exists(reg::HKCU, "a\\b\\c\\d"));
  uint32_t v = 0;
  EXPECT_TRUE(reg::get_dword(reg::HKCU, "a", "keep", &v));
  EXPECT_TRUE(reg::delete_tree(reg::HKCU, "a\\b"));  // already gone
  EXPECT_FALSE(reg::delete_tree(reg::HKCU, ""));     // never the whole root
  EXPECT_TRUE(reg::delete_value(reg::HKCU, "a", "keep"));
  EXPECT_FALSE(reg::delete_value(reg::HKCU, "a", "keep"));
  // Nothing is left behind in the folder (no doomed trees, no temporaries).
  std::vector<std::string> names;
  // delete_tree renames the doomed folder to a sibling before removing it, so leftovers of "a\b"
  // would lie in "ka". The value "keep" is gone by now too, which is why the folder must be empty.
  ASSERT_TRUE(plat::list_dir((dir / "reg" / "HKCU" / "ka").string(), &names));
  EXPECT_TRUE(names.empty());
}

TEST_F(Registry, ConcurrentWritersNeverTearAValue) {
  constexpr int kWriters = 4;
  constexpr size_t kSize = 256 * 1024;  // large enough that a torn write would show
  // The value has to exist before the reader starts, because the reader treats a failed read as an
  // error.
  ASSERT_TRUE(reg::set_value(reg::HKCU, "k", "v", reg::Value{reg::REG_BINARY, std::string(kSize, 'a')}));
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([w, &stop] {
      // Each writer fills the whole value with one letter of its own, "a" to "d", so a second
      // letter in a value read back betrays a mixture of two writes.
      std::string data(kSize, static_cast<char>('a' + w));
      for (int i = 0; i < 40 && !stop; ++i)
        EXPECT_TRUE(reg::set_value(reg::HKCU, "k", "v", reg::Value{reg::REG_BINARY, data}));
    });
  int reads = 0;
  std::thread reader([&] {
    while (!stop) {
      reg::Value v;
      ASSERT_TRUE(reg::get_value(reg::HKCU, "k", "v", &v));
      ASSERT_EQ(v.data.size(), kSize);
      ASSERT_EQ(v.data.find_first_not_of(v.data[0]), std::string::npos) << "torn value";
      ++reads;
    }
  });
  for (auto& t : writers) t.join();
  // Set only after the writers are joined, so that the reader keeps reading for as long as they
  // write.
  stop = true;
  reader.join();
  // Without a single read the test would have shown nothing.
  EXPECT_GT(reads, 0);
  EXPECT_EQ(reg::list_values(reg::HKCU, "k"), std::vector<std::string>{"v"});  // no temporaries left
}

// A value stored again as it is stays the same file (a rename over it would make the
// file system write it out at once); anything else is replaced whole, as before.
TEST_F(Registry, ValueStoredAgainUnchangedIsLeftAsItIs) {
  const fs::path file = dir / "reg" / "HKCU" / "kk" / "vv";
  // A replacement is a new file renamed into place and so has another inode, while a value left
  // alone keeps its own. lstat looks at the entry itself, not at a link's target; 0 stands for no
  // file.
  auto inode = [&] {
    struct stat st{};
    return lstat(file.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  ASSERT_TRUE(reg::set_string(reg::HKCU, "k", "v", "same"));
  const auto first = inode();
  ASSERT_TRUE(reg::set_string(reg::HKCU, "k", "v", "same"));
  EXPECT_EQ(inode(), first);
  // Another text, another type, or a file that is not as this store writes it: replaced.
  ASSERT_TRUE(reg::set_string(reg::HKCU, "k", "v", "other"));
  EXPECT_NE(inode(), first);
  // The text stays the same and only the type differs. The type is part of the file's content, so
  // the comparison fails and the value is written again.
  ASSERT_TRUE(reg::set_string(reg::HKCU, "k", "v", "other", reg::REG_EXPAND_SZ));
  reg::Type type = reg::REG_NONE;
  std::string v;
  EXPECT_TRUE(reg::get_string(reg::HKCU, "k", "v", &v, &type));
  EXPECT_EQ(type, reg::REG_EXPAND_SZ);
  // The content still matches, but the mode is no longer 0600, and set_value asks for both before
  // it leaves a file alone.
  fs::permissions(file, fs::perms::others_read, fs::perm_options::add);
  ASSERT_TRUE(reg::set_string(reg::HKCU, "k", "v", "other", reg::REG_EXPAND_SZ));
  EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  // A link in the value's place is replaced, never written through.
  fs::create_directories(dir / "outside");
  // The copy holds exactly the bytes about to be stored, so a comparison that followed the link
  // would find nothing to do and leave the link standing.
  fs::copy_file(file, dir / "outside" / "copy");
  fs::remove(file);
  fs::create_symlink(dir / "outside" / "copy", file);
  ASSERT_TRUE(reg::set_string(reg::HKCU, "k", "v", "other", reg::REG_EXPAND_SZ));
  EXPECT_FALSE(fs::is_symlink(file));
  EXPECT_TRUE(fs::is_regular_file(file));
  EXPECT_EQ(fs::file_size(dir / "outside" / "copy"), fs::file_size(file));
  EXPECT_EQ(reg::list_values(reg::HKCU, "k"), std::vector<std::string>{"v"});  // no temporaries left
}

// A link where a key's folder should be is no key: nothing is written through it.
TEST_F(Registry, KeyFolderThatIsALinkIsRefused) {
  // The parent must be a real folder first, so that the link is the last level, "kb", and the root
  // check passes. The refusal then has to come from ensure_key and not from key_folder.
  ASSERT_TRUE(reg::create_key(reg::HKCU, "a"));
  fs::create_directories(dir / "outside");
  fs::create_directory_symlink(dir / "outside", dir / "reg" / "HKCU" / "ka" / "kb");
  EXPECT_FALSE(reg::create_key(reg::HKCU, "a\\b"));
  EXPECT_FALSE(reg::set_dword(reg::HKCU, "a\\b", "x", 1));
  EXPECT_TRUE(fs::is_empty(dir / "outside"));
}

// A root another user made (and left open to all) is neither a cache to write into
// nor a source of values; nor is a link standing where the root should be.
TEST_F(Registry, RefusesARootThatIsNotTheUsersOwnFolder) {
  const fs::path hkcu = dir / "reg" / "HKCU";
  const fs::path own = dir / "elsewhere";
  fs::create_directories(own);
  fs::create_directories(dir / "reg");
  // The target belongs to the user, so the refusal is due to the link and not to the owner.
  fs::create_directory_symlink(own, hkcu);
  std::string v;
  EXPECT_FALSE(reg::set_string(reg::HKCU, "k", "v", "x"));
  EXPECT_TRUE(fs::is_empty(own));
  // Removes just the link; the next write then creates a real root folder in its place.
  fs::remove(hkcu);

  ASSERT_TRUE(reg::set_string(reg::HKCU, "k", "v", "planted"));
  // The link half has run by now; only the change of owner needs privileges.
  if (geteuid() != 0) GTEST_SKIP() << "giving the root to another user needs root";
  ASSERT_EQ(chown(hkcu.c_str(), 65534, 65534), 0);
  // Open to all, so that the refusals below come from the ownership check and not from missing
  // access rights.
  fs::permissions(hkcu, fs::perms::all);
  EXPECT_FALSE(reg::get_string(reg::HKCU, "k", "v", &v));
  EXPECT_FALSE(reg::key_exists(reg::HKCU, "k"));
  EXPECT_TRUE(reg::list_values(reg::HKCU, "k").empty());
  EXPECT_FALSE(reg::set_string(reg::HKCU, "k2", "v", "x"));
  EXPECT_FALSE(reg::create_key(reg::HKCU, "k3"));
  // A refused write must not leave a key folder behind either.
  EXPECT_FALSE(fs::exists(hkcu / "kk2"));
  EXPECT_FALSE(fs::exists(hkcu / "kk3"));
  // The same folder back in the user's hands is used again.
  ASSERT_EQ(chown(hkcu.c_str(), geteuid(), getegid()), 0);
  // The root is checked anew on each call, so the earlier refusals leave no trace and the value
  // stored before the change of owner is readable again.
  EXPECT_TRUE(reg::get_string(reg::HKCU, "k", "v", &v));
  EXPECT_EQ(v, "planted");
}

TEST_F(Registry, DefaultRoots) {
  // The override goes before the defaults in root_path and would hide them. Only paths are
  // computed here; no folder is created.
  unsetenv("TAVO_REGISTRY_ROOT");
  setenv("XDG_CONFIG_HOME", "/cfg", 1);
  EXPECT_EQ(reg::root_path(reg::HKCU), "/cfg/tavop11/registry");
  // With this variable gone, the choice falls to HOME. The HKLM path depends on neither.
  unsetenv("XDG_CONFIG_HOME");
  std::string home = getenv("HOME") ? getenv("HOME") : "";
  setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(reg::root_path(reg::HKCU), "/home/someone/.config/tavop11/registry");
  setenv("HOME", home.c_str(), 1);
  EXPECT_EQ(reg::root_path(reg::HKLM), "/etc/tavop11/registry");
}

}  // namespace
