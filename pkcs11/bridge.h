// The script bridge: the one PKCS#11 script state of the process, the PKCS#11 lock
// held for the whole of each call, per-call entry and exit on a fresh script
// thread, the call of a function of the script table `C` with its CK_RV check, and
// the converters between PKCS#11 structures and script values.
//
// A script-backed PKCS#11 worker is:
//   lua_State* T; int ref;
//   CK_RV rv = p11_enter("C_X", &T, &ref);
//   if (rv == CKR_OK) { push arguments; rv = p11_call_global_fn(T, "X", nargs, nres);
//                       if (rv == CKR_OK) { convert the nres - 1 results (they pop) } }
//   return p11_exit(rv, ref);          // on every path, error paths included
//
// Scripts see a CK_ULONG as a number in [0, 4294967295], -1 meaning "unavailable";
// the converters here map that to and from the platform ABI (~0UL). Attribute
// values are converted by the CK_TEMPLATE view of crypto/p11_types.h.
#pragma once

#include <cstddef>

#include "crypto/pkcs11.h"

struct lua_State;

// ---- state and per-call entry -------------------------------------------------

// The PKCS#11 state, or nullptr before C_Initialize / after C_Finalize.
lua_State* p11_state();

// Enters the PKCS#11 lock (creating it if needed); logs "ENTER: <name>" when a name
// is given. Without a state returns CKR_CRYPTOKI_NOT_INITIALIZED with the lock still
// held. Otherwise, when `thread` is given, gives a script thread anchored in the
// registry (its reference goes to `*ref`), with an empty stack and the state's globals
// (a finished call's thread when one is free), and returns CKR_OK. Always end with
// p11_exit, whatever this returned.
CK_RV p11_enter(const char* name, lua_State** thread, int* ref);
// Releases a positive reference (or keeps its thread for a later call), logs "EXIT: <rv>" unless rv is 0xFFFFFFFF, leaves
// the lock. Returns rv.
CK_RV p11_exit(CK_RV rv, int ref);
// Pops n values from the thread, then p11_exit.
CK_RV p11_pop_exit(lua_State* thread, int ref, int n, CK_RV rv);

// The card library's hooks (it sits above this layer): `call_ended` runs when a
// thread's outermost call exits, before the lock is left; `removal_seen` says whether
// PC/SC reported a card of the thread's current call removed, which turns a failure
// of the call (CKR_GENERAL_ERROR, CKR_DEVICE_ERROR, CKR_FUNCTION_FAILED) into
// CKR_DEVICE_REMOVED.
void p11_set_card_hooks(void (*call_ended)(), bool (*removal_seen)());
// Whether the calling thread is inside a PKCS#11 call (between p11_enter and the
// p11_exit that runs `call_ended`).
bool p11_in_call();

// Calls C[name] (read without metamethods) with the nargs values on top of the
// stack, in a protected call with nresults (>= 1) results. The first result is the
// CK_RV; on CKR_OK the other nresults - 1 results stay on the stack, otherwise
// nothing of the call stays. Errors are CKR_GENERAL_ERROR and a log line.
CK_RV p11_call_global_fn(lua_State* L, const char* name, int nargs, int nresults);

// Creates the PKCS#11 state: the p11 front set-up (entry module `p11`; `file`
// replaces the embedded code when given). In multi-threaded mode registers the lock
// routine and publishes its slot as the script global `global_lock_id`.
// CKR_HOST_MEMORY when no state can be made, CKR_GENERAL_ERROR when set-up fails.
CK_RV p11_lua_create(const char* file, bool multi_threaded);
// Closes and forgets the state (if any). Returns CKR_OK.
CK_RV p11_lua_close();

// Logs "NOT IMPLEMENTED: <name>"; CKR_FUNCTION_NOT_SUPPORTED with a state, else
// CKR_CRYPTOKI_NOT_INITIALIZED.
CK_RV p11_not_implemented(const char* name);

// ---- the PKCS#11 lock ------------------------------------------------------------

