/*
 * Fills one process-wide table of PC/SC entry points and hands it out read-only. Filling picks a
 * library, first the one named in the ".conf" file if it passes the challenge check, otherwise the
 * system's, and then looks up each entry point by name. All state sits in one Loader object: a
 * once-only flag lets one thread do the filling, and an atomic flag publishes the finished table,
 * so readers see either an empty table or a complete one. A failed attempt leaves both flags
 * unset, and the next call starts over. The text and name checks at the end keep no state.
 */
#include "slots/winscard_loader.h"

#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>

#include "crypto/sm.h"
#include "pkcs11/initialize_hooks.h"
#include "platform/platform.h"
#include "runtime/log.h"
#include "runtime/settings.h"

namespace {

constexpr char kSystemLibrary[] = "libpcsclite.so.1";
constexpr char kTrustKeySetting[] = "altscard_trust_key";

// Used when the loaded library exports no record; pcsc-lite's layout.
const SCARD_IO_REQUEST kOwnRawPci = {SCARD_PROTOCOL_RAW, sizeof(SCARD_IO_REQUEST)};
const SCARD_IO_REQUEST kOwnT0Pci = {SCARD_PROTOCOL_T0, sizeof(SCARD_IO_REQUEST)};
const SCARD_IO_REQUEST kOwnT1Pci = {SCARD_PROTOCOL_T1, sizeof(SCARD_IO_REQUEST)};

const WinScardTable kEmpty{};

struct Loader {
  // Optional because a once_flag can be neither copied nor reset: reset_for_tests destroys it and
  // constructs a new one in place to allow another filling.
  std::optional<std::once_flag> once{std::in_place};
  // Set with release order after the table is complete and read with acquire order, so a thread
  // that sees true also sees every pointer written before it.
  std::atomic<bool> ready{false};
  WinScardTable table{};
  std::string module_path;     // tests' replacement; empty: this module's
  std::string system_library;  // tests' replacement; empty: kSystemLibrary
};

// A function-local static is constructed on the first call, thread-safely, so the loader can be
// used whatever the order in which static objects are initialised.
Loader& loader() {
  static Loader l;
  return l;
}

struct NoLibrary {};  // thrown out of the once-only filling so that a later call retries

uintptr_t addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// Reads the `altscard` value of the ".conf" file; false when there is none.
bool read_configuration_file(const std::string& conf, std::string* value) {
  log_printf("InitWinScard: reading configuration file: '%s'", conf);
  std::string text;
  // An empty name is turned down before the reader is called, and ends in the same log line as a
  // file that can't be read.
  if (conf.empty() || !plat::read_settings_file(conf, false, &text)) {
    log_printf("InitWinScard: unable to open configuration file: '%s'", conf);
    return false;
  }
  return winscard_detail::altscard_from_conf(text, value);
}

// The challenge check: the library must return the retail MAC of eight fresh random
// bytes under the trust key in the same buffer.
bool answers_challenge(void* lib, const std::string& key) {
  uint8_t challenge[8], copy[8], mac[8];
  if (!plat::random_bytes(challenge, sizeof challenge)) {
    log_printf("InitWinScard: discarded: no random challenge");
    return false;
  }
  // The library writes its answer over the challenge, so the MAC has to be computed from this copy
  // afterwards.
  std::memcpy(copy, challenge, sizeof copy);
  auto establish = reinterpret_cast<PfnEstablishContext>(plat::dl_sym(lib, "_SCardEstablishContext"));
  if (!establish) establish = reinterpret_cast<PfnEstablishContext>(plat::dl_sym(lib, "SCardEstablishContext"));
  if (!establish) {
    log_printf("InitWinScard: discarded: SCardEstablishContext NULL");
    return false;
  }
  SCARDCONTEXT ctx = 0;
  // The ordinary entry point doubles as the question: the second reserved argument carries the
  // buffer that must come back holding the MAC. A library that ignores it may return success, but
  // leaves the random bytes unchanged and so fails the comparison below.
  LONG rv = establish(SCARD_SCOPE_SYSTEM, reinterpret_cast<LPCVOID>(uintptr_t{0x80000001}), challenge, &ctx);
  if (rv != SCARD_S_SUCCESS) {
    log_printf("InitWinScard: discarded: mypSCardEstablishContext returned: %X", rv);
    return false;
  }
  if (!sm::retail_mac(reinterpret_cast<const uint8_t*>(key.data()), copy, sizeof copy, mac)) return false;
  uint8_t diff = 0;
  // Differences are gathered over all eight bytes without an early exit; diff stays 0 only when
  // every byte matches.
  for (size_t i = 0; i < sizeof mac; ++i) diff |= static_cast<uint8_t>(mac[i] ^ challenge[i]);
  return diff == 0;
}

// Returns a library that passed the challenge, or nullptr for every refusal. The caller treats
// nullptr as "use the system library", so nothing here is reported as an error beyond the log.
void* load_alternative(const std::string& folder, const std::string& value) {
  if (!winscard_detail::plain_file_name(value)) {
    log_printf("InitWinScard: altscard refused, not a plain file name: '%s'", value);
    return nullptr;
  }
  // folder keeps its final separator; without a folder the name hangs off the root
  std::string path = (folder.empty() ? std::string("/") : folder) + value;
  log_printf("InitWinScard: altscard: '%s'", path);
  std::string key;
  if (!settings::get(kTrustKeySetting, &key)) {
    // Without the key nothing could pass the check: do not even load the file.
    log_printf("InitWinScard: discarded: installation setting %s missing", kTrustKeySetting);
    return nullptr;
  }
  void* lib = plat::dl_open(path.c_str());
  if (!lib) {
    log_printf("InitWinScard: altscard not loaded: %s", plat::dl_error());
    sm::wipe(key.data(), key.size());
    return nullptr;
  }
  log_printf("InitWinScard: altscard loaded @ %x", addr(lib));
  bool trusted = answers_challenge(lib, key);
  // Wiped before the verdict is looked at, so that both outcomes leave no key in this buffer; the
  // failed load above needs its own wipe because it returns earlier.
  sm::wipe(key.data(), key.size());
  if (!trusted) {
    log_printf("InitWinScard: discarded!");
    plat::dl_close(lib);
    return nullptr;
  }
  return lib;
}

// Plain functions: "_Name", then "Name".
void* resolve_plain(void* lib, const char* name) {
  log_printf("LOAD_FUNCTION_ADDRESS(%s): before=%x, hLib=%x", name, 0, addr(lib));
  std::string under = std::string("_") + name;
  void* p = plat::dl_sym(lib, under.c_str());
  log_printf("LOAD_FUNCTION_ADDRESS(%s): AFTER(_)=%x", name, addr(p));
  if (p) return p;
  p = plat::dl_sym(lib, name);
  log_printf("LOAD_FUNCTION_ADDRESS(%s): AFTER()=%x", name, addr(p));
  return p;
}

// Character-set functions: "_NameA", "_Name", "NameA", "Name".
void* resolve_a(void* lib, const char* name) {
  log_printf("LOAD_FUNCTION_ADDRESS_A(%s): before=%x, hLib=%x", name, 0, addr(lib));
  const struct {
    const char* prefix;
    const char* suffix;
    const char* tag;
  } tries[] = {{"_", "A", "AFTER(_+A)"}, {"_", "", "AFTER(_)"}, {"", "A", "AFTER(A)"}, {"", "", "AFTER()"}};
  // The first hit wins. For "SCardConnect" the order is "_SCardConnectA", "_SCardConnect",
  // "SCardConnectA", "SCardConnect"; a library with only plain names is found at the fourth try.
  for (const auto& t : tries) {
    std::string n = std::string(t.prefix) + name + t.suffix;
    void* p = plat::dl_sym(lib, n.c_str());
    log_printf("LOAD_FUNCTION_ADDRESS_A(%s): %s=%x", name, t.tag, addr(p));
    if (p) return p;
  }
  return nullptr;
}

// Tries a single name, without the underscore variants, and gives null when the library has no
// wide-character function.
void* resolve_w(void* lib, const char* name) {
  std::string n = std::string(name) + "W";
  void* p = plat::dl_sym(lib, n.c_str());
  log_printf("LOAD_FUNCTION_ADDRESS_W(%s): AFTER(W)=%x", name, addr(p));
  return p;
}

// F is deduced from the table field, so the cast always yields the type of the slot it is stored
// in. A name that isn't found stores null.
template <class F>
void plain(void* lib, F* slot, const char* name) {
  *slot = reinterpret_cast<F>(resolve_plain(lib, name));
}
template <class F>
void charset(void* lib, F* slot, const char* name) {
  *slot = reinterpret_cast<F>(resolve_a(lib, name));
}

// Writes straight into the shared table, which is harmless to readers because winscard() hides it
// until the ready flag is set. Missing functions stay null and don't make the filling fail, so
// callers have to test an entry before they use it.
void fill(WinScardTable& t, void* lib) {
  LogLines lines;  // the entry points' lines (no PC/SC call among them) in one write
  plain(lib, &t.EstablishContext, "SCardEstablishContext");
  plain(lib, &t.ReleaseContext, "SCardReleaseContext");
  plain(lib, &t.Transmit, "SCardTransmit");
  plain(lib, &t.Disconnect, "SCardDisconnect");
  plain(lib, &t.Reconnect, "SCardReconnect");
  plain(lib, &t.BeginTransaction, "SCardBeginTransaction");
  plain(lib, &t.EndTransaction, "SCardEndTransaction");
  log_printf("InitWinScard: pSCardEstablishContext: %X", addr(reinterpret_cast<void*>(t.EstablishContext)));
  log_printf("InitWinScard: pSCardReleaseContext: %X", addr(reinterpret_cast<void*>(t.ReleaseContext)));
  log_printf("InitWinScard: pSCardTransmit: %X", addr(reinterpret_cast<void*>(t.Transmit)));
  log_printf("InitWinScard: pSCardDisconnect: %X", addr(reinterpret_cast<void*>(t.Disconnect)));
  log_printf("InitWinScard: pSCardReconnect: %X", addr(reinterpret_cast<void*>(t.Reconnect)));
  log_printf("InitWinScard: pSCardBeginTransaction: %X", addr(reinterpret_cast<void*>(t.BeginTransaction)));
  log_printf("InitWinScard: pSCardEndTransaction: %X", addr(reinterpret_cast<void*>(t.EndTransaction)));

  charset(lib, &t.ListReadersA, "SCardListReaders");
  charset(lib, &t.ConnectA, "SCardConnect");
  charset(lib, &t.StatusA, "SCardStatus");
  charset(lib, &t.GetStatusChangeA, "SCardGetStatusChange");
  log_printf("InitWinScard: pSCardListReadersA: %X", addr(reinterpret_cast<void*>(t.ListReadersA)));
  log_printf("InitWinScard: pSCardConnectA: %X", addr(reinterpret_cast<void*>(t.ConnectA)));
  log_printf("InitWinScard: pSCardStatusA: %X", addr(reinterpret_cast<void*>(t.StatusA)));
  log_printf("InitWinScard: pSCardGetStatusChangeA: %X", addr(reinterpret_cast<void*>(t.GetStatusChangeA)));

  t.ListReadersW = resolve_w(lib, "SCardListReaders");
  t.ConnectW = resolve_w(lib, "SCardConnect");
  t.StatusW = resolve_w(lib, "SCardStatus");
  t.GetStatusChangeW = resolve_w(lib, "SCardGetStatusChange");
  log_printf("InitWinScard: pSCardListReadersW: %X", addr(t.ListReadersW));
  log_printf("InitWinScard: pSCardConnectW: %X", addr(t.ConnectW));
  log_printf("InitWinScard: pSCardStatusW: %X", addr(t.StatusW));
  log_printf("InitWinScard: pSCardGetStatusChangeW: %X", addr(t.GetStatusChangeW));

  t.RawPci = static_cast<const SCARD_IO_REQUEST*>(resolve_plain(lib, "g_rgSCardRawPci"));
  t.T0Pci = static_cast<const SCARD_IO_REQUEST*>(resolve_plain(lib, "g_rgSCardT0Pci"));
  t.T1Pci = static_cast<const SCARD_IO_REQUEST*>(resolve_plain(lib, "g_rgSCardT1Pci"));
  log_printf("InitWinScard: _e_g_prgSCardRawPci(1): %X", addr(t.RawPci));
  log_printf("InitWinScard: _e_g_prgSCardT0Pci(1): %X", addr(t.T0Pci));
  log_printf("InitWinScard: _e_g_prgSCardT1Pci(1): %X", addr(t.T1Pci));
  // The three protocol records are the only entries with a replacement: after these lines they are
  // never null. The log shows the pointers before (1) and after (2) the replacement.
  if (!t.RawPci) t.RawPci = &kOwnRawPci;
  if (!t.T0Pci) t.T0Pci = &kOwnT0Pci;
  if (!t.T1Pci) t.T1Pci = &kOwnT1Pci;
  log_printf("InitWinScard: _e_g_prgSCardRawPci(2): %X", addr(t.RawPci));
  log_printf("InitWinScard: _e_g_prgSCardT0Pci(2): %X", addr(t.T0Pci));
  log_printf("InitWinScard: _e_g_prgSCardT1Pci(2): %X", addr(t.T1Pci));
  // The handle is kept open because the function pointers above point into the mapped library and
  // would dangle after a close.
  t.library = lib;
}

void load(Loader& l, int read_configuration) {
  std::string module = l.module_path.empty() ? plat::this_module_path() : l.module_path;
  size_t slash = module.rfind('/');
  // The separator stays in: "/opt/p/libm.so" gives the folder "/opt/p/" and the file
  // "/opt/p/libm.so.conf". A path without a slash gives an empty folder.
  std::string folder = slash == std::string::npos ? std::string() : module.substr(0, slash + 1);
  void* lib = nullptr;
  std::string value;
  // No module path: there is no ".conf" of ours to read (".conf" alone would be the
  // current folder's).
  if (read_configuration && read_configuration_file(module.empty() ? std::string() : module + ".conf", &value)) {
    lib = load_alternative(folder, value);
  }
  if (!lib) {
    std::string system = l.system_library.empty() ? std::string(kSystemLibrary) : l.system_library;
    lib = plat::dl_loaded(system.c_str());
    if (!lib) lib = plat::dl_open(system.c_str());
    if (!lib) {
      log_printf("InitWinScard: unable to use WINSCARD!");
      // Leaving call_once by an exception keeps its flag unset; a normal return here would mark
      // the filling as done for good.
      throw NoLibrary{};
    }
  }
  fill(l.table, lib);
}

// C_Initialize fills the table first, reading the ".conf" file (which may name an
// alternative library).
const bool g_initialize_hook_added = p11_add_initialize_hook([] { InitWinScard(1); });

}  // namespace

