// CardAcquireContext, the common prologue, and the Card functions that carry files,
// PINs, capabilities and container deletion.
#include <lua.hpp>

#include <unistd.h>

#include <cstring>
#include <ctime>
#include <mutex>
#include <new>

#include "minidriver/card_internal.h"
#include "platform/hostquery.h"
#include "platform/osver.h"
#include "platform/platform.h"
#include "platform/registry.h"
#include "runtime/log.h"

namespace md {
namespace {

// Implements the entry point that fills a host's card record with function pointers, and the card
// functions behind many of those pointers. A typical call checks the detaching flag and its
// arguments, then the card handle through prologue_card, and runs a `cardmod` script function
// inside `bracketed`, copying results out before they are popped. Process-wide settings live in
// globals(), while each context has its own script state in the vendor block. CardAcquireContext
// must succeed before the other functions can reach the script, and CardDeleteContext ends that.
constexpr char kSwitchKey[] = "SOFTWARE\\velmor\\log\\";
constexpr DWORD kMaxPin = 16;
constexpr size_t kMaxUserId = 16;

std::mutex g_marker_mu;
// Set at load time, before this file's dynamic initialisers may have run.
std::string& marker_text() {
  // Allocated once and never deleted, so it remains usable while other static objects are
  // destroyed at exit.
  static std::string* m = new std::string("#EXPIRD#");
  return *m;
}
std::atomic<int64_t (*)()> g_clock{nullptr};
std::once_flag g_disabled_once;

// The module-disabled decision: inside the certificate-propagation service the
// switch decides; everywhere else the module serves cards.
void decide_module_disabled() {
  // Runs once per process, after CardAcquireContext has stored the switch; later registry changes
  // update the switch but not this decision. A process id of 0 counts as outside the service.
  const uint32_t pid = plat::service_process_id("CertPropSvc");
  const bool inside = pid != 0 && pid == static_cast<uint32_t>(getpid());
  globals().module_disabled.store(inside && globals().certprop_switch.load() ? 1 : 0);
}

// Pushes user id text; false (nothing pushed) when it is too long.
bool push_user(lua_State* L, const WCHAR* w) {
  std::string id;
  // Pushing nothing would shift the argument list of a script call, so the callers compare
  // wide_len with the same limit beforehand.
  if (!user_id_text(w, kMaxUserId, &id)) return false;
  lua_pushlstring(L, id.data(), id.size());
  return true;
}

// The pcAttemptsRemaining rule of the authentication functions; `tries` is the
// numeric result the script gave (or -1 for none).
void set_attempts(DWORD* attempts, DWORD rv, double tries) {
  // Other failures leave the counter as the caller preset it, which is 0xFFFFFFFF. A wrong PIN
  // with 2 tries left gives 2, a blocked one gives 0 whatever the script said, and success without
  // a number gives 0.
  if (!attempts) return;
  if (rv == SCARD_W_CHV_BLOCKED)
    *attempts = 0;
  else if (rv == SCARD_S_SUCCESS)
    *attempts = tries >= 0 ? static_cast<DWORD>(tries) : 0;
  else if (rv == SCARD_W_WRONG_CHV && tries >= 0)
    *attempts = static_cast<DWORD>(tries);  // the card's try counter after a wrong PIN
}

// Numeric strings are not converted: anything but a Lua number gives -1, which set_attempts takes
// as no counter.
double number_at(lua_State* L, int idx) {
  if (lua_type(L, idx) != LUA_TNUMBER) return -1;
  return lua_tonumber(L, idx);
}

// Calls a PIN function whose tries sit at result position `tries_pos` (1-based after
// the code) for success and failure alike: on failure the bridge drops the results,
// so the count travels through a global set by the script wrapper below.
DWORD call_pin_fn(lua_State* L, const char* name, int nargs, int nres, int tries_pos, DWORD* attempts,
                  lua_State** keep = nullptr) {
  // Wrap so that a failing call still hands its counter back: cardmod_call_global_fn
  // pops every result of a failed call.
  lua_getglobal(L, "cardmod");
  lua_getfield(L, -1, name);
  lua_remove(L, -2);
  if (!lua_isfunction(L, -1)) {
    // Removes the non-function and the arguments first, then repeats the lookup with no arguments
    // so that the shared function writes the log line and gives the code.
    lua_pop(L, 1 + nargs);
    return cardmod_call_global_fn(L, name, 0, nres);  // logs and answers SCARD_E_UNEXPECTED
  }
  lua_insert(L, -1 - nargs);
  if (lua_pcall(L, nargs, nres, 0) != 0) {
    const char* msg = lua_tostring(L, -1);
    cardmod_log("ERROR: cardmod_call_global_fn(%s, %d, %d) -- %s\n", name, nargs, nres, msg ? msg : "(error object)");
    lua_pop(L, 1);
    return SCARD_E_UNEXPECTED;
  }
  // The counter is read straight from the stack, while the results of a failing call are still
  // there. With nres = 3 and tries_pos = 2 the index is -1, the last of code, session PIN and
  // tries; with 2 and 1 it is -1 as well.
  const double tries = number_at(L, -nres + tries_pos);
  lua_pushvalue(L, -nres);
  const DWORD rv = cardmod_get_rv(L);
  if (rv == SCARD_S_SUCCESS)
    cardmod_log("OK: cardmod_call_global_fn(%s, %d, %d) -- SUCCESS!\n", name, nargs, nres);
  else
    cardmod_log("ERROR: cardmod_call_global_fn(%s, %d, %d) -- failed with rv=%d\n", name, nargs, nres,
                static_cast<int>(rv));
  set_attempts(attempts, rv, tries);
  if (keep && rv == SCARD_S_SUCCESS) {
    *keep = L;  // caller takes the results
    // Only the code is removed, which leaves nres - 1 results for the caller to pop.
    lua_remove(L, -nres);
    return rv;
  }
  lua_pop(L, nres);
  return rv;
}

bool is_marker(const BYTE* pin, DWORD n) {
  const std::string m = marker_pin();
  return n == m.size() && std::memcmp(pin, m.data(), n) == 0;
}

// A lifetime of 0 turns expiry off. Otherwise the deadline is stored in seconds: at time 1000 with
// a lifetime of 300 it becomes 1300.
void note_pin_success() {
  const uint32_t life = globals().pin_lifetime.load();
  if (life == 0) return;
  const int64_t now = now_seconds();
  globals().pin_expiry.store(now + life);
  cardmod_log("*CARDMOD: CardAuthenticatePin: pin will expire @ %d, now %d (in %d seconds)\n",
              static_cast<int>(now + life), static_cast<int>(now), static_cast<int>(life));
}

}  // namespace

Globals& globals() {
  static Globals g;
  return g;
}

std::string marker_pin() {
  std::lock_guard<std::mutex> l(g_marker_mu);
  return marker_text();
}

void set_marker_pin(const std::string& pin) {
  std::lock_guard<std::mutex> l(g_marker_mu);
  marker_text() = pin;
}

int64_t now_seconds() {
  auto c = g_clock.load();
  return c ? c() : static_cast<int64_t>(std::time(nullptr));
}

void set_clock_for_tests(int64_t (*clock)()) { g_clock.store(clock); }

// Asks for at least one byte, so that an empty result is not a request for zero bytes and null can
// be taken as failure.
BYTE* host_alloc(CARD_DATA* cd, size_t n) { return static_cast<BYTE*>(cd->pfnCspAlloc(n ? n : 1)); }
void host_free(CARD_DATA* cd, void* p) {
  if (p) cd->pfnCspFree(p);
}

// The value at `idx` must already be a string; the callers here check its type. Both outputs are
// written only after the allocation succeeded, and the host then has to free the memory.
DWORD host_copy(CARD_DATA* cd, lua_State* L, int idx, BYTE** out, DWORD* len) {
  size_t n = 0;
  const char* s = lua_tolstring(L, idx, &n);
  BYTE* p = host_alloc(cd, n);
  if (!p) return ERROR_NOT_ENOUGH_MEMORY;
  if (n) std::memcpy(p, s, n);
  *out = p;
  *len = static_cast<DWORD>(n);
  return SCARD_S_SUCCESS;
}

// Swaps from both ends, with j one past the right-hand byte. For 3 bytes it swaps 0 and 2 and
// stops at i = 1, j = 2, so the middle stays; 0 or 1 bytes need no swap.
void reverse_bytes(BYTE* p, size_t n) {
  for (size_t i = 0, j = n; i + 1 < j; ++i, --j) {
    const BYTE t = p[i];
    p[i] = p[j - 1];
    p[j - 1] = t;
  }
}

size_t wide_len(const WCHAR* w) {
  size_t n = 0;
  while (w[n]) ++n;
  return n;
}

bool user_id_text(const WCHAR* w, size_t max_chars, std::string* out) {
  const size_t n = wide_len(w);
  if (n > max_chars) return false;
  out->clear();
  // Each WCHAR gives one byte, so the length limit holds for the result too; anything from 0x80 up
  // becomes '?'.
  for (size_t i = 0; i < n; ++i) out->push_back(w[i] < 0x80 ? static_cast<char>(w[i]) : '?');
  return true;
}

// Detaching is tested before the record is looked at, and a null record is refused before it is
// used. SCARD_S_SUCCESS is 0, so callers can return any non-zero result at once.
DWORD prologue_enter(CARD_DATA* cd, const char* name) {
  if (globals().detaching.load()) return SCARD_E_UNEXPECTED;
  if (cd == nullptr) return SCARD_E_INVALID_PARAMETER;
  cardmod_log("*CARDMOD: %s: pCardData=0x%08lX\n", name, reinterpret_cast<unsigned long>(cd));
  return SCARD_S_SUCCESS;
}

DWORD prologue_card(CARD_DATA* cd, VendorBlock** vb) {
  *vb = vendor_block(cd);
  if (*vb == nullptr) return SCARD_E_UNEXPECTED;
  // A failed re-binding inside isScardValid frees the block, so the pointer fetched before this
  // call must not be relied on; it is fetched again below.
  if (!isScardValid(cd)) return SCARD_E_INVALID_HANDLE;
  *vb = vendor_block(cd);
  if (*vb == nullptr) return SCARD_E_UNEXPECTED;
  return SCARD_S_SUCCESS;
}

// The block keeps the mode its state was made with, so a later change of the global switch does
// not alter an open context.
bool read_only_of(CARD_DATA* cd) {
  auto* vb = static_cast<VendorBlock*>(cd->pvVendorSpecific);
  return vb ? vb->read_only : globals().read_only.load();
}

// ---- card context ------------------------------------------------------------------------

DWORD CardDeleteContext(CARD_DATA* cd) {
  if (globals().detaching.load()) return SCARD_E_UNEXPECTED;
  if (cd == nullptr) return SCARD_E_INVALID_PARAMETER;
  auto* vb = static_cast<VendorBlock*>(cd->pvVendorSpecific);
  // A record without a vendor block also succeeds, so a second delete does little more than log.
  if (vb) {
    {
      // no Card call of this context may still run on the state
      std::lock_guard<std::recursive_mutex> l(vb->lock);
    }
    free_vendor_block(cd, vb);
  }
  cd->pvVendorSpecific = nullptr;
  cardmod_log("*CARDMOD: CardDeleteContext: pCardData=0x%08lX res=SCARD_S_SUCCESS\n",
              reinterpret_cast<unsigned long>(cd));
  return SCARD_S_SUCCESS;
}

DWORD CardQueryCapabilities(CARD_DATA* cd, CARD_CAPABILITIES* caps) {
  if (DWORD rv = prologue_enter(cd, "CardQueryCapabilities")) return rv;
  if (caps == nullptr) return SCARD_E_INVALID_PARAMETER;
  if (caps->dwVersion >= 2) return ERROR_REVISION_MISMATCH;
  caps->fCertificateCompression = 1;
  caps->fKeyGen = read_only_of(cd) ? 0 : 1;
  return SCARD_S_SUCCESS;
}

DWORD CardQueryFreeSpace(CARD_DATA* cd, DWORD flags, CARD_FREE_SPACE_INFO* info) {
  if (DWORD rv = prologue_enter(cd, "CardQueryFreeSpace")) return rv;
  if (info == nullptr) return SCARD_E_INVALID_PARAMETER;
  VendorBlock* vb;
  if (DWORD rv = prologue_card(cd, &vb)) return rv;
  if (info->dwVersion > 1) return ERROR_REVISION_MISMATCH;
  if (flags != 0) return SCARD_E_INVALID_PARAMETER;
  info->dwBytesAvailable = 32768;
  info->dwKeyContainersAvailable = 10;
  info->dwMaxKeyContainers = 16;
  return SCARD_S_SUCCESS;
}

DWORD CardQueryKeySizes(CARD_DATA* cd, DWORD key_spec, DWORD flags, CARD_KEY_SIZES* sizes) {
  if (DWORD rv = prologue_enter(cd, "CardQueryKeySizes")) return rv;
  if (sizes == nullptr || key_spec >= 9) return SCARD_E_INVALID_PARAMETER;
  VendorBlock* vb;
  if (DWORD rv = prologue_card(cd, &vb)) return rv;
  if (sizes->dwVersion > 1) return ERROR_REVISION_MISMATCH;
  return bracketed(vb, "CardQueryKeySizes", "CardQueryKeySizes", [&](lua_State* L) {
    lua_pushnumber(L, key_spec);
    push_flags(L, flags);
    DWORD rv = cardmod_call_global_fn(L, "CardQueryKeySizes", 2, 4);
    if (rv == SCARD_S_SUCCESS) {
      // With the code removed, the three results sit at -3, -2 and -1: minimum, maximum,
      // increment. The script gives no default, so the minimum serves as one.
      sizes->dwMinimumBitlen = to_dword(L, -3);
      sizes->dwDefaultBitlen = sizes->dwMinimumBitlen;
      sizes->dwMaximumBitlen = to_dword(L, -2);
      sizes->dwIncrementalBitlen = to_dword(L, -1);
      lua_pop(L, 3);
    }
    return rv;
  });
}

// ---- PINs --------------------------------------------------------------------------------

DWORD CardAuthenticatePin(CARD_DATA* cd, WCHAR* user, BYTE* pin, DWORD cb_pin, DWORD* attempts) {
  if (DWORD rv = prologue_enter(cd, "CardAuthenticatePin")) return rv;
  // wide_len runs only after the null test. The limits are checked before the counter is preset,
  // so a 17-byte PIN leaves the caller's counter unchanged.
  if (user == nullptr || pin == nullptr || cb_pin > kMaxPin || wide_len(user) > kMaxUserId)
    return SCARD_E_INVALID_PARAMETER;
  cardmod_log("*CARDMOD: CardAuthenticatePin: pin length %u\n", cb_pin);
  // With a lifetime set, the marker is answered as a wrong PIN without the card being asked, so no
  // real try is used up; the caller's counter is left untouched.
  if (globals().pin_lifetime.load() != 0 && is_marker(pin, cb_pin)) {
    cardmod_log("*CARDMOD: CardAuthenticatePin(): pin expire dummy call, return SCARD_W_WRONG_CHV\n");
    return SCARD_W_WRONG_CHV;
  }
  if (attempts) *attempts = 0xFFFFFFFF;
  VendorBlock* vb;
  if (DWORD rv = prologue_card(cd, &vb)) return rv;
  const DWORD rv = bracketed(vb, "CardAuthenticatePin", "CardAuthenticatePin", [&](lua_State* L) {
    push_user(L, user);
    lua_pushlstring(L, reinterpret_cast<const char*>(pin), cb_pin);
    return call_pin_fn(L, "CardAuthenticatePin", 2, 2, 1, attempts);
  });
  if (rv == SCARD_S_SUCCESS) note_pin_success();
  return rv;
}

DWORD CardAuthenticateEx(CARD_DATA* cd, PIN_ID pin_id, DWORD flags, BYTE* pin, DWORD cb_pin, BYTE** session_pin,
                         DWORD* cb_session_pin, DWORD* attempts) {
  if (DWORD rv = prologue_enter(cd, "CardAuthenticateEx")) return rv;
  if ((flags & (CARD_AUTHENTICATE_GENERATE_SESSION_PIN | CARD_AUTHENTICATE_SESSION_PIN)) &&
      (session_pin == nullptr || cb_session_pin == nullptr))
    return SCARD_E_INVALID_PARAMETER;
  // the cached marker must not reach the card through this road either
  if (pin_id == ROLE_USER && pin && globals().pin_lifetime.load() != 0 && is_marker(pin, cb_pin)) {
    cardmod_log("*CARDMOD: CardAuthenticateEx(): pin expire dummy call, return SCARD_W_WRONG_CHV\n");
    return SCARD_W_WRONG_CHV;
  }
  if (attempts) *attempts = 0xFFFFFFFF;
  VendorBlock* vb;
  if (DWORD rv = prologue_card(cd, &vb)) return rv;
  const DWORD rv = bracketed(vb, "CardAuthenticateEx", "CardAuthenticateEx", [&](lua_State* L) {
    lua_pushnumber(L, pin_id);
    push_flags(L, flags);
    push_bytes(L, pin, cb_pin);
    lua_State* keep = nullptr;
    DWORD r = call_pin_fn(L, "CardAuthenticateEx", 3, 3, 2, attempts, &keep);
    if (r == SCARD_S_SUCCESS) {
      // After the code is removed, -2 is the session PIN and -1 the counter. A result that is not
      // a string is no failure: the outputs stay as they were. A failed copy replaces the success
      // code, so the deadline below is not set either.
      if (lua_type(L, -2) == LUA_TSTRING && session_pin && cb_session_pin)
        r = host_copy(cd, L, -2, session_pin, cb_session_pin);
      lua_pop(L, 2);
    }
    return r;
  });
  // Only the user PIN has a deadline; success for another PIN id leaves the stored one alone.
  if (rv == SCARD_S_SUCCESS && pin_id == ROLE_USER) note_pin_success();
  return rv;
}

DWORD CardChangeAuthenticator(CARD_DATA* cd, WCHAR* user, BYTE* cur, DWORD cb_cur, BYTE* nw, DWORD cb_new,
                              DWORD retry, DWORD flags, DWORD* attempts) {
  if (DWORD rv = prologue_enter(cd, "CardChangeAuthenticator")) return rv;
  if (user == nullptr || cur == nullptr || nw == nullptr || cb_cur > kMaxPin || cb_new > kMaxPin ||
      wide_len(user) > kMaxUserId)
    return SCARD_E_INVALID_PARAMETER;
  if (attempts) *attempts = 0xFFFFFFFF;
  VendorBlock* vb;
  if (DWORD rv = prologue_card(cd, &vb)) return rv;
  return bracketed(vb, "CardChangeAuthenticator", "CardChangeAuthenticator", [&](lua_State* L) {
    push_user(L, user);
    lua_pushlstring(L, reinterpret_cast<const char*>(cur), cb_cur);
    lua_pushlstring(L, reinterpret_cast<const char*>(nw), cb_new);
    lua_pushnumber(L, retry);
    lua_pushnumber(L, flags);
    return call_pin_fn(L, "CardChangeAuthenticator", 5, 2, 1, attempts);
  });
}

DWORD CardDeauthenticate(CARD_DATA* cd, WCHAR* user, DWORD flags) {
  if (DWORD rv = prologue_enter(cd, "CardDeauthenticate")) return rv;
  if (user == nullptr || wide_len(user) > kMaxUserId) return SCARD_E_INVALID_PARAMETER;
  VendorBlock* vb;
  if (DWORD rv = prologue_card(cd, &vb)) return rv;
  if (flags != 0) return SCARD_E_INVALID_PARAMETER;
  return bracketed(vb, "CardDeauthenticate", "CardDeauthenticate", [&](lua_State* L) {
    push_user(L, user);
    push_flags(L, 0);
    return cardmod_call_global_fn(L, "CardDeauthenticate", 2, 1);
  });
}

DWORD CardDeauthenticateEx(CARD_DATA* cd, PIN_SET pins, DWORD flags) {
  if (DWORD rv = prologue_enter(cd, "CardDeauthenticateEx")) return rv;
  VendorBlock* vb;
  if (DWORD rv = prologue_card(cd, &vb)) return rv;
  if (pins == 0 || pins == 0xFFFFFFFF || flags != 0) return SCARD_E_INVALID_PARAMETER;
  return bracketed(vb, "CardDeauthenticateEx", "CardDeauthenticateEx", [&](lua_State* L) {
    lua_pushnumber(L, pins);
    push_flags(L, 0);
    return cardmod_call_global_fn(L, "CardDeauthenticateEx", 2, 1);
  });
}

// ---- files -------------------------------------------------------------------------------

namespace {

// A null directory becomes nil, which the script can tell from an empty name.
void push_dir(lua_State* L, const char* dir) {
  if (dir)
    lua_pushstring(L, dir);
  else
    lua_pushnil(L);
}

// Steps 1-7 for a function with a file name and (when `writes`) the read-only check.
DWORD file_prologue(CARD_DATA* cd, const char* name, const char* file, bool writes, VendorBlock** vb) {
  if (DWORD rv = prologue_enter(cd, name)) return rv;
  if (file == nullptr) return SCARD_E_INVALID_PARAMETER;
  // A read-only context refuses before the card is asked, so the answer is the same when the card
  // handle no longer works.
  if (writes && read_only_of(cd)) return SCARD_E_UNSUPPORTED_FEATURE;
  return prologue_card(cd, vb);
}

}  // namespace

DWORD CardReadFile(CARD_DATA* cd, char* dir, char* file, DWORD flags, BYTE** data, DWORD* cb) {
  if (DWORD rv = prologue_enter(cd, "CardReadFile")) return rv;
  if (file == nullptr || data == nullptr || cb == nullptr) return SCARD_E_INVALID_PARAMETER;
  VendorBlock* vb;
  if (DWORD rv = prologue_card(cd, &vb)) return rv;
  return bracketed(vb, "CardReadFile", "CardReadFile", [&](lua_State* L) {
    push_dir(L, dir);
    lua_pushstring(L, file);
    push_flags(L, flags);
    DWORD rv = cardmod_call_global_fn(L, "CardReadFile", 3, 2);
    if (rv == SCARD_S_SUCCESS) {
      // host_copy needs a string, since a nil would give it no bytes to copy from. The result is
      // popped whether or not the copy worked; when the call itself failed, the bridge has already
      // cleared the stack.
      rv = lua_type(L, -1) == LUA_TSTRING ? host_copy(cd, L, -1, data, cb) : SCARD_E_UNEXPECTED;
      lua_pop(L, 1);
    }
    return rv;
  });
}

DWORD CardWriteFile(CARD_DATA* cd, char* dir, char* file, DWORD flags, BYTE* data, DWORD cb) {
  VendorBlock* vb;
  if (DWORD rv = file_prologue(cd, "CardWriteFile", file, true, &vb)) return rv;
  cardmod_log("*CARDMOD: CardWriteFile: %u bytes\n", cb);
  return bracketed(vb, "CardWriteFile", "CardWriteFile", [&](lua_State* L) {
    push_dir(L, dir);
    lua_pushstring(L, file);
    push_flags(L, flags);
    // A null `data` is passed on as an empty string whatever `cb` says, so the script gets a
    // string rather than the nil that push_bytes makes of a null pointer.
    push_bytes(L, data ? data : reinterpret_cast<BYTE*>(const_cast<char*>("")), data ? cb : 0);
    return cardmod_call_global_fn(L, "CardWriteFile", 4, 1);
  });
}

DWORD CardCreateFile(CARD_DATA* cd, char* dir, char* file, DWORD size, DWORD access) {
  VendorBlock* vb;
  if (DWORD rv = file_prologue(cd, "CardCreateFile", file, true, &vb)) return rv;
  return bracketed(vb, "CardCreateFile", "CardCreateFile", [&](lua_State* L) {
    push_dir(L, dir);
    lua_pushstring(L, file);
    lua_pushnumber(L, size);
    lua_pushnumber(L, access);
    return cardmod_call_global_fn(L, "CardCreateFile", 4, 1);
  });
}

DWORD CardDeleteFile(CARD_DATA* cd, char* dir, char* file, DWORD flags) {
  VendorBlock* vb;
  if (DWORD rv = file_prologue(cd, "CardDeleteFile", file, true, &vb)) return rv;
  return bracketed(vb, "CardDeleteFile", "CardDeleteFile", [&](lua_State* L) {
    push_dir(L, dir);
    lua_pushstring(L, file);
    push_flags(L, flags);
    return cardmod_call_global_fn(L, "CardDeleteFile", 3, 1);
  });
}

DWORD CardEnumFiles(CARD_DATA* cd, char* dir, char** names, DWORD* cb, DWORD flags) {
  if (DWORD rv = prologue_enter(cd, "CardEnumFiles")) return rv;
  if (names == nullptr || cb == nullptr) return SCARD_E_INVALID_PARAMETER;
  VendorBlock* vb;
  if (DWORD rv = prologue_card(cd, &vb)) return rv;
  return bracketed(vb, "CardEnumFiles", "CardEnumFiles", [&](lua_State* L) {
    push_dir(L, dir);
    push_flags(L, flags);
    DWORD rv = cardmod_call_global_fn(L, "CardEnumFiles", 2, 2);
    if (rv != SCARD_S_SUCCESS) return rv;
    // Anything but a table counts as no names; the host then gets a single NUL and a length of 1.
    const size_t n = lua_istable(L, -1) ? lua_objlen(L, -1) : 0;
    // Room for n names of up to 8 bytes with a NUL each, plus the closing NUL: at most 9n + 1
    // bytes are needed and 9n + 16 are reserved. For 2 names that is at most 19 of 34.
    char* buf = reinterpret_cast<char*>(host_alloc(cd, n + (n + 2) * 8));
    if (!buf) {
      lua_pop(L, 1);
      return static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY);
    }
    size_t at = 0;
    for (size_t i = 1; i <= n; ++i) {
      lua_rawgeti(L, -1, static_cast<int>(i));
      size_t len = 0;
      const char* s = lua_tolstring(L, -1, &len);
      // An entry with no text form becomes an empty name, and longer names are cut to 8 bytes,
      // which keeps the writes within the reserved size.
      if (!s) len = 0;
      if (len > 8) len = 8;
      if (len) std::memcpy(buf + at, s, len);
      at += len;
      buf[at++] = '\0';
      lua_pop(L, 1);
    }
    // One more NUL ends the list: the names "ab" and "c" give a, b, 0, c, 0, 0, so the reported
    // length is 6.
    buf[at++] = '\0';
    lua_pop(L, 1);
    *names = buf;
    *cb = static_cast<DWORD>(at);
    return static_cast<DWORD>(SCARD_S_SUCCESS);
  });
}

