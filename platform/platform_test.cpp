/*
 * Runs the platform layer against the real system: the loader, the kernel's ids and clocks, forks,
 * and files in a scratch folder. Results are compared with an independent source where one exists,
 * such as std::filesystem, getpid or a direct gettid call. The file tests share a fixture that
 * makes a folder for each test and removes it afterwards. Several tests depend on order, because
 * they change permissions, a failure switch or kept ids and then ask again.
 */
#include "platform/platform.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;

TEST(Platform, PathsAreAbsoluteAndReal) {
  std::string exe = plat::exe_path();
  EXPECT_EQ(exe, fs::canonical("/proc/self/exe").string());
  // Linked statically into this test, the platform layer lives in the executable.
  EXPECT_EQ(plat::this_module_path(), exe);
  EXPECT_EQ(plat::current_dir(), fs::current_path().string());
  EXPECT_EQ(plat::module_path_of_address(nullptr), "");
}

TEST(Platform, ModulePathOfASharedLibrary) {
  void* h = plat::dl_open("libz.so.1");
  ASSERT_NE(h, nullptr) << plat::dl_error();
  void* fn = plat::dl_sym(h, "adler32");
  ASSERT_NE(fn, nullptr);
  std::string p = plat::module_path_of_address(fn);
  // Resolving the path again must change nothing, which shows that the name the loader knew was
  // already resolved through its links.
  EXPECT_EQ(p, fs::canonical(p).string());
  EXPECT_NE(p.find("libz.so"), std::string::npos);
  void* again = plat::dl_loaded("libz.so.1");
  // A library that is already loaded yields the same handle with one more reference, hence the two
  // closes below.
  EXPECT_EQ(again, h);
  plat::dl_close(again);
  plat::dl_close(h);
}

TEST(Platform, DynamicLoadingFailuresAreReported) {
  EXPECT_EQ(plat::dl_open("/nonexistent/libnothing.so"), nullptr);
  EXPECT_NE(plat::dl_error().find("libnothing"), std::string::npos);
  EXPECT_EQ(plat::dl_loaded("libnotloadedanywhere.so"), nullptr);
  // An empty path is refused before the loader is asked, since dlopen may take it to mean the main
  // program.
  EXPECT_EQ(plat::dl_open(""), nullptr);
  EXPECT_EQ(plat::dl_sym(nullptr, "x"), nullptr);
}

TEST(Platform, RandomBytesAndForcedFailure) {
  unsigned char a[64] = {}, b[64] = {};
  ASSERT_TRUE(plat::random_bytes(a, sizeof a));
  ASSERT_TRUE(plat::random_bytes(b, sizeof b));
  EXPECT_NE(0, memcmp(a, b, sizeof a));
  plat::random_force_failure(true);
  EXPECT_FALSE(plat::random_bytes(a, 1));
  // The switch affects the whole process, so it has to be turned off again for any code that needs
  // random bytes later.
  plat::random_force_failure(false);
  EXPECT_TRUE(plat::random_bytes(a, 1));
}

TEST(Platform, ClockThreadsAndTime) {
  uint64_t t0 = plat::monotonic_ms();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Allows one millisecond less than the time slept.
  EXPECT_GE(plat::monotonic_ms() - t0, 19u);
  EXPECT_EQ(plat::process_id(), static_cast<uint32_t>(getpid()));
  EXPECT_EQ(plat::thread_id(), plat::process_id());  // the main thread
  uint32_t other = 0;
  // The id is kept per thread, so the new thread must ask for its own and not see the one kept by
  // the main thread.
  std::thread([&] { other = plat::thread_id(); }).join();
  EXPECT_NE(other, plat::thread_id());
  auto t = plat::utc_now();
  EXPECT_GE(t.year, 2024);
  EXPECT_TRUE(t.month >= 1 && t.month <= 12);
}

