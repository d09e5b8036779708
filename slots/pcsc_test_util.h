// Test fixture for the PC/SC pieces: the log fixture's private folder and settings
// (plus a fresh altscard trust key), a module path inside that folder, and handles to
// the scriptable fake PC/SC libraries built beside the tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/platform.h"
#include "runtime/testing/log_test_util.h"
#include "runtime/settings.h"
#include "slots/winscard_loader.h"

namespace pcsctest {

namespace fs = std::filesystem;

inline std::string fake_path(const std::string& variant) {
  return std::string(FAKEPCSC_DIR) + "/lib" + variant + ".so";
}

// One loaded fake library, steered through its control functions.
class FakeLib {
 public:
  FakeLib() = default;
  explicit FakeLib(const std::string& path) { open(path); }
  ~FakeLib() {
    if (h_) plat::dl_close(h_);
  }
  FakeLib(const FakeLib&) = delete;
  FakeLib& operator=(const FakeLib&) = delete;

  void open(const std::string& path) {
    h_ = plat::dl_open(path.c_str());
    ASSERT_NE(h_, nullptr) << plat::dl_error();
    control_ = reinterpret_cast<void (*)(const char*)>(plat::dl_sym(h_, "fakepcsc_control"));
    calls_ = reinterpret_cast<const char* (*)()>(plat::dl_sym(h_, "fakepcsc_calls"));
    holding_ = reinterpret_cast<int (*)()>(plat::dl_sym(h_, "fakepcsc_holding"));
    open_cards_ = reinterpret_cast<int (*)()>(plat::dl_sym(h_, "fakepcsc_open_cards"));
    ASSERT_TRUE(control_ && calls_ && holding_ && open_cards_);
    control("reset");
  }
  void* handle() const { return h_; }
  void* sym(const char* name) const { return plat::dl_sym(h_, name); }
  void control(const std::string& text) const { control_(text.c_str()); }
  std::string calls() const { return calls_(); }
  bool holding() const { return holding_() != 0; }
  int open_cards() const { return open_cards_(); }
  // Calls recorded whose name (before any "(") is `name`.
  int count(const std::string& name) const {
    int n = 0;
    std::string all = " " + calls() + " ";
    for (size_t p = 0; (p = all.find(" " + name, p)) != std::string::npos; ++p) {
      char next = all[p + 1 + name.size()];
      if (next == ' ' || next == '(') ++n;
    }
    return n;
  }

 private:
  void* h_ = nullptr;
  void (*control_)(const char*) = nullptr;
  const char* (*calls_)() = nullptr;
  int (*holding_)() = nullptr;
  int (*open_cards_)() = nullptr;
};

class PcscFixture : public logtest::LogFixture {
 protected:
  void SetUp() override {
    LogFixture::SetUp();
    trust_key = logtest::random_string(24);
    fs::path keys = root / "test.keys";
    {
      std::ofstream f(keys, std::ios::app);
      f << "altscard_trust_key=" << logtest::hex(trust_key) << "\n";
    }
    settings::reload();
    module_dir = root / "lib";
    fs::create_directories(module_dir);
    module_path = (module_dir / "libtavop11.so").string();
  }

  void TearDown() override {
    winscard_detail::reset_for_tests();
    LogFixture::TearDown();
  }

  // Log lines (without prefix) that contain `part`.
  int log_count(const std::string& part) const {
    if (log_files(root / "zelog").empty()) return 0;
    auto lines = written_lines();
    return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                          [&](const std::string& l) { return l.find(part) != std::string::npos; }));
  }

  std::string trust_key;
  fs::path module_dir;
  std::string module_path;
};

}  // namespace pcsctest
