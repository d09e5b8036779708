// Script library `p11wrap`: loads a foreign PKCS#11 module and gives scripts its
// function list through the userdata P11_LIB. Values cross in the scripts' data
// model (CK_ULONG numbers with -1 for "unavailable", 4-byte CK_ULONG attribute
// values, `flags` for CK_FLAGS); the module is called in the platform ABI.
//
// Module failures come back as the CK_RV number; only misuse and load failures
// raise. PINs are copied into wiped buffers and never logged.
#include <lua.hpp>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/flags.h"
#include "crypto/p11_types.h"
#include "crypto/sm.h"
#include "p11wrap/p11wrap_convert.h"
#include "crypto/pkcs11.h"
#include "platform/platform.h"
#include "runtime/log.h"
#include "runtime/native_libs.h"
#include "runtime/udata.h"

using p11wrap::check_ulong;
using p11wrap::kMaxTemplateEntries;
using p11wrap::Mechanism;
using p11wrap::opt_ulong;
using p11wrap::Secret;
using p11wrap::Template;

namespace {

constexpr const char* kMeta = "P11_LIB";
constexpr const char* kSelfRefused = "refusing to load this library as a foreign module";
constexpr int kListRetries = 4;  // list calls repeat when the list grows between count and fill

struct P11Lib {
  char* path;               // heap copy of the path the module was loaded from
  void* module;
  CK_FUNCTION_LIST* funcs;
  uint32_t finalize;        // 1 when this load initialised the module
};

// A function-list entry a module left empty answers as unsupported instead of crashing.
// The lines so far reach the file before the wrapped module runs (it may wait on a card).
#define P11CALL(f, fn, ...) (log_flush(), (f)->fn ? (f)->fn(__VA_ARGS__) : CKR_FUNCTION_NOT_SUPPORTED)

uint32_t addr(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

/*
** {======================================================
** P11_LIB userdata
** =======================================================
*/

// Pushes a closed P11_LIB: a memory error while it is being filled leaves nothing
// open that its __gc would not release.
P11Lib* new_lib(lua_State* L) {
  auto* lib = static_cast<P11Lib*>(lua_newuserdata(L, sizeof(P11Lib)));
  *lib = P11Lib{nullptr, nullptr, nullptr, 0};
  luaL_getmetatable(L, kMeta);
  lua_setmetatable(L, -2);
  return lib;
}

P11Lib* to_lib(lua_State* L, int idx) { return static_cast<P11Lib*>(test_udata(L, idx, kMeta)); }

P11Lib* check_lib(lua_State* L) {
  P11Lib* lib = to_lib(L, 1);
  if (lib == nullptr) luaL_argerror(L, 1, "bad P11_LIB");
  return lib;
}

// The function list of an open P11_LIB.
CK_FUNCTION_LIST* check_open(lua_State* L) {
  P11Lib* lib = check_lib(L);
  if (lib->module == nullptr || lib->funcs == nullptr) luaL_error(L, "P11 LIB closed!");
  return lib->funcs;
}

// Unloads and zeroes the record; nothing happens to the module's own state.
void unload(P11Lib* lib) {
  if (lib->module) plat::dl_close(lib->module);
  std::free(lib->path);
  *lib = P11Lib{nullptr, nullptr, nullptr, 0};
}

int push_rv(lua_State* L, CK_RV rv) {
  push_ck_ulong(L, rv);
  return 1;
}

void push_ulong_array(lua_State* L, const std::vector<CK_ULONG>& v) {
  lua_createtable(L, static_cast<int>(v.size()), 0);
  for (size_t i = 0; i < v.size(); ++i) {
    push_ck_ulong(L, v[i]);
    lua_rawseti(L, -2, static_cast<int>(i + 1));
  }
}

// C_GetSlotList or C_GetMechanismList: count, then fill; again when the list grew.
template <class Fill>
CK_RV get_list(std::vector<CK_ULONG>* out, Fill fill) {
  CK_RV rv = CKR_OK;
  for (int i = 0; i < kListRetries; ++i) {
    CK_ULONG n = 0;
    if ((rv = fill(nullptr, &n)) != CKR_OK) return rv;
    out->assign(n, 0);
    rv = fill(n ? out->data() : nullptr, &n);
    if (rv == CKR_BUFFER_TOO_SMALL) continue;
    if (rv == CKR_OK) out->resize(n);
    return rv;
  }
  return rv;
}

/* }====================================================== */

/*
** {======================================================
** Loading
** =======================================================
*/

bool is_absolute(const char* p) { return p[0] == '/' || p[0] == '\\' || (p[0] && p[1] == ':'); }

// Logs, unloads what was loaded and raises `msg`. No C_Finalize: a failed load
// never initialised the module (C_Initialize is its last step), and finalising a
// module that another component initialised would pull it from under that one.
[[noreturn]] void load_failed(lua_State* L, P11Lib* lib, const char* msg) {
  log_printf("p11wrap_load(): error %s", msg);
  if (lib && lib->module) {
    log_printf("p11wrap_load(): closing library %x ...", addr(lib->module));
    unload(lib);
  }
  luaL_error(L, "%s", msg);
  std::abort();  // not reached: luaL_error throws
}

// Logs the version of `file` when it has one; returns whether it did.
bool log_file_version(const std::string& file) {
  uint16_t v[4];
  if (file.empty() || plat::file_version(file, v) == 0 || (v[0] | v[1] | v[2] | v[3]) == 0) return false;
  char ver[32];
  std::snprintf(ver, sizeof ver, "%04d.%04d.%04d.%04d", v[0], v[1], v[2], v[3]);
  log_printf("p11wrap_load(): file: %s, ver: %s", file, ver);
  return true;
}

// Opens `path` into lib (the close is registered at once: lib owns the handle).
bool open_module(lua_State* L, P11Lib* lib, const std::string& path) {
  if (path == plat::this_module_path()) load_failed(L, lib, kSelfRefused);
  void* h = plat::dl_open(path.c_str());
  if (h == nullptr) {
    log_printf("p11wrap_load(): cannot load %s: %s", path, plat::dl_error());
    return false;
  }
  lib->module = h;
  // The same handle as ours means the name led (through links or the search order)
  // to this library: serving our own slots through ourselves would recurse.
  void* self = plat::dl_loaded(plat::this_module_path().c_str());
  if (self) plat::dl_close(self);
  if (self == h) load_failed(L, lib, kSelfRefused);
  return true;
}

// Loads from this library's folder; the current folder is left alone (the loader
// does not search it for dependencies, and it belongs to the whole host process).
bool try_alternative(lua_State* L, P11Lib* lib, const char* path, std::string* used, bool* version_logged) {
  log_printf("p11wrap_load(): trying alternative module path");
  std::string own = plat::this_module_path();
  log_printf("p11wrap_load(): current module path: %s", own);
  size_t cut = own.find_last_of("/\\");
  std::string alt = (cut == std::string::npos ? std::string() : own.substr(0, cut + 1)) + path;
  log_printf("p11wrap_load(): current directory: %s", plat::current_dir());
  log_printf("p11wrap_load(): alternative module path: %s", alt);
  if (!open_module(L, lib, alt)) return false;
  *version_logged = log_file_version(alt);
  *used = alt;
  return true;
}

// Probe: C_GetInfo works and C_GetSlotList is not refused as "not initialized".
bool already_initialized(CK_FUNCTION_LIST* f) {
  CK_INFO info{};
  CK_RV rv = P11CALL(f, C_GetInfo, &info);
  log_printf("p11wrap_load(): C_GetInfo(): %x", rv);
  if (rv != CKR_OK) return false;
  CK_ULONG count = 0;
  rv = P11CALL(f, C_GetSlotList, CK_FALSE, nullptr, &count);
  log_printf("p11wrap_load(): C_GetSlotList(): %x", rv);
  return rv != CKR_CRYPTOKI_NOT_INITIALIZED;
}

// load(path, try_alternative, force_initialize) -> P11_LIB
int p11wrap_load(lua_State* L) {
  size_t len = 0;
  const char* path = luaL_checklstring(L, 1, &len);
  const bool try_alt = lua_toboolean(L, 2) != 0;
  const bool force = lua_toboolean(L, 3) != 0;
  log_printf("p11wrap_load(): library: %s", path);
  if (len == 0 || std::strlen(path) != len) load_failed(L, nullptr, "Invalid DLL path specified");

  lua_settop(L, 3);
  P11Lib* lib = new_lib(L);
  std::string used;
  bool version_logged = false;
  if (try_alt && !is_absolute(path)) try_alternative(L, lib, path, &used, &version_logged);
  if (lib->module == nullptr) {
    log_printf("p11wrap_load(): using original module path: %s", path);
    if (!open_module(L, lib, path)) load_failed(L, lib, "Error loading library");
    used = path;
  }
  log_printf("p11wrap_load(): library loaded @ %x ...", addr(lib->module));

  auto get_list = reinterpret_cast<CK_C_GetFunctionList>(plat::dl_sym(lib->module, "C_GetFunctionList"));
  if (get_list == nullptr) load_failed(L, lib, "not a PKCS#11 library");
  if (!version_logged) {
    std::string file = plat::module_path_of_address(reinterpret_cast<const void*>(get_list));
    if (!log_file_version(file)) log_printf("p11wrap_load(): library loaded form file: %s", file);
  }

  log_printf("p11wrap_load(): pGetFunctionList=%x ...", addr(reinterpret_cast<const void*>(get_list)));
  CK_FUNCTION_LIST* funcs = nullptr;
  CK_RV rv = get_list(&funcs);
  log_printf("p11wrap_load(): pGetFunctionList() rv=%x, pFunc=%x", rv, addr(funcs));
  if (rv != CKR_OK || funcs == nullptr) load_failed(L, lib, "error calling C_GetFunctionList()");

  bool initialize = force || !already_initialized(funcs);
  if (initialize) {
    rv = P11CALL(funcs, C_Initialize, nullptr);
    if (rv != CKR_OK) {
      log_printf("p11wrap_load(): C_Initialize(): %x", rv);
      load_failed(L, lib, "error calling C_Initialize()");
    }
  }

  lib->path = static_cast<char*>(std::malloc(used.size() + 1));
  if (lib->path) std::memcpy(lib->path, used.c_str(), used.size() + 1);
  lib->funcs = funcs;
  lib->finalize = initialize ? 1 : 0;
  log_printf("p11wrap_load(): library %s loaded @ %x", used, addr(lib->module));
  return 1;
}

// osname() -> operating-system name, platform tag
int p11wrap_osname(lua_State* L) {
  lua_pushliteral(L, "linux");
  lua_pushliteral(L, "linux");
  return 2;
}

/* }====================================================== */

/*
** {======================================================
** P11_LIB methods
** =======================================================
*/

int lib_gc(lua_State* L) {
  P11Lib* lib = to_lib(L, 1);
  if (lib) unload(lib);  // the module may still be used by another P11_LIB: no C_Finalize
  return 0;
}

int lib_tostring(lua_State* L) {
  P11Lib* lib = check_lib(L);
  char buf[160];
  std::snprintf(buf, sizeof buf, "lib:0x%08" PRIXPTR ", path:'", reinterpret_cast<uintptr_t>(lib->module));
  std::string s = buf;
  s += lib->path ? lib->path : "";
  std::snprintf(buf, sizeof buf, "' func:0x%08" PRIXPTR ", finalize:%d", reinterpret_cast<uintptr_t>(lib->funcs),
                static_cast<int>(lib->finalize));
  s += buf;
  lua_pushfstring(L, "P11_LIB(%s)", s.c_str());
  return 1;
}

// close(finalize): with a true argument a module this load initialised has all its
// sessions closed and is finalised; then it is unloaded.
int lib_close(lua_State* L) {
  P11Lib* lib = check_lib(L);
  const bool finalize = lua_toboolean(L, 2) != 0;
  log_printf("p11_lib_close(): P11_LIB: %x ...", addr(lib));
  if (lib->module == nullptr) return 0;
  CK_FUNCTION_LIST* f = lib->funcs;
  if (finalize && f && lib->finalize == 1) {
    log_printf("p11_lib_close(): finalizing library @ %x ...", addr(lib->module));
    log_printf("p11_lib_close(): closing all session on all slots");
    CK_ULONG n = 0;
    CK_RV rv = P11CALL(f, C_GetSlotList, CK_FALSE, nullptr, &n);
    log_printf("p11_lib_close(): C_GetSlotList(NULL) : 0x%x", rv);
    if (rv == CKR_OK && n > 0) {
      std::vector<CK_SLOT_ID> slots(n);
      rv = P11CALL(f, C_GetSlotList, CK_FALSE, slots.data(), &n);
      log_printf("p11_lib_close(): C_GetSlotList() : 0x%x", rv);
      if (rv == CKR_OK) {
        for (CK_ULONG i = 0; i < n && i < slots.size(); ++i) {
          rv = P11CALL(f, C_CloseAllSessions, slots[i]);
          log_printf("p11_lib_close(): C_CloseAllSessions(slotID:%d) : 0x%x", slots[i], rv);
        }
      }
    }
    P11CALL(f, C_Finalize, nullptr);
  }
  log_printf("p11_lib_close(): closing library @ %x (%s)...", addr(lib->module), lib->path);
  unload(lib);
  return 0;
}

// open_session(slotID, flags = CKF_SERIAL_SESSION) -> 0, hSession | rv
int lib_open_session(lua_State* L) {
  CK_FUNCTION_LIST* f = check_open(L);
  CK_SLOT_ID slot = check_ulong(L, 2);
  CK_FLAGS flags = lua_isuserdata(L, 3) ? *check_flags(L, 3) : opt_ulong(L, 3, CKF_SERIAL_SESSION);
  CK_SESSION_HANDLE h = 0;
  CK_RV rv = P11CALL(f, C_OpenSession, slot, flags, nullptr, nullptr, &h);
  if (rv != CKR_OK) return push_rv(L, rv);
  push_rv(L, rv);
  push_ck_ulong(L, h);
  return 2;
}

int lib_close_session(lua_State* L) {
  CK_FUNCTION_LIST* f = check_open(L);
  return push_rv(L, P11CALL(f, C_CloseSession, check_ulong(L, 2)));
}

int lib_close_all_sessions(lua_State* L) {
  CK_FUNCTION_LIST* f = check_open(L);
  return push_rv(L, P11CALL(f, C_CloseAllSessions, check_ulong(L, 2)));
}

// login(hSession, userType, pin) -> rv
int lib_login(lua_State* L) {
  CK_FUNCTION_LIST* f = check_open(L);
  CK_SESSION_HANDLE h = check_ulong(L, 2);
  CK_USER_TYPE user = check_ulong(L, 3);
  size_t n = 0;
  const char* s = luaL_optlstring(L, 4, nullptr, &n);
  Secret pin(s ? s : "", s ? n : 0);
  log_printf("p11_lib_login(): hSession: %x, userType: %x", h, user);
  CK_RV rv = P11CALL(f, C_Login, h, user, s ? pin.data() : nullptr, pin.size());
  log_printf("p11_lib_login(): C_Login: rv: %x", rv);
  return push_rv(L, rv);
}

int lib_logout(lua_State* L) {
  CK_FUNCTION_LIST* f = check_open(L);
  return push_rv(L, P11CALL(f, C_Logout, check_ulong(L, 2)));
}

// get_slot_list(tokenPresent) -> 0, {slotID...} | rv
int lib_get_slot_list(lua_State* L) {
  CK_FUNCTION_LIST* f = check_open(L);
  CK_BBOOL present = lua_toboolean(L, 2) ? CK_TRUE : CK_FALSE;
  std::vector<CK_ULONG> slots;
  CK_RV rv = get_list(&slots, [&](CK_SLOT_ID* p, CK_ULONG* n) { return P11CALL(f, C_GetSlotList, present, p, n); });
  if (rv != CKR_OK) return push_rv(L, rv);
  push_rv(L, rv);
  push_ulong_array(L, slots);
  return 2;
}

int lib_get_token_info(lua_State* L) {
  CK_FUNCTION_LIST* f = check_open(L);
  CK_TOKEN_INFO ti{};
  CK_RV rv = P11CALL(f, C_GetTokenInfo, check_ulong(L, 2), &ti);
  if (rv != CKR_OK) return push_rv(L, rv);
  push_rv(L, rv);
  push_ck_struct(L, kCkTokenInfo, &ti);
  return 2;
}

int lib_get_slot_info(lua_State* L) {
  CK_FUNCTION_LIST* f = check_open(L);
  CK_SLOT_INFO si{};
  CK_RV rv = P11CALL(f, C_GetSlotInfo, check_ulong(L, 2), &si);
  if (rv != CKR_OK) return push_rv(L, rv);
  push_rv(L, rv);
  push_ck_struct(L, kCkSlotInfo, &si);
  return 2;
}

int lib_get_session_info(lua_State* L) {
  CK_FUNCTION_LIST* f = check_open(L);
  CK_SESSION_INFO si{};
  CK_RV rv = P11CALL(f, C_GetSessionInfo, check_ulong(L, 2), &si);
  if (rv != CKR_OK) return push_rv(L, rv);
  push_rv(L, rv);
  push_ck_struct(L, kCkSessionInfo, &si);
  return 2;
}

// change_pin(hSession, old, new) -> rv
int lib_change_pin(lua_State* L) {
  CK_FUNCTION_LIST* f = check_open(L);
  CK_SESSION_HANDLE h = check_ulong(L, 2);
  size_t on = 0, nn = 0;
  const char* o = luaL_checklstring(L, 3, &on);
  const char* n = luaL_checklstring(L, 4, &nn);
  Secret old_pin(o, on), new_pin(n, nn);
  log_printf("p11_lib_change_pin(): hSession: %x", h);
  CK_RV rv = P11CALL(f, C_SetPIN, h, old_pin.data(), old_pin.size(), new_pin.data(), new_pin.size());
  log_printf("p11_lib_change_pin(): C_SetPIN: rv: %x", rv);
  return push_rv(L, rv);
}

// reset_pin(hSession, new) -> rv
int lib_reset_pin(lua_State* L) {
  CK_FUNCTION_LIST* f = check_open(L);
  CK_SESSION_HANDLE h = check_ulong(L, 2);
  size_t nn = 0;
  const char* n = luaL_checklstring(L, 3, &nn);
  Secret pin(n, nn);
  log_printf("p11_lib_reset_pin(): hSession: %x", h);
  CK_RV rv = P11CALL(f, C_InitPIN, h, pin.data(), pin.size());
  log_printf("p11_lib_reset_pin(): C_InitPIN: rv: %x", rv);
  return push_rv(L, rv);
}

/*
** One-part operations. Every exit ends the operation except a size query (no
** buffer) and CKR_BUFFER_TOO_SMALL (PKCS#11 2.20, section 11.2, "conventions for
** functions returning output in a variable-length buffer"), so the next call may
** find it still active: init then meets CKR_OPERATION_ACTIVE, ends the pending
** operation and starts again.
*/

struct OneShot {
  const char* log_name;
  CK_RV (*init)(CK_FUNCTION_LIST*, CK_SESSION_HANDLE, CK_MECHANISM*, CK_OBJECT_HANDLE);
  CK_RV (*run)(CK_FUNCTION_LIST*, CK_SESSION_HANDLE, CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*);
  const char* init_name;
  const char* run_name;
  bool log_data;  // data and result are public (a signature): logged in hex
};

const OneShot kSign = {
    "p11_lib_sign_buffer",
    [](CK_FUNCTION_LIST* f, CK_SESSION_HANDLE h, CK_MECHANISM* m, CK_OBJECT_HANDLE k) { return P11CALL(f, C_SignInit, h, m, k); },
    [](CK_FUNCTION_LIST* f, CK_SESSION_HANDLE h, CK_BYTE* d, CK_ULONG n, CK_BYTE* o, CK_ULONG* on) { return P11CALL(f, C_Sign, h, d, n, o, on); },
    "C_SignInit", "C_Sign", true};
const OneShot kDecrypt = {
    "p11_lib_decrypt_buffer",
    [](CK_FUNCTION_LIST* f, CK_SESSION_HANDLE h, CK_MECHANISM* m, CK_OBJECT_HANDLE k) { return P11CALL(f, C_DecryptInit, h, m, k); },
    [](CK_FUNCTION_LIST* f, CK_SESSION_HANDLE h, CK_BYTE* d, CK_ULONG n, CK_BYTE* o, CK_ULONG* on) { return P11CALL(f, C_Decrypt, h, d, n, o, on); },
    "C_DecryptInit", "C_Decrypt", false};
const OneShot kEncrypt = {
    "p11_lib_encrypt_buffer",
    [](CK_FUNCTION_LIST* f, CK_SESSION_HANDLE h, CK_MECHANISM* m, CK_OBJECT_HANDLE k) { return P11CALL(f, C_EncryptInit, h, m, k); },
    [](CK_FUNCTION_LIST* f, CK_SESSION_HANDLE h, CK_BYTE* d, CK_ULONG n, CK_BYTE* o, CK_ULONG* on) { return P11CALL(f, C_Encrypt, h, d, n, o, on); },
    "C_EncryptInit", "C_Encrypt", false};

// Ends a pending operation. A final call with no buffer would be only a size query,
// which leaves it active; a one-part call with room for its output always ends it,
// whether it succeeds or fails. The output is thrown away.
void end_pending(const OneShot& op, CK_FUNCTION_LIST* f, CK_SESSION_HANDLE h, CK_BYTE* in, CK_ULONG inlen) {
  CK_ULONG n = 0;
  if (op.run(f, h, in, inlen, nullptr, &n) != CKR_OK) return;  // an error ended it
  std::vector<CK_BYTE> sink(n > 0 && n <= (1u << 20) ? n : 1u << 20);
  n = static_cast<CK_ULONG>(sink.size());
  op.run(f, h, in, inlen, sink.data(), &n);
  sm::wipe(sink.data(), sink.size());  // may be plain text
}

// (hSession, hKey, mechanism, data, allocatedSize = 0) -> 0, bytes | 0, length | rv
int one_shot(lua_State* L, const OneShot& op) {
  CK_FUNCTION_LIST* f = check_open(L);
  CK_SESSION_HANDLE h = check_ulong(L, 2);
  CK_OBJECT_HANDLE key = check_ulong(L, 3);
  Mechanism mech;
  mech.read(L, 4);
  size_t dlen = 0;
  const char* data = luaL_checklstring(L, 5, &dlen);
  CK_ULONG size = opt_ulong(L, 6, 0);
  luaL_argcheck(L, size <= 0x7FFFFFFF, 6, "allocated size out of range");

  log_printf("%s(): hSession: %x, mechanism: %x, hKey: %x, allocatedSize: %d", op.log_name, h,
             mech.type(), key, size);
  if (op.log_data)
    log_printf("%s(): to sign: %x, %b", op.log_name, dlen, data, dlen);
  else
    log_printf("%s(): data length: %d", op.log_name, dlen);

  auto* in = reinterpret_cast<CK_BYTE*>(const_cast<char*>(data));
  CK_RV rv = op.init(f, h, mech.get(), key);
  log_printf("%s(): %s: rv: %x", op.log_name, op.init_name, rv);
  if (rv == CKR_OPERATION_ACTIVE) {
    end_pending(op, f, h, in, static_cast<CK_ULONG>(dlen));
    rv = op.init(f, h, mech.get(), key);
    log_printf("%s(): %s: rv: %x", op.log_name, op.init_name, rv);
  }
  if (rv != CKR_OK) return push_rv(L, rv);

  std::vector<CK_BYTE> out(size);
  CK_ULONG olen = size;
  rv = op.run(f, h, in, static_cast<CK_ULONG>(dlen), size ? out.data() : nullptr, &olen);
  log_printf("%s(): %s: rv: %x", op.log_name, op.run_name, rv);
  if (rv != CKR_OK) return push_rv(L, rv);
  push_rv(L, rv);
  if (size == 0) {
    push_ck_ulong(L, olen);
    return 2;
  }
  if (olen > size) olen = size;  // a module must not claim more than it was given
  if (op.log_data)
    log_printf("%s(): signature: %b", op.log_name, out.data(), olen);
  else
    log_printf("%s(): result length: %d", op.log_name, olen);
  lua_pushlstring(L, reinterpret_cast<const char*>(out.data()), olen);
  if (!op.log_data) sm::wipe(out.data(), out.size());  // plain text
  return 2;
}

int lib_sign_buffer(lua_State* L) { return one_shot(L, kSign); }
int lib_decrypt_buffer(lua_State* L) { return one_shot(L, kDecrypt); }
int lib_encrypt_buffer(lua_State* L) { return one_shot(L, kEncrypt); }

// find_objects(hSession, template) -> 0, {hObject...} | rv
int lib_find_objects(lua_State* L) {
  CK_FUNCTION_LIST* f = check_open(L);
  CK_SESSION_HANDLE h = check_ulong(L, 2);
  Template t;
  t.read(L, 3);
  if (t.status() != CKR_OK) return push_rv(L, t.status());
  CK_RV rv = P11CALL(f, C_FindObjectsInit, h, t.data(), t.count());
  if (rv != CKR_OK) return push_rv(L, rv);
  std::vector<CK_OBJECT_HANDLE> found(kMaxTemplateEntries);
  CK_ULONG n = 0;
  rv = P11CALL(f, C_FindObjects, h, found.data(), static_cast<CK_ULONG>(found.size()), &n);
  // Always ended: a search left open would make every later C_FindObjectsInit
  // on this session fail with CKR_OPERATION_ACTIVE.
  CK_RV final_rv = P11CALL(f, C_FindObjectsFinal, h);
  if (rv == CKR_OK) rv = final_rv;
  if (rv != CKR_OK) return push_rv(L, rv);
  found.resize(n < found.size() ? n : found.size());
  push_rv(L, rv);
  push_ulong_array(L, found);
  return 2;
}

// get_attribute_value(hSession, hObject, type, onlysize) -> 0, bytes | 0, length | rv
int lib_get_attribute_value(lua_State* L) {
  CK_FUNCTION_LIST* f = check_open(L);
  CK_SESSION_HANDLE h = check_ulong(L, 2);
  CK_OBJECT_HANDLE obj = check_ulong(L, 3);
  CK_ATTRIBUTE_TYPE type = check_ulong(L, 4);
  const bool onlysize = lua_toboolean(L, 5) != 0;
  CK_ATTRIBUTE a{type, nullptr, 0};
  CK_RV rv = P11CALL(f, C_GetAttributeValue, h, obj, &a, 1);
  log_printf("p11_lib_get_attribute_value(): (1) rv: %x, %x", rv, a.ulValueLen);
  if (rv != CKR_OK) return push_rv(L, rv);
  if (a.ulValueLen == CK_UNAVAILABLE_INFORMATION) return push_rv(L, CKR_ATTRIBUTE_SENSITIVE);
  if (onlysize) {
    push_rv(L, rv);
    push_ck_ulong(L, script_value_len(type, a.ulValueLen));
    return 2;
  }
  if (a.ulValueLen > 0x7FFFFFFF) return push_rv(L, CKR_HOST_MEMORY);
  std::vector<unsigned char> buf(a.ulValueLen);
  a.pValue = buf.empty() ? nullptr : buf.data();
  if (a.pValue) {
    rv = P11CALL(f, C_GetAttributeValue, h, obj, &a, 1);
    log_printf("p11_lib_get_attribute_value(): (2) rv: %x, %x", rv, a.ulValueLen);
    if (rv != CKR_OK) return push_rv(L, rv);
    if (a.ulValueLen > buf.size()) return push_rv(L, CKR_GENERAL_ERROR);
  }
  std::string v = narrow_value(type, buf.data(), a.ulValueLen);
  if (!buf.empty()) sm::wipe(buf.data(), buf.size());  // may be a secret value of an extractable key
  push_rv(L, rv);
  lua_pushlstring(L, v.data(), v.size());
  return 2;
}

// set_attribute_value(hSession, hObject, template) -> rv
int lib_set_attribute_value(lua_State* L) {
  CK_FUNCTION_LIST* f = check_open(L);
  CK_SESSION_HANDLE h = check_ulong(L, 2);
  CK_OBJECT_HANDLE obj = check_ulong(L, 3);
  Template t;
  t.read(L, 4);
  if (t.status() != CKR_OK) return push_rv(L, t.status());
  return push_rv(L, P11CALL(f, C_SetAttributeValue, h, obj, t.data(), t.count()));
}

// generate_key_pair(hSession, mechanism, public template, private template) -> 0, hPub, hPriv | rv
int lib_generate_key_pair(lua_State* L) {
  CK_FUNCTION_LIST* f = check_open(L);
  CK_SESSION_HANDLE h = check_ulong(L, 2);
  Mechanism mech;
  mech.read(L, 3);
  Template pub, priv;
  pub.read(L, 4);
  priv.read(L, 5);
  if (pub.status() != CKR_OK) return push_rv(L, pub.status());
  if (priv.status() != CKR_OK) return push_rv(L, priv.status());
  CK_OBJECT_HANDLE hpub = 0, hpriv = 0;
  CK_RV rv = P11CALL(f, C_GenerateKeyPair, h, mech.get(), pub.data(), pub.count(), priv.data(), priv.count(),
                     &hpub, &hpriv);
  if (rv != CKR_OK) return push_rv(L, rv);
  push_rv(L, rv);
  push_ck_ulong(L, hpub);
  push_ck_ulong(L, hpriv);
  return 3;
}

// generate_key(hSession, mechanism, template) -> 0, hKey | rv
int lib_generate_key(lua_State* L) {
  CK_FUNCTION_LIST* f = check_open(L);
  CK_SESSION_HANDLE h = check_ulong(L, 2);
  Mechanism mech;
  mech.read(L, 3);
  Template t;
  t.read(L, 4);
  if (t.status() != CKR_OK) return push_rv(L, t.status());
  CK_OBJECT_HANDLE key = 0;
  CK_RV rv = P11CALL(f, C_GenerateKey, h, mech.get(), t.data(), t.count(), &key);
  if (rv != CKR_OK) return push_rv(L, rv);
  push_rv(L, rv);
  push_ck_ulong(L, key);
  return 2;
}

// create_object(hSession, template) -> 0, hObject | rv
int lib_create_object(lua_State* L) {
  CK_FUNCTION_LIST* f = check_open(L);
  CK_SESSION_HANDLE h = check_ulong(L, 2);
  Template t;
  t.read(L, 3);
  if (t.status() != CKR_OK) return push_rv(L, t.status());
  CK_OBJECT_HANDLE obj = 0;
  CK_RV rv = P11CALL(f, C_CreateObject, h, t.data(), t.count(), &obj);
  if (rv != CKR_OK) return push_rv(L, rv);
  push_rv(L, rv);
  push_ck_ulong(L, obj);
  return 2;
}

int lib_destroy_object(lua_State* L) {
  CK_FUNCTION_LIST* f = check_open(L);
  CK_SESSION_HANDLE h = check_ulong(L, 2);
  return push_rv(L, P11CALL(f, C_DestroyObject, h, check_ulong(L, 3)));
}

// init_token(slotID, SO PIN, label) -> rv; the label goes as the 32-byte
// blank-padded field (longer labels are cut).
int lib_init_token(lua_State* L) {
  CK_FUNCTION_LIST* f = check_open(L);
  CK_SLOT_ID slot = check_ulong(L, 2);
  size_t pn = 0, ln = 0;
  const char* p = luaL_optlstring(L, 3, nullptr, &pn);
  const char* l = luaL_optlstring(L, 4, "", &ln);
  Secret so_pin(p ? p : "", p ? pn : 0);
  CK_UTF8CHAR label[32];
  std::memset(label, ' ', sizeof label);
  std::memcpy(label, l, ln < sizeof label ? ln : sizeof label);
  log_printf("p11_lib_init_token(): slotID: %x, userType: %x", slot, CKU_SO);
  CK_RV rv = P11CALL(f, C_InitToken, slot, p ? so_pin.data() : nullptr, so_pin.size(), label);
  log_printf("p11_lib_init_token(): C_InitToken: rv: %x", rv);
  return push_rv(L, rv);
}

int lib_get_mechanism_info(lua_State* L) {
  CK_FUNCTION_LIST* f = check_open(L);
  CK_SLOT_ID slot = check_ulong(L, 2);
  CK_MECHANISM_INFO mi{};
  CK_RV rv = P11CALL(f, C_GetMechanismInfo, slot, check_ulong(L, 3), &mi);
  if (rv != CKR_OK) return push_rv(L, rv);
  push_rv(L, rv);
  push_ck_struct(L, kCkMechanismInfo, &mi);
  return 2;
}

int lib_get_mechanism_list(lua_State* L) {
  CK_FUNCTION_LIST* f = check_open(L);
  CK_SLOT_ID slot = check_ulong(L, 2);
  std::vector<CK_ULONG> mechs;
  CK_RV rv = get_list(&mechs, [&](CK_MECHANISM_TYPE* p, CK_ULONG* n) { return P11CALL(f, C_GetMechanismList, slot, p, n); });
  if (rv != CKR_OK) return push_rv(L, rv);
  push_rv(L, rv);
  push_ulong_array(L, mechs);
  return 2;
}

/* }====================================================== */

const luaL_Reg lib_methods[] = {
    {"__gc", lib_gc},
    {"__tostring", lib_tostring},
    {"close", lib_close},
    {"open_session", lib_open_session},
    {"close_session", lib_close_session},
    {"close_all_sessions", lib_close_all_sessions},
    {"login", lib_login},
    {"logout", lib_logout},
    {"get_slot_list", lib_get_slot_list},
    {"get_token_info", lib_get_token_info},
    {"get_slot_info", lib_get_slot_info},
    {"get_session_info", lib_get_session_info},
    {"change_pin", lib_change_pin},
    {"reset_pin", lib_reset_pin},
    {"sign_buffer", lib_sign_buffer},
    {"decrypt_buffer", lib_decrypt_buffer},
    {"encrypt_buffer", lib_encrypt_buffer},
    {"find_objects", lib_find_objects},
    {"get_attribute_value", lib_get_attribute_value},
    {"set_attribute_value", lib_set_attribute_value},
    {"generate_key_pair", lib_generate_key_pair},
    {"generate_key", lib_generate_key},
    {"create_object", lib_create_object},
    {"destroy_object", lib_destroy_object},
    {"init_token", lib_init_token},
    {"get_mechanism_info", lib_get_mechanism_info},
    {"get_mechanism_list", lib_get_mechanism_list},
    {nullptr, nullptr},
};

const luaL_Reg p11wrap_funcs[] = {
    {"load", p11wrap_load},
    {"osname", p11wrap_osname},
    {nullptr, nullptr},
};

}  // namespace

int luaopen_p11wrap(lua_State* L) {
  luaL_newmetatable(L, kMeta);
  lua_pushvalue(L, -1);
  lua_setfield(L, -2, "__index");
  luaL_register(L, nullptr, lib_methods);
  lua_pop(L, 1);
  luaL_register(L, "p11wrap", p11wrap_funcs);
  return 1;
}