DWORD CardGetFileInfo(CARD_DATA* cd, char* dir, char* file, CARD_FILE_INFO* info) {
  if (DWORD rv = prologue_enter(cd, "CardGetFileInfo")) return rv;
  if (file == nullptr || info == nullptr) return SCARD_E_INVALID_PARAMETER;
  if (info->dwVersion > 1) return ERROR_REVISION_MISMATCH;
  VendorBlock* vb;
  if (DWORD rv = prologue_card(cd, &vb)) return rv;
  return bracketed(vb, "CardGetFileInfo", "CardGetFileInfo", [&](lua_State* L) {
    push_dir(L, dir);
    lua_pushstring(L, file);
    DWORD rv = cardmod_call_global_fn(L, "CardGetFileInfo", 2, 3);
    if (rv == SCARD_S_SUCCESS) {
      // A missing or non-numeric size or condition is reported as 0 rather than as a failure.
      info->cbFileSize = to_dword(L, -2);
      info->AccessCondition = to_dword(L, -1);
      lua_pop(L, 2);
    }
    return rv;
  });
}

DWORD CardDeleteContainer(CARD_DATA* cd, BYTE index, DWORD reserved) {
  if (DWORD rv = prologue_enter(cd, "CardDeleteContainer")) return rv;
  if (read_only_of(cd)) return SCARD_E_UNSUPPORTED_FEATURE;
  VendorBlock* vb;
  if (DWORD rv = prologue_card(cd, &vb)) return rv;
  return bracketed(vb, "CardDeleteContainer", "CardDeleteContainer", [&](lua_State* L) {
    lua_pushnumber(L, index);
    lua_pushnumber(L, reserved);
    return cardmod_call_global_fn(L, "CardDeleteContainer", 2, 1);
  });
}

