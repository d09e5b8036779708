/*
 * Turns `name=value` text into a map of checked values and answers lookups from it. parse_all
 * splits the text into lines, finds each name in kSettings and hands the value to convert, which
 * decodes it and checks it against that row; accepted values enter the map, rejections are joined
 * into one string. get, problem and file_path share one State under its mutex and load the file on
 * first use, while reload loads it anew. parse runs the same parser on a map of its own, so it
 * needs no lock.
 */
#include "runtime/settings.h"

#include <cctype>
#include <map>
#include <mutex>
#include <string_view>

#include "platform/platform.h"

namespace settings {
namespace {

enum class Kind { hex, text, digits };

struct Setting {
  const char* name;
  Kind kind;
  size_t length;  // bytes after decoding; 0 = any length
  const char* meaning;
  // A row that leaves this out is closed to get_for_scripts, so opening a setting to scripts takes
  // an explicit true.
  bool scripts = false;  // scripts may read it (modules.setting)
};

// Every setting the library knows. Each later feature adds its row here.
const Setting kSettings[] = {
    {"log_key", Kind::hex, 24, "triple-DES key (K1 K2 K3) that enciphers the log file"},
    {"log_iv", Kind::hex, 8, "IV the log cipher starts from"},
    {"log_salt", Kind::hex, 8, "salt written in every log file's header"},
    {"log_cleartext_code", Kind::digits, 8, "access code that USE_CLEARTEXT_LOG must equal for a plain-text log"},
    {"sm_key_20", Kind::hex, 24, "triple-DES key (K1 K2 K3) that sm.sm_ask_keys(20) gives drivers"},
    {"sm_key_21", Kind::hex, 24, "triple-DES key (K1 K2 K3) that sm.sm_ask_keys(21) gives drivers"},
    {"sm_key_10", Kind::hex, 24, "triple-DES key (K1 K2 K3) that sm.sm_ask_keys(10) gives drivers"},
    {"sm_key_default", Kind::hex, 24, "triple-DES key (K1 K2 K3) that sm.sm_ask_keys gives for any other id (0, 1)"},
    {"altscard_trust_key", Kind::hex, 24, "triple-DES key (K1 K2 K3) an alternative PC/SC library must answer the loader's challenge with"},
    {"cache_master_key", Kind::hex, 24, "triple-DES key from which the card value cache derives its per-entry keys", true},
    {"trusted_code_key", Kind::hex, 24, "triple-DES key that deciphers trusted extra script code", true},
    {"trusted_code_marker", Kind::hex, 24, "marker that precedes enciphered trusted extra script code", true},
    {"inittoken_user_pin", Kind::digits, 8, "user PIN that C_InitToken sets when the label carries none", true},
    {"inittoken_so_puk", Kind::text, 0, "SO PUK that C_InitToken tries first, turning it into the given SO PIN", true},
    {"ts_ds_key_modulus", Kind::hex, 128, "modulus of the RSA-1024 key that deciphers the secure-messaging keys of InCard/TS DS applications", true},
    {"ts_ds_key_private_exponent", Kind::hex, 128, "private exponent of that key", true},
    {"ts_pinpad_followup_pin", Kind::digits, 8, "value of PIN object 9D that the PIN-pad InCard/TS driver verifies after the signature PIN on cards that take that PIN in plain", true},
    {"cmg_demo_master_key", Kind::hex, 24, "master key from which the secure-messaging keys of CMG signature applications are derived when the configuration gives none (cmgmk)", true},
    {"ts_dsx_master_key", Kind::hex, 32, "master key from which the keys of the DSX key containers of Vexon cards are derived", true},
    {"piv_admin_key", Kind::hex, 32, "AES-256 administration key from which PIV cards' secure-channel and card management keys are derived", true},
    {"piv_admin_key_test", Kind::hex, 32, "AES-256 administration key of PIV cards of the test key set", true},
    {"piv_admin_key_des3", Kind::hex, 24, "triple-DES card management key (K1 K2 K3) of PIV cards before version 2.40", true},
    {"gemalto_master_key", Kind::hex, 16, "card master key (K1 K2) of Gemalto Classic cards, key number 1", true},
    {"oberthur_sm_production", Kind::hex, 128, "secure-messaging keys of Oberthur DS applications when the configuration has none: admin-enc, admin-MAC, use-enc, use-MAC cryptograms under sm_key_10", true},
    {"oberthur_sm_test", Kind::hex, 128, "Oberthur secure-messaging keys of the test key set (same layout), taken only when the card asks for them", true},
    {"oberthur_sm_special", Kind::hex, 128, "Oberthur secure-messaging keys of the cards with the special ATRs and serial ranges (same layout)", true},
    {"oberthur_sm_use2", Kind::hex, 64, "Oberthur use2 secure-messaging pair (enc, MAC cryptograms under sm_key_10) of cards whose CNS serial file is 3F00 1000 1010", true},
    {"oberthur_secret_key_text", Kind::text, 50, "text that, after the card's serial number, gives the per-card key of the AES key values of Oberthur DS applications", true},
    {"oberthur_dsx_master_key", Kind::hex, 32, "master key from which, with the card's serial number, the authentication key of Oberthur DSX signature keys is derived", true},
};

// Compares exactly, case included. parse_all lower-cases names before it asks, so a row whose name
// held a capital could never be matched from a file.
const Setting* find(std::string_view name) {
  for (const auto& s : kSettings)
    if (name == s.name) return &s;
  return nullptr;
}

// The result is a view into the caller's text and must not outlive it. The '\r' of a CRLF line end
// counts as space and goes too. The casts matter because isspace is undefined for negative char
// values.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes and checks one value; empty `why` means accepted.
std::string convert(const Setting& s, std::string_view v, std::string* why) {
  std::string out;
  if (s.kind == Kind::hex) {
    // Must come before the loop, which reads v[i + 1] without a bounds check of its own.
    if (v.size() % 2) {
      *why = "odd number of hex digits";
      return {};
    }
    for (size_t i = 0; i < v.size(); i += 2) {
      int hi = hexval(v[i]), lo = hexval(v[i + 1]);
      if (hi < 0 || lo < 0) {
        *why = "not hexadecimal";
        return {};
      }
      // "a3" gives hi 10 and lo 3, so 10 << 4 | 3 = 163, the byte 0xA3.
      out.push_back(static_cast<char>(hi << 4 | lo));
    }
  } else {
    out.assign(v);
    if (s.kind == Kind::digits)
      for (char c : out)
        if (c < '0' || c > '9') {
          *why = "not all digits";
          return {};
        }
  }
  // Checked after decoding: "00010203" for log_iv is 8 digits but 4 bytes, so it fails against 8.
  // An empty value fails here too, unless the row's length is 0.
  if (s.length && out.size() != s.length) {
    *why = "wrong length (want " + std::to_string(s.length) + (s.kind == Kind::hex ? " bytes)" : " characters)");
    return {};
  }
  return out;
}

// A rejected line is noted in `bad` and skipped, so the lines after it still count. When a name
// occurs twice the last accepted value wins; a malformed repeat leaves the earlier one in place.
void parse_all(const std::string& text, std::map<std::string, std::string>* values, std::string* bad) {
  size_t pos = 0;
  int lineno = 0;
  // `<=` lets a text ending in '\n' yield one last empty line, which is skipped. Without a final
  // '\n', end becomes text.size() and pos one more, which ends the loop.
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line = trim(std::string_view(text).substr(pos, end - pos));
    ++lineno;
    pos = end + 1;
    if (line.empty() || line.front() == '#') continue;
    // Only the first '=' splits the line, so a text value may contain more of them.
    size_t eq = line.find('=');
    auto reject = [&](const std::string& why) {
      if (!bad->empty()) *bad += "; ";
      *bad += "line " + std::to_string(lineno) + ": " + why;
    };
    if (eq == std::string_view::npos) {
      reject("no '='");
      continue;
    }
    std::string name(trim(line.substr(0, eq)));
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const Setting* s = find(name);
    if (!s) {
      reject("unknown setting '" + name + "'");
      continue;
    }
    std::string why;
    std::string v = convert(*s, trim(line.substr(eq + 1)), &why);
    // Success is judged by `why`, not by the result, because an empty string is a valid value for
    // a text setting of any length.
    if (!why.empty()) {
      reject(name + ": " + why);
      continue;
    }
    (*values)[name] = std::move(v);
  }
}

// `m` guards all the other fields; every access goes through a function that holds it.
struct State {
  std::mutex m;
  bool loaded = false;
  std::string path;
  std::string problem;
  std::map<std::string, std::string> values;
};

// A function-local static is built on first call, even when several threads arrive together, and
// so is ready for callers that run during static initialization.
State& state() {
  static State s;
  return s;
}

// The caller must hold st.m; locking it again here would be undefined, as std::mutex is not
// recursive. Old values are dropped first, so a failed load leaves none behind.
void load_inlock(State& st) {
  st.values.clear();
  st.problem.clear();
  const char* env = plat::secure_getenv("TAVO_KEYS_FILE");
  st.path = env && *env ? std::string(env) : plat::this_module_path() + ".keys";
  // Set before the early returns: a missing or refused file counts as loaded too, and is not tried
  // again until reload.
  st.loaded = true;
  if (!plat::file_exists(st.path)) {
    st.problem = "no settings file " + st.path;
    return;
  }
  std::string why, text;
  if (!plat::read_settings_file(st.path, true, &text, &why)) {
    st.problem = "settings file " + st.path + " refused: " + why;
    return;
  }
  parse_all(text, &st.values, &st.problem);
}

}  // namespace

