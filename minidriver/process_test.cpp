// Load-time configuration, the PIN-expiry timer on a test clock and a recording CSP
// PIN cache, and the timer thread's end at unload.
#include "minidriver/process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "minidriver/card_internal.h"
#include "platform/hostquery.h"
#include "platform/platform.h"
#include "platform/registry.h"
#include "runtime/log.h"

namespace {

using namespace md;
using std::chrono::milliseconds;

// Atomic because the timer thread reads the clock through test_clock while the test body moves it.
std::atomic<int64_t> g_now{1000};
int64_t test_clock() { return g_now.load(); }

// Polls f every 5 ms, so the default 5000 gives 1000 tries. The final call after the loop catches
// a condition that came true during the last sleep.
template <class F>
bool eventually(F f, int ms = 5000) {
  for (int i = 0; i < ms / 5; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return f();
}

// Keys count only at column 0 and in exact case, and a carriage return before the newline does no
// harm. A value that cannot be used leaves the default: 0 for the lifetime, -1 for logging.
TEST(ProcessConfig, ConfLinesAsTheyStartTheLine) {
  const struct {
    const char* text;
    unsigned lifetime;
    int logging;
  } cases[] = {
      {"pinexpire=300\n", 300, -1},
      {" pinexpire=300\n", 0, -1},
      {"PinExpire=300\n", 0, -1},
      {"pinexpire=300\npinexpire=5\n", 5, -1},
      {"pinexpire=abc\n", 0, -1},
      {"pinexpire=300\r\nlogging=false\r\n", 300, 0},
      {"logging=false\nlogging=yes\n", 0, 1},
      {"logging=\n", 0, -1},
      {"", 0, -1},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.text);
    const AttachConfig got = parse_attach_config(in);
    EXPECT_EQ(c.lifetime, got.pin_lifetime) << c.text;
    EXPECT_EQ(c.logging, got.logging) << c.text;
  }
  // A 10-character marker comes first and an 8-character one second; only the second may be left
  // in the result.
  std::istringstream in("pinmarker=#TOOLONG#!\npinmarker=ABCDEFGH\n");
  EXPECT_EQ("ABCDEFGH", parse_attach_config(in).marker);
}

TEST(ProcessTimer, AfterTheLifetimeEveryReaderWithACardGetsTheMarker) {
  set_clock_for_tests(test_clock);
  plat::RecordingCspPinCache rec;
  plat::install_csp_pin_cache_for_tests(&rec);
  set_card_readers_for_tests([] { return std::vector<std::string>{"Tavo Sim 0 00 00"}; });
  globals().pin_lifetime.store(300);
  // The deadline is an absolute time on the test clock: login at 1000 plus a lifetime of 300.
  globals().pin_expiry.store(1300);  // a login at 1000
  start_pin_expiry_thread(milliseconds(5));
  // About ten ticks pass at 5 ms each while the clock stands at 1000, so silence here shows that
  // ticks alone do not fire.
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_TRUE(rec.calls().empty()) << "fired before its time";
  g_now.store(1299);
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_TRUE(rec.calls().empty());
  // The deadline is inclusive: nothing happens at 1299, but a clock equal to pin_expiry fires.
  g_now.store(1300);
  ASSERT_TRUE(eventually([&] { return rec.calls().size() >= 4; }));
  const std::string m = marker_pin();
  EXPECT_EQ(8u, m.size());
  // One reader gives four calls: a single acquire, the same marker set under 32 and 33, then the
  // release.
  EXPECT_EQ((std::vector<std::string>{"acquire \\\\.\\Tavo Sim 0 00 00\\|Velmor Trelwyn Middleware Provider|1|64",
                                      "set 32 " + m, "set 33 " + m, "release"}),
            rec.calls());
  // Zero means no deadline is armed, which is why moving the clock on to 5000 adds no calls.
  EXPECT_EQ(0, globals().pin_expiry.load());
  // nothing more until the next login
  g_now.store(5000);
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_EQ(4u, rec.calls().size());
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(stop_pin_expiry_thread(milliseconds(2000)));
  // Must end well below the 2000 ms bound, so a stop that merely waits out its bound fails here.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, milliseconds(1000));
  EXPECT_FALSE(pin_expiry_thread_running());
  // Uninstalled only after the join, since rec is a local object that the timer thread would
  // otherwise still reach.
  plat::install_csp_pin_cache_for_tests(nullptr);
  set_card_readers_for_tests(nullptr);
  set_clock_for_tests(nullptr);
}

// Runs the real attach and detach against a throwaway registry directory and a ".conf" file beside
// the running module.
class Attach : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's registry
    // directory.
    dir_ = std::filesystem::temp_directory_path() / ("md_attach_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_ / "HKLM");
    setenv("TAVO_REGISTRY_ROOT", dir_.c_str(), 1);
    conf_ = plat::this_module_path() + ".conf";
  }
  // The conf file lies beside the module, outside dir_, so it needs its own removal or it would
  // configure the next test.
  void TearDown() override {
    std::filesystem::remove(conf_);
    std::filesystem::remove_all(dir_);
  }
  void write_conf(const std::string& text) { std::ofstream(conf_) << text; }
  std::filesystem::path dir_;
  std::string conf_;
};

TEST_F(Attach, ConfStartsTheThreadAndDetachStopsIt) {
  write_conf("pinexpire=1\n");
  Cardmod_ProcessAttach();
  EXPECT_EQ(1u, globals().pin_lifetime.load());
  EXPECT_TRUE(pin_expiry_thread_running());
  Cardmod_ProcessDetach();
  EXPECT_FALSE(pin_expiry_thread_running());
}

TEST_F(Attach, RegistryValueNamedAfterTheLibraryWinsOverTheConf) {
  write_conf("logging=false\n");
  Cardmod_ProcessAttach();
  // set_log_enabled returns the previous state, so passing the expected value reads the switch
  // without changing it.
  EXPECT_EQ(0, set_log_enabled(0));  // the file switched it off
  const std::string name = std::filesystem::path(plat::this_module_path()).filename();
  ASSERT_TRUE(reg::set_dword(reg::HKLM, "SOFTWARE\\velmor\\LOG", name, 1));
  // The conf still says false on this second attach, so a result of 1 can come only from the
  // registry value.
  Cardmod_ProcessAttach();
  EXPECT_EQ(1, set_log_enabled(1));
  EXPECT_FALSE(pin_expiry_thread_running());
}

TEST_F(Attach, NoConfNoValueChangesNothing) {
  // Reading the switch means setting it, so the next line puts the old state back before the
  // attach.
  const int before = set_log_enabled(1);
  set_log_enabled(before);
  Cardmod_ProcessAttach();
  EXPECT_EQ(before, set_log_enabled(before));
  EXPECT_FALSE(pin_expiry_thread_running());
}

}  // namespace
