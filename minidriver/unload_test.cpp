// The PIN-expiry thread of a loaded library ends when the library is unloaded.
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

// Counts the threads of this process: Linux keeps one numeric entry per thread in /proc/self/task,
// and the dot test drops "." and "..".
int thread_count() {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

// Polls f every 5 ms, so 3000 gives 600 tries, plus a last one after the final sleep. Sleeps may
// overrun, so ms is not a strict limit.
template <class F>
bool eventually(F f, int ms) {
  for (int i = 0; i < ms / 5; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return f();
}

TEST(ProcessUnload, TheTimerThreadEndsWhenTheLibraryIsUnloaded) {
  const auto dir = std::filesystem::temp_directory_path() / ("md_unload_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto lib = dir / "libtavop11.so";
  std::filesystem::copy_file(TAVO_LIBRARY, lib);
  std::ofstream(lib.string() + ".conf") << "pinexpire=60\n";
  // Taken before dlopen, so a thread the library starts shows as a rise.
  const int before = thread_count();
  void* h = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(nullptr, h) << dlerror();
  EXPECT_TRUE(eventually([&] { return thread_count() > before; }, 3000));
  dlclose(h);
  // Polled, because the task entry may outlast dlclose briefly.
  EXPECT_TRUE(eventually([&] { return thread_count() == before; }, 3000)) << thread_count() << " vs " << before;
  std::filesystem::remove_all(dir);
}

}  // namespace