// The flag counts only for the call that does the filling; once the table is ready, it is ignored.
// Threads that arrive during a filling wait in call_once, and if it throws, one of them makes its
// own attempt.
int InitWinScard(int read_configuration) {
  Loader& l = loader();
  if (l.ready.load(std::memory_order_acquire)) return 1;
  try {
    std::call_once(*l.once, [&] {
      load(l, read_configuration);
      l.ready.store(true, std::memory_order_release);
    });
  } catch (const NoLibrary&) {
    return 0;
  }
  return l.ready.load(std::memory_order_acquire) ? 1 : 0;
}

const WinScardTable& winscard() {
  Loader& l = loader();
  return l.ready.load(std::memory_order_acquire) ? l.table : kEmpty;
}

LONG WinScardEstablishContext(DWORD scope, LPCVOID reserved1, LPCVOID reserved2, LPSCARDCONTEXT context) {
  // A null entry can also mean a filled table whose library lacks the function. InitWinScard then
  // returns at once and the second look below still finds null.
  if (!winscard().EstablishContext) InitWinScard(1);
  // The table is fetched again because the earlier reference may have been to the empty one.
  PfnEstablishContext f = winscard().EstablishContext;
  if (!f) return SCARD_E_UNEXPECTED;
  log_flush();
  return f(scope, reserved1, reserved2, context);
}