// The ids are kept after the first question: a forked child, from the main thread
// and from another thread, must see its own, not its parent's.
TEST(Platform, IdsAfterFork) {
  // Both ids are asked for before forking so that they are already kept; otherwise the child would
  // simply ask the kernel and the test would prove nothing.
  const uint32_t parent = plat::process_id();
  (void)plat::thread_id();
  for (bool from_thread : {false, true}) {
    SCOPED_TRACE(from_thread ? "fork from a second thread" : "fork from the main thread");
    // WIFEXITED is false for -1, so a fork or wait that fails cannot look like a successful child
    // below.
    int status = -1;
    auto fork_and_check = [&] {
      // The second thread has its own kept thread id, which must also be filled before the fork.
      if (from_thread) (void)plat::thread_id();
      pid_t child = fork();
      if (child == 0) {
        // The child has a single thread, whichever thread forked it, so its thread id equals its
        // process id.
        bool ok = plat::process_id() == static_cast<uint32_t>(getpid()) && plat::process_id() != parent &&
                  plat::thread_id() == static_cast<uint32_t>(syscall(SYS_gettid)) &&
                  plat::thread_id() == plat::process_id();
        // Leaves at once, without running the parent's exit handlers or the remaining tests in the
        // child; the exit status carries the verdict.
        _exit(ok ? 0 : 1);
      }
      ASSERT_GT(child, 0);
      ASSERT_EQ(child, waitpid(child, &status, 0));
    };
    if (from_thread)
      std::thread(fork_and_check).join();
    else
      fork_and_check();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // Forgetting the ids happens in the child's copy of memory, so the parent's value is unchanged.
  EXPECT_EQ(parent, plat::process_id());
}

TEST(Platform, RecursiveMutexInStaticStorage) {
  static plat::RecursiveMutex m;
  plat::RecursiveLock a(m);
  plat::RecursiveLock b(m);  // same thread again: no deadlock
  SUCCEED();
}

TEST(Platform, VersionData) {
  // Starts with nonzero parts so that the zeros checked next must have been written by the call.
  uint16_t v[4] = {9, 9, 9, 9};
  EXPECT_EQ(plat::file_version("/nonexistent", v), 0);
  EXPECT_EQ(v[0] + v[1] + v[2] + v[3], 0);
  EXPECT_EQ(plat::file_version("/bin/sh", v), 1);  // exists, carries no version
  EXPECT_EQ(v[0] + v[1] + v[2] + v[3], 0);
  EXPECT_EQ(plat::file_version(plat::this_module_path(), v), 1);
  EXPECT_EQ(v[0], TAVO_VERSION_MAJOR);
  std::string s;
  EXPECT_FALSE(plat::file_version_string("/bin/sh", "ProductName", &s));
  plat::OsVersion os;
  ASSERT_TRUE(plat::os_version(&os));
  EXPECT_GT(os.major, 0u);
  EXPECT_NE(os.csd.find("Linux"), std::string::npos);
}

class PlatformFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep runs and tests going on at the same time out of each
    // other's folders.
    dir = fs::temp_directory_path() / ("plat-" + std::to_string(getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST_F(PlatformFiles, AppendCreatesPrivateFileAndRefusesLinks) {
  std::string p = (dir / "a.log").string();
  bool created = false;
  plat::File f = plat::open_append_private(p, &created);
  ASSERT_NE(f, plat::kNoFile);
  EXPECT_TRUE(created);
  EXPECT_TRUE(plat::write_all(f, "abc", 3));
  plat::close_file(f);
  EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  f = plat::open_append_private(p, &created);
  EXPECT_FALSE(created);
  EXPECT_TRUE(plat::write_all(f, "de", 2));
  // Three bytes and then two more: a size of 5 shows that the second open appended instead of
  // truncating.
  EXPECT_EQ(plat::file_size(f), 5);
  plat::close_file(f);
  plat::File r = plat::open_read(p);
  char buf[3];
  // The file holds "abcde". Three bytes from offset 2 are "cde", while from offset 4 only "e" is
  // left, so the next read fails.
  ASSERT_TRUE(plat::read_at(r, 2, buf, 3));
  EXPECT_EQ(std::string(buf, 3), "cde");
  EXPECT_FALSE(plat::read_at(r, 4, buf, 3));  // short read
  plat::close_file(r);

  fs::path victim = dir / "victim";
  // The target's text is read back at the end to show that the refused open wrote nothing through
  // the link.
  std::ofstream(victim) << "keep";
  fs::create_symlink(victim, dir / "link.log");
  EXPECT_EQ(plat::open_append_private((dir / "link.log").string(), &created), plat::kNoFile);
  EXPECT_EQ(plat::open_read((dir / "link.log").string()), plat::kNoFile);
  std::string text;
  ASSERT_TRUE(plat::read_file(victim.string(), &text));
  EXPECT_EQ(text, "keep");
}

TEST_F(PlatformFiles, OwnDirAndPrivateFile) {
  EXPECT_TRUE(plat::is_own_dir(dir.string()));
  EXPECT_FALSE(plat::is_own_dir((dir / "missing").string()));
  fs::create_directory_symlink(dir, dir / "dirlink");
  EXPECT_FALSE(plat::is_own_dir((dir / "dirlink").string()));  // a link is not the folder
  EXPECT_TRUE(plat::is_dir((dir / "dirlink").string()));

  fs::path k = dir / "k";
  std::ofstream(k) << "x";
  // Set explicitly, because the mode of a new file depends on the umask and could already include
  // group write.
  fs::permissions(k, fs::perms::owner_read | fs::perms::owner_write);
  std::string why;
  EXPECT_TRUE(plat::is_private_file(k.string(), &why)) << why;
  fs::permissions(k, fs::perms::group_write, fs::perm_options::add);
  EXPECT_FALSE(plat::is_private_file(k.string(), &why));
  EXPECT_NE(why.find("writable"), std::string::npos);
  EXPECT_FALSE(plat::is_private_file(dir.string(), &why));
  EXPECT_FALSE(plat::is_private_file((dir / "none").string(), &why));
}

// Settings files: only regular files, and a FIFO or folder in a file's place is
// refused at once instead of waiting for a writer; a leading UTF-8 byte-order mark is
// dropped, nothing else is.
TEST_F(PlatformFiles, SettingsFilesAreRegularFilesReadWithoutWaiting) {
  const fs::path fifo = dir / "fifo.conf", link = dir / "link.conf", bom = dir / "bom.conf";
  // Nothing opens this FIFO for writing, so an ordinary blocking open for reading would never
  // return.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::ofstream(bom, std::ios::binary) << "\xEF\xBB\xBFmt=Enabled\n";
  fs::create_symlink(bom, link);
  fs::permissions(bom, fs::perms::owner_read | fs::perms::owner_write);
  // Two marks in a row, of which one must remain; the next file has only the first two bytes of a
  // mark and must stay as it is.
  std::ofstream(dir / "two.conf", std::ios::binary) << "\xEF\xBB\xBF\xEF\xBB\xBFx";
  std::ofstream(dir / "part.conf", std::ios::binary) << "\xEF\xBBx";
  const struct {
    fs::path path;
    bool ok;
    const char* text;  // or the reason
  } cases[] = {
      {bom, true, "mt=Enabled\n"},
      {link, true, "mt=Enabled\n"},  // a settings file may be a link to one
      {dir / "two.conf", true, "\xEF\xBB\xBFx"},
      {dir / "part.conf", true, "\xEF\xBBx"},
      {fifo, false, "not a regular file"},
      {dir, false, "not a regular file"},
      {dir / "missing.conf", false, "cannot open"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    std::string text, why;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(plat::read_settings_file(c.path.string(), false, &text, &why), c.ok);
    // A generous bound: it is meant to catch waiting, not to measure speed.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    if (c.ok)
      EXPECT_EQ(text, c.text);
    else
      EXPECT_NE(why.find(c.text), std::string::npos) << why;
  }
  // The private rules are checked on the file opened.
  std::string text, why;
  EXPECT_TRUE(plat::read_settings_file(bom.string(), true, &text, &why)) << why;
  // The file becomes writable by others and is then read through the link, so the refusal shows
  // that the target's mode is judged, not the link's.
  fs::permissions(bom, fs::perms::others_write, fs::perm_options::add);
  EXPECT_FALSE(plat::read_settings_file(link.string(), true, &text, &why));
  EXPECT_NE(why.find("writable"), std::string::npos) << why;
  // Without following links, for files that must not be one (registry values, cache).
  EXPECT_FALSE(plat::read_regular_file(link.string(), false, false, &text, &why));
  // A FIFO is not a link, so O_NOFOLLOW lets it through and the check on the file type has to
  // refuse it.
  EXPECT_FALSE(plat::read_regular_file(fifo.string(), false, false, &text, &why));
}