// `name` must be in lower case, as the map's keys are. On false, `*out` is left untouched.
bool get(const char* name, std::string* out) {
  State& st = state();
  std::lock_guard<std::mutex> g(st.m);
  if (!st.loaded) load_inlock(st);
  auto it = st.values.find(name);
  if (it == st.values.end()) return false;
  *out = it->second;
  return true;
}

// The table is constant, so this check needs no lock; get takes the mutex itself. An unknown name
// and one closed to scripts both give false before any file is loaded.
bool get_for_scripts(const char* name, std::string* out) {
  const Setting* s = find(name);
  return s && s->scripts && get(name, out);
}

std::string problem() {
  State& st = state();
  std::lock_guard<std::mutex> g(st.m);
  if (!st.loaded) load_inlock(st);
  return st.problem;
}

std::string file_path() {
  State& st = state();
  std::lock_guard<std::mutex> g(st.m);
  if (!st.loaded) load_inlock(st);
  return st.path;
}

// Loads whether or not a load has happened, and holds the mutex throughout, so other threads see
// either the old settings or the new ones, never a half-filled map.
void reload() {
  State& st = state();
  std::lock_guard<std::mutex> g(st.m);
  load_inlock(st);
}

// The result concerns `name` alone: it can be true while `bad` describes other lines. `bad` may be
// null, and is otherwise overwritten, with an empty string when nothing was rejected.
bool parse(const std::string& text, const char* name, std::string* out, std::string* bad) {
  std::map<std::string, std::string> values;
  std::string problems;
  parse_all(text, &values, &problems);
  if (bad) *bad = problems;
  auto it = values.find(name);
  if (it == values.end()) return false;
  *out = it->second;
  return true;
}

}  // namespace settings
