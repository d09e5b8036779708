// Fixture of the front-door tests: a private copy of the built library in a temporary
// folder (so its ".conf", ".interop.plugin" and log are the test's own), loaded with
// dl_open and used only through C_GetFunctionList. Every TEST runs in a process of
// its own, so each gets a freshly loaded library.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "crypto/pkcs11.h"
#include "platform/platform.h"
#include "runtime/testing/log_test_util.h"

namespace fdtest {

namespace fs = std::filesystem;

class LoadedLibrary : public logtest::LogFixture {
 protected:
  void SetUp() override {
    LogFixture::SetUp();
    dir = root / "lib";
    fs::create_directories(dir);
    lib = dir / "libtavop11.so";
    fs::copy_file(TAVO_LIBRARY, lib);
    setenv("TAVO_REGISTRY_ROOT", (root / "registry").c_str(), 1);
    setenv("P11_MAINLUA", TAVO_SOURCE_DIR "/tests/pkcs11_e2e/stub_engine.lua", 1);
    unsetenv("STUB_INIT_RV");
    unsetenv("STUB_SLOT_EVENT");
    unsetenv("TAVO_TEST_PLUGIN_MODE");
  }

  // Loads the copy (after the test has written its files) and fetches its list.
  void load() {
    handle = plat::dl_open(lib.c_str());
    ASSERT_NE(handle, nullptr) << plat::dl_error();
    auto get = reinterpret_cast<CK_C_GetFunctionList>(plat::dl_sym(handle, "C_GetFunctionList"));
    ASSERT_NE(get, nullptr);
    ASSERT_EQ(get(&f), CKR_OK);
    ASSERT_NE(f, nullptr);
  }

  template <class F>
  F symbol(const char* name) {
    return reinterpret_cast<F>(plat::dl_sym(handle, name));
  }

  void write_conf(const std::string& text) { write(fs::path(lib.string() + ".conf"), text); }

  static void write(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
  }

  bool logged(const std::string& needle) const {
    for (const auto& l : written_lines())
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }

  // The library stays loaded: its threads-and-statics teardown is the process's exit.
  fs::path dir, lib;
  void* handle = nullptr;
  CK_FUNCTION_LIST_PTR f = nullptr;
};

}  // namespace fdtest