// ---- unsupported -------------------------------------------------------------------------

DWORD CardAuthenticateChallenge(CARD_DATA* cd, BYTE* resp, DWORD cb, DWORD*) {
  if (globals().detaching.load()) return SCARD_E_UNEXPECTED;
  // Arguments are still checked, so bad ones are reported ahead of the unsupported feature.
  if (cd == nullptr || resp == nullptr || cb == 0) return SCARD_E_INVALID_PARAMETER;
  return SCARD_E_UNSUPPORTED_FEATURE;
}

DWORD CardGetChallenge(CARD_DATA* cd, BYTE** data, DWORD* cb) {
  if (globals().detaching.load()) return SCARD_E_UNEXPECTED;
  if (cd == nullptr || data == nullptr || cb == nullptr) return SCARD_E_INVALID_PARAMETER;
  return SCARD_E_UNSUPPORTED_FEATURE;
}

DWORD CardCreateDirectory(CARD_DATA*, char*, DWORD) { return SCARD_E_UNSUPPORTED_FEATURE; }
DWORD CardDeleteDirectory(CARD_DATA*, char*) { return SCARD_E_UNSUPPORTED_FEATURE; }

DWORD CardUnblockPin(CARD_DATA* cd, WCHAR*, BYTE*, DWORD, BYTE*, DWORD, DWORD, DWORD) {
  if (DWORD rv = prologue_enter(cd, "CardUnblockPin")) return rv;
  return SCARD_E_UNSUPPORTED_FEATURE;
}

