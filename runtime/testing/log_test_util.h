// Test fixture for the log: a private folder standing in for TEMP with a "zelog"
// folder, a 0600 settings file with fresh test values, and an independent
// decipherer (OpenSSL's triple-DES CFB-64) for what the log wrote.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "runtime/log.h"
#include "runtime/settings.h"
#include "runtime/testing/hex.h"

namespace logtest {

namespace fs = std::filesystem;

inline std::string hex(const std::string& b) { return bytes_hex(b); }

inline std::string random_string(size_t n) {
  std::string s(n, '\0');
  EXPECT_TRUE(plat::random_bytes(s.data(), n));
  return s;
}

inline std::string read_all(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// CFB-64 decryption of `body` with OpenSSL, in one pass.
inline std::string openssl_decipher(const std::string& key, const std::string& iv, const std::string& body) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string out(body.size() + 16, '\0');
  int n = 0, m = 0;
  EVP_DecryptInit_ex(ctx, EVP_des_ede3_cfb64(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(iv.data()));
  EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                    reinterpret_cast<const unsigned char*>(body.data()), static_cast<int>(body.size()));
  EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &m);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n + m));
  return out;
}

// Lines of `text` (without "\n"); a last piece without line end is kept.
inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t e = text.find('\n', pos);
    if (e == std::string::npos) e = text.size();
    out.push_back(text.substr(pos, e - pos));
    pos = e + 1;
  }
  return out;
}

inline const std::regex& prefix_re() {
  static const std::regex re(R"(^\[\d{4,},\d{8,}\] )");
  return re;
}

// The line without its "[tid,ms] " prefix; empty optional-like flag when none.
inline bool strip_prefix(const std::string& line, std::string* rest) {
  std::smatch m;
  if (!std::regex_search(line, m, prefix_re())) return false;
  *rest = line.substr(static_cast<size_t>(m.length(0)));
  return true;
}

class LogFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kEnv) {
      const char* v = getenv(name);
      saved_env.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    base = fs::temp_directory_path();
    root = base / ("logtest-" + std::to_string(getpid()) + "-" + hex(random_string(4)));
    fs::create_directories(root / "zelog");
    fs::permissions(root, fs::perms::owner_all, fs::perm_options::replace);
    fs::create_directories(root / "home");
    key = random_string(24);
    iv = random_string(8);
    salt = random_string(8);
    code = "";
    for (unsigned char c : random_string(8)) code += static_cast<char>('0' + c % 10);
    write_keys(true);
    setenv("TEMP", root.c_str(), 1);
    setenv("HOME", (root / "home").c_str(), 1);  // keeps the per-user fallback inside the test
    unsetenv("LOCALAPPDATA");
    unsetenv("TMPDIR");
    unsetenv("USE_CLEARTEXT_LOG");
    log_reset_for_tests();
  }

  // The next test in this process must find TEMP and the others as they were, not
  // pointing into the folder removed here.
  void TearDown() override {
    log_reset_for_tests();
    for (const auto& [name, value] : saved_env) {
      if (value)
        setenv(name, value->c_str(), 1);
      else
        unsetenv(name);
    }
    saved_env.clear();
    settings::reload();
    std::error_code ec;
    fs::current_path(base, ec);
    fs::remove_all(root, ec);
  }

  // Writes the settings file; `with_code` adds the plain-text access code.
  void write_keys(bool with_code, bool with_key = true) {
    fs::path p = root / "test.keys";
    {
      std::ofstream f(p, std::ios::trunc);
      f << "# test values, generated per run\n";
      if (with_key) f << "log_key=" << hex(key) << "\n";
      f << "log_iv=" << hex(iv) << "\nlog_salt=" << hex(salt) << "\n";
      if (with_code) f << "log_cleartext_code=" << code << "\n";
    }
    fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    setenv("TAVO_KEYS_FILE", p.c_str(), 1);
    settings::reload();
  }

  // Every log file below `dir` (recursively), once what waits in memory is written.
  std::vector<fs::path> log_files(const fs::path& dir) const {
    log_flush();
    return files_below(dir);
  }

  // The one log file of this test, read whole (what waits in memory written first).
  std::string the_file(bool flush = true) const {
    if (flush) log_flush();
    auto files = files_below(root / "zelog");
    EXPECT_EQ(files.size(), 1u);
    return files.empty() ? std::string() : read_all(files[0]);
  }

  std::string deciphered(bool flush = true) const {
    std::string f = the_file(flush);
    if (f.size() < 16) return {};
    return openssl_decipher(key, iv, f.substr(16));
  }

  // The text of the lines written after the header block, prefixes removed.
  std::vector<std::string> written_lines(bool flush = true) const {
    std::vector<std::string> out;
    for (const auto& l : split_lines(deciphered(flush))) {
      std::string rest;
      if (strip_prefix(l, &rest)) out.push_back(rest);
    }
    return out;
  }
  // Only the lines already in the file: those waiting in memory stay there.
  std::vector<std::string> lines_in_file() const { return written_lines(false); }

  fs::path base, root;
  std::string key, iv, salt, code;

 private:
  static constexpr const char* kEnv[] = {"TEMP", "HOME", "LOCALAPPDATA", "TMPDIR", "USE_CLEARTEXT_LOG",
                                         "TAVO_KEYS_FILE"};
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_env;

  static std::vector<fs::path> files_below(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator();
         it.increment(ec))
      if (it->is_regular_file() && it->path().string().ends_with(".log.bin")) out.push_back(it->path());
    return out;
  }
};

}  // namespace logtest