namespace winscard_detail {

bool altscard_from_conf(std::string_view text, std::string* value) {
  static constexpr std::string_view kKey = "altscard=";
  size_t pos = 0;
  while (pos < text.size()) {
    // a line as a 1024-byte line reader returns it: up to the line end, at most 1023
    size_t end = text.find('\n', pos);
    size_t take = (end == std::string_view::npos ? text.size() : end + 1) - pos;
    // The rest of a longer line is scanned as a line of its own: after 1023 other characters, an
    // "altscard=" at offset 1023 counts as a line start.
    if (take > 1023) take = 1023;
    std::string_view line = text.substr(pos, take);
    pos += take;
    // Text after a NUL is ignored, as with a C string; without a NUL, find gives npos and the
    // whole line stays.
    line = line.substr(0, line.find('\0'));
    if (line.substr(0, kKey.size()) != kKey) continue;
    std::string_view rest = line.substr(kKey.size());
    size_t b = 0;
    while (b < rest.size() && std::isspace(static_cast<unsigned char>(rest[b]))) ++b;
    // The line end counts as white space, so it never becomes part of the value. A word of 300
    // characters is cut to 255.
    size_t e = b;
    while (e < rest.size() && e - b < 255 && !std::isspace(static_cast<unsigned char>(rest[e]))) ++e;
    if (e == b) continue;  // nothing after the key: not a match, keep reading
    value->assign(rest.substr(b, e - b));
    return true;
  }
  return false;
}

// Keeps the path built in load_alternative inside the module's folder. Any ".." is refused, even
// within a name such as "x..so", and so is a backslash.
bool plain_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos) return false;
  if (name.find('\0') != std::string_view::npos || name.find("..") != std::string_view::npos) return false;
  return true;
}

void reset_for_tests(const std::string& module_path, const std::string& system_library) {
  Loader& l = loader();
  l.ready.store(false);
  l.table = WinScardTable{};
  // A completed once_flag can't be armed again, so a new one replaces it; without this, the next
  // InitWinScard would skip the filling and return 0.
  l.once.emplace();
  l.module_path = module_path;
  l.system_library = system_library;
}

// Any value other than 0 or 1 gives the T1 record.
const SCARD_IO_REQUEST* own_pci(int which) {
  return which == 0 ? &kOwnRawPci : which == 1 ? &kOwnT0Pci : &kOwnT1Pci;
}

}  // namespace winscard_detail