// This one answers without looking at its arguments, so a null record or the detaching flag makes
// no difference.
DWORD CardGetChallengeEx(CARD_DATA*, PIN_ID, BYTE**, DWORD*, DWORD) { return SCARD_E_UNSUPPORTED_FEATURE; }
DWORD CardChangeAuthenticatorEx(CARD_DATA*, DWORD, PIN_ID, BYTE*, DWORD, PIN_ID, BYTE*, DWORD, DWORD, DWORD*) {
  return SCARD_E_UNSUPPORTED_FEATURE;
}
DWORD CardSetContainerProperty(CARD_DATA*, BYTE, const WCHAR*, BYTE*, DWORD, DWORD) {
  return SCARD_E_UNSUPPORTED_FEATURE;
}

}  // namespace md

// ---- CardAcquireContext -------------------------------------------------------------------

using namespace md;

extern "C" DWORD CardAcquireContext(CARD_DATA* cd, DWORD flags) {
  cardmod_log("*CARDMOD: CardAcquireContext: pCardData=0x%08lX\n", reinterpret_cast<unsigned long>(cd));
  // `cd` is tested first because the rest of the condition reads its fields. The pointer and
  // length tests on the ATR also cover the read of its first byte below.
  if (cd == nullptr || flags != 0 || cd->pbAtr == nullptr || cd->pwszCardName == nullptr ||
      cd->pfnCspAlloc == nullptr || cd->pfnCspReAlloc == nullptr || cd->pfnCspFree == nullptr || cd->cbAtr < 3 ||
      cd->cbAtr > 32)
    return SCARD_E_INVALID_PARAMETER;
  if (cd->pbAtr[0] != 0x3B) return SCARD_E_UNKNOWN_CARD;
  if (cd->hScard == 0) return SCARD_E_INVALID_HANDLE;
  std::string name;
  // A name longer than 255 characters leaves `name` empty, which affects only the log line.
  user_id_text(cd->pwszCardName, 255, &name);
  cardmod_log("*CARDMOD: CardAcquireContext: hSCardCtx=%lx hScard=%lx card='%s' cbAtr=%u version=%u\n",
              static_cast<unsigned long>(cd->hSCardCtx), static_cast<unsigned long>(cd->hScard), name.c_str(),
              cd->cbAtr, cd->dwVersion);
  cardmod_log_hex(cd->pbAtr, cd->cbAtr);

  uint32_t v = 0;
  // Only a value that is present changes the mode, so once on it stays on for later contexts until
  // the value is found as 0.
  if (reg::get_dword(reg::HKLM, kSwitchKey, "cardmodmode", &v)) globals().read_only.store(v != 0);
  // A missing value means on, and so does a non-zero one; only a present 0 means off. The || keeps
  // the old content of `v` from being used when the lookup fails.
  globals().certprop_switch.store(!reg::get_dword(reg::HKLM, kSwitchKey, "certpropsvcdisabled", &v) || v != 0);
  const bool read_only = globals().read_only.load();
  const plat::WinVersion os = plat::emulated_windows_version();
  const bool vista_on = os.major >= 6;
  // In read-only mode or from Windows 6 on, version 6 is both the lowest accepted and the highest
  // answered. Otherwise 4 is the lowest accepted and 5 the highest answered.
  const DWORD min_version = read_only || vista_on ? 6 : 4;
  const DWORD cur_version = read_only || vista_on ? 6 : 5;
  cardmod_log("*CARDMOD: CardAcquireContext: s_read_only_mode= %d, MINIMUM_VERSION_SUPPORTED = %d "
              "CURRENT_VERSION_SUPPORTED = %d\n",
              read_only ? 1 : 0, min_version, cur_version);

  std::call_once(g_disabled_once, decide_module_disabled);
  if (globals().module_disabled.load() == 1) {
    cardmod_log("*CARDMOD: CardAcquireContext: s_module_disabled==1...\n");
    cardmod_log("*CARDMOD: CardAcquireContext: s_module_disabled==1, returning SCARD_E_UNEXPECTED\n");
    return SCARD_E_UNEXPECTED;
  }
  if (cd->dwVersion < min_version) {
    cardmod_log("*CARDMOD: CardAcquireContext: unsupported interface version: %d\n", cd->dwVersion);
    return ERROR_REVISION_MISMATCH;
  }
  // Kept because dwVersion is overwritten below, while the members to fill depend on the size of
  // the host's record: a version 4 record ends before the members in the next two blocks, so
  // writing them would run past its end.
  const DWORD requested = cd->dwVersion;
  if (requested >= 5) {
    cd->pfnCardDeriveKey = nullptr;
    cd->pfnCardDestroyDHAgreement = nullptr;
    cd->pfnCspGetDHAgreement = nullptr;
  }
  if (requested >= 6) {
    cd->pfnCardGetChallengeEx = CardGetChallengeEx;
    cd->pfnCardAuthenticateEx = CardAuthenticateEx;
    cd->pfnCardChangeAuthenticatorEx = CardChangeAuthenticatorEx;
    cd->pfnCardDeauthenticateEx = CardDeauthenticateEx;
    cd->pfnCardGetContainerProperty = CardGetContainerProperty;
    cd->pfnCardSetContainerProperty = CardSetContainerProperty;
    cd->pfnCardGetProperty = CardGetProperty;
    cd->pfnCardSetProperty = CardSetProperty;
  }
  cd->dwVersion = requested < cur_version ? requested : cur_version;
  cardmod_log("*CARDMOD: CardAcquireContext: using interface version %d\n", cd->dwVersion);
  cd->pfnCardAuthenticateChallenge = CardAuthenticateChallenge;
  cd->pfnCardAuthenticatePin = CardAuthenticatePin;
  cd->pfnCardChangeAuthenticator = CardChangeAuthenticator;
  cd->pfnCardCreateContainer = CardCreateContainer;
  cd->pfnCardCreateDirectory = CardCreateDirectory;
  cd->pfnCardCreateFile = CardCreateFile;
  cd->pfnCardDeleteContainer = CardDeleteContainer;
  cd->pfnCardDeleteContext = CardDeleteContext;
  cd->pfnCardDeleteDirectory = CardDeleteDirectory;
  cd->pfnCardDeleteFile = CardDeleteFile;
  cd->pfnCardEnumFiles = CardEnumFiles;
  cd->pfnCardGetChallenge = CardGetChallenge;
  cd->pfnCardGetContainerInfo = CardGetContainerInfo;
  cd->pfnCardGetFileInfo = CardGetFileInfo;
  cd->pfnCardQueryCapabilities = CardQueryCapabilities;
  cd->pfnCardQueryFreeSpace = CardQueryFreeSpace;
  cd->pfnCardQueryKeySizes = CardQueryKeySizes;
  cd->pfnCardReadFile = CardReadFile;
  cd->pfnCardRSADecrypt = CardRSADecrypt;
  cd->pfnCardSignData = CardSignData;
  cd->pfnCardUnblockPin = CardUnblockPin;
  cd->pfnCardWriteFile = CardWriteFile;
  // Goes by the answered version, not the requested one: a request for 6 that is answered with 5
  // still gets this function.
  cd->pfnCardDeauthenticate = cd->dwVersion < 6 ? CardDeauthenticate : nullptr;
  cd->pfnCardConstructDHAgreement = nullptr;
  cd->pvUnused3 = nullptr;
  cd->pvUnused4 = nullptr;

  // Allocated before the state, so that running out of memory here leaves no state to close. If
  // the state cannot be made, the block goes back unconstructed and pvVendorSpecific is not set.
  void* mem = cd->pfnCspAlloc(sizeof(VendorBlock));
  if (!mem) return ERROR_NOT_ENOUGH_MEMORY;
  lua_State* L = cardmod_lua_create(plat::secure_getenv("CARDMOD_MAINLUA"), cd->hSCardCtx, cd->hScard, read_only);
  if (!L) {
    cd->pfnCspFree(mem);
    return SCARD_E_UNEXPECTED;
  }
  auto* vb = new (mem) VendorBlock{L, cd->hScard, cd->hSCardCtx, {}, read_only};
  cd->pvVendorSpecific = vb;
  // Runs the begin and end hooks once around an empty step; the hooks' own codes do not affect the
  // success returned.
  cardmod_call_begin(vb, "CardAcquireContext-final-step");
  return cardmod_call_end(vb, SCARD_S_SUCCESS, "CardAcquireContext");
}
