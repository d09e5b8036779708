// The PKCS#11 front: the workers behind the exports, the two function lists and the
// lifecycle state they share.
//
// Each export offers the call to the PKCS#11 plug-in module first (when one is
// loaded and sets the entry), otherwise runs its worker. A worker is the script call
// of the same name through the bridge (pkcs11/bridge.h), or a native answer (random
// numbers, the functions that are not implemented).
#pragma once

#include "crypto/pkcs11.h"

// Workers: w_<name> for every entry of the function list, same parameters.
#define TAVO_CK_WORKER(name, params) CK_RV w_##name params;
TAVO_CK_FUNCTIONS(TAVO_CK_WORKER)
#undef TAVO_CK_WORKER

// The vendor calls (exported, never forwarded to the plug-in).
#define TAVO_CK_VENDOR_FUNCTIONS(X)                                                               \
  X(C_GetTokenParam, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pName, CK_ULONG ulNameLen,         \
                      CK_BYTE_PTR pValue, CK_ULONG_PTR pulValueLen))                             \
  X(C_SetTokenParam, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pName, CK_ULONG ulNameLen,         \
                      CK_BYTE_PTR pValue, CK_ULONG ulValueLen))                                  \
  X(C_InitPIN4, (CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPuk, CK_ULONG ulPukLen,            \
                 CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen))                                       \
  X(C_SetPIN4, (CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,          \
                CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen))

extern "C" {
#define TAVO_CK_DECLARE_VENDOR(name, params)                    \
  __attribute__((visibility("default"))) CK_RV name params;   \
  typedef CK_RV(*CK_##name) params;
TAVO_CK_VENDOR_FUNCTIONS(TAVO_CK_DECLARE_VENDOR)
#undef TAVO_CK_DECLARE_VENDOR
}

// ---- lifecycle state (pkcs11/lifecycle.cpp) ---------------------------------------

// Set by a successful C_Initialize (own engine or plug-in), cleared by C_Finalize.
bool p11_initialized();
// The plug-in module's function list, or nullptr when none is loaded.
const CK_FUNCTION_LIST* p11_plugin_list();
// The internal function list: the workers directly (handed to the plug-in's P_Init).
CK_FUNCTION_LIST* p11_internal_list();

// The plug-in's entry for `member`, or nullptr when the call is ours.
template <class F>
F p11_plugin_entry(F CK_FUNCTION_LIST::*member) {
  const CK_FUNCTION_LIST* list = p11_plugin_list();
  return list ? list->*member : nullptr;
}

// ---- ".conf" parsing (pkcs11/lifecycle.cpp; tests) ----------------------------------

// The value of `key` on one line of the configuration file: the line must start with
// key "=", the value is the first word after it (at most 255 characters, ending at the
// first blank). False when the line is not for this key.
bool conf_line_value(const char* line, const char* key, char* value /* 256 bytes */);