// The lock itself never goes away (a static recursive mutex: nothing can wait on a
// destroyed one); create/destroy mark whether the lock routine may use it.
void p11_mutex_create();
void p11_mutex_destroy();
// 1 enters, 0 leaves; re-entrant for the owning thread; not logged.
void p11_global_lock(int flag);
// The routine of the global lock table (1 take, 0 release); logged.
void p11_lock_routine(int flag);

// ---- converters: script value on top of the stack -> native (popped) -------------

// The value at `index` (removed): a number in [0, 4294967295]. Else CKR_GENERAL_ERROR.
CK_RV p11_check_CK_RV(lua_State* L, int index);

// Each takes the value on top of the stack and pops it; 0, or 5 (CKR_GENERAL_ERROR)
// with a log line "ERROR: p11_check_<type> -- <reason>". Structure converters fill
// field by field and stop at the first bad one; fields already written stay written.
int p11_check_CK_ULONG(lua_State* L, CK_ULONG* out);
int p11_check_CK_BYTE(lua_State* L, CK_BYTE* out);
int p11_check_CK_CHAR(lua_State* L, CK_CHAR* out, size_t width);
int p11_check_CK_UTF8CHAR(lua_State* L, CK_UTF8CHAR* out, size_t width);
int p11_check_CK_FLAGS(lua_State* L, CK_FLAGS* out);
int p11_check_CK_VERSION(lua_State* L, CK_VERSION* out);
int p11_check_CK_INFO(lua_State* L, CK_INFO* out);
int p11_check_CK_SLOT_INFO(lua_State* L, CK_SLOT_INFO* out);
int p11_check_CK_TOKEN_INFO(lua_State* L, CK_TOKEN_INFO* out);
int p11_check_CK_SESSION_INFO(lua_State* L, CK_SESSION_INFO* out);
int p11_check_CK_MECHANISM_INFO(lua_State* L, CK_MECHANISM_INFO* out);

// ---- pushers: native -> script value (each returns 0) ------------------------------

// Values above 0xFFFFFFFF (CK_UNAVAILABLE_INFORMATION among them) arrive as -1.
int p11_push_CK_ULONG(lua_State* L, CK_ULONG v);
int p11_push_CK_BBOOL(lua_State* L, CK_BBOOL v);
int p11_push_CK_FLAGS(lua_State* L, CK_FLAGS v);
// nil for a null pointer.
int p11_push_bytes(lua_State* L, const void* p, CK_ULONG len);
int p11_push_CK_TEMPLATE(lua_State* L, CK_ATTRIBUTE* attrs, CK_ULONG count);
// {mechanism, parameter, parameter_decoded} (nil for a null pointer). OAEP and the
// PSS family get parameter_decoded when the parameter is at least as long as the
// platform's CK_RSA_PKCS_OAEP_PARAMS / CK_RSA_PKCS_PSS_PARAMS.
int p11_push_CK_MECHANISM(lua_State* L, const CK_MECHANISM* m);

// ---- test contexts and vendor calls (exported) -------------------------------------

extern "C" {
// Print callback of a test context: one piece of text, `last` 1 on the final piece.
typedef void (*T_PrintFn)(void* user, const char* text, int last);

__attribute__((visibility("default"))) CK_RV T_NCtx(T_PrintFn print, void* user, void** ctx);
// len: the code's length, or 0xFFFFFFFF / ~0UL for a NUL-terminated text.
__attribute__((visibility("default"))) CK_RV T_ECtx(void* ctx, const char* code, CK_ULONG len,
                                                    const char* name);
__attribute__((visibility("default"))) CK_RV T_FCtx(void* ctx);
__attribute__((visibility("default"))) CK_RV C_LoadCode(void);
__attribute__((visibility("default"))) CK_RV C_LoadTest(void);
}

// ---- tests only ------------------------------------------------------------------

// Installs `L` as the PKCS#11 state (nullptr forgets it without closing), so tests
// can drive the bridge with a state of their own making.
void p11_set_state_for_tests(lua_State* L);
