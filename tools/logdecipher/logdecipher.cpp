// tavo-logdecipher: prints the text of log files written by the library. Key and
// IV come from the installation's settings file (--keys FILE, else TAVO_KEYS_FILE).
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/des.h"
#include "platform/platform.h"
#include "runtime/settings.h"

namespace {

constexpr char kInitText[] = "Log file initialized...";

const char kUsage[] =
    "usage: tavo-logdecipher [--keys FILE] [--force] LOGFILE...\n"
    "Prints the text of each log file. The settings file (--keys, else TAVO_KEYS_FILE)\n"
    "supplies log_key and log_iv. --force prints even when the text does not start\n"
    "as a log does (wrong key or damaged file).\n";

struct Keys {
  // decipher reads 24 bytes of key and 8 of iv, so both must be at least that long. The salt may
  // stay empty.
  std::string key, iv, salt;
};

bool load_keys(const std::string& path, Keys* k) {
  std::string why, text, bad;
  if (!plat::file_exists(path)) {
    std::fprintf(stderr, "tavo-logdecipher: no settings file %s\n", path.c_str());
    return false;
  }
  if (!plat::read_settings_file(path, true, &text, &why)) {
    std::fprintf(stderr, "tavo-logdecipher: settings file %s refused: %s\n", path.c_str(), why.c_str());
    return false;
  }
  for (const char* name : {"log_key", "log_iv"}) {
    std::string* out = std::strcmp(name, "log_key") == 0 ? &k->key : &k->iv;
    if (!settings::parse(text, name, out, &bad)) {
      std::fprintf(stderr, "tavo-logdecipher: %s: no valid %s%s%s\n", path.c_str(), name, bad.empty() ? "" : ": ",
                   bad.c_str());
      return false;
    }
  }
  // The result is ignored because the salt is optional: it takes no part in deciphering, and
  // without it print_log merely skips its comparison.
  settings::parse(text, "log_salt", &k->salt, &bad);
  return true;
}

// CFB-64 with 64-bit feedback, the whole body in one pass.
std::string decipher(const Keys& k, const std::string& body) {
  // The block cipher runs only in the encrypting direction, since CFB uses it to make a key stream
  // that is XORed with the body. Bytes 0 to 7 use the encrypted IV, bytes 8 to 15 the encryption
  // of ciphertext bytes 0 to 7, and so on. A 10-byte body uses just two bytes of its second block,
  // so no padding is needed.
  tdes_ctx ctx;
  const auto* key = reinterpret_cast<const uint8_t*>(k.key.data());
  tdes_set_3keys(&ctx, key, key + 8, key + 16);
  uint8_t reg[8], ks[8];
  std::memcpy(reg, k.iv.data(), 8);
  std::string out(body.size(), '\0');
  for (size_t i = 0; i < body.size(); ++i) {
    size_t pos = i % 8;
    if (pos == 0) tdes_encrypt_block(&ctx, reg, ks);
    uint8_t c = static_cast<uint8_t>(body[i]);
    out[i] = static_cast<char>(c ^ ks[pos]);
    // The register takes the ciphertext byte, not the plain one. Overwriting it here is harmless
    // because ks was already computed for this block, and all eight bytes are replaced before the
    // next one.
    reg[pos] = c;
  }
  tdes_wipe(&ctx);
  return out;
}

bool starts_as_log(const std::string& text) { return text.rfind(kInitText, 0) == 0; }

// 0 when printed, 1 when the file is not a log or does not decipher.
int print_log(const std::string& path, const Keys& k, bool force) {
  std::string file;
  if (!plat::read_file(path, &file)) {
    std::fprintf(stderr, "tavo-logdecipher: cannot read %s\n", path.c_str());
    return 1;
  }
  // The header is 16 bytes: the 8-byte marker, then an 8-byte salt. A file of exactly 16 bytes is
  // accepted and prints nothing.
  if (file.size() < 16 || file.compare(0, 8, "Salted__") != 0) {
    std::fprintf(stderr, "tavo-logdecipher: %s: not a log file (no \"Salted__\" header)\n", path.c_str());
    return 1;
  }
  // A different salt gives only a warning; the start of the text decides below whether the file is
  // printed.
  if (k.salt.size() == 8 && file.compare(8, 8, k.salt) != 0)
    std::fprintf(stderr, "tavo-logdecipher: %s: salt differs from this installation's\n", path.c_str());
  std::string body = file.substr(16);
  std::string text = starts_as_log(body) ? body : decipher(k, body);  // plain-text logs print as they are
  // A wrong IV garbles only the first 8 bytes, but the expected opening text lies there, so this
  // catches it as well as a wrong key.
  if (!starts_as_log(text) && !body.empty() && !force) {
    std::fprintf(stderr, "tavo-logdecipher: %s: does not decipher with these settings (use --force to print)\n",
                 path.c_str());
    return 1;
  }
  // Written by length, so zero bytes in forced output do not cut it short.
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string keys_path;
  bool force = false;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // A final --keys with no value falls through to the unknown-option branch and exits with 2. A
    // lone "-" counts as a file name.
    if (a == "--keys" && i + 1 < argc) {
      keys_path = argv[++i];
    } else if (a.rfind("--keys=", 0) == 0) {
      keys_path = a.substr(7);
    } else if (a == "--force") {
      force = true;
    } else if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a.size() > 1 && a[0] == '-') {
      std::fprintf(stderr, "tavo-logdecipher: unknown option %s\n%s", a.c_str(), kUsage);
      return 2;
    } else {
      files.push_back(a);
    }
  }
  if (files.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (keys_path.empty()) {
    const char* env = plat::getenv("TAVO_KEYS_FILE");
    if (!env || !*env) {
      std::fprintf(stderr, "tavo-logdecipher: give --keys FILE or set TAVO_KEYS_FILE\n");
      return 2;
    }
    keys_path = env;
  }
  Keys k;
  if (!load_keys(keys_path, &k)) return 2;
  int status = 0;
  // One bad file does not stop the rest; the exit status becomes 1 if at least one failed. Status
  // 2 is kept for usage and settings errors.
  for (const auto& f : files) status |= print_log(f, k, force);
  return status;
}
