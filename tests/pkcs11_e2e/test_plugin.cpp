// A PKCS#11 plug-in module for the forwarding tests. Its list sets C_Initialize,
// C_Finalize (both handed on to the library's internal list from P_Init),
// C_GetSlotList (answers the one slot 77) and C_GenerateRandom (fills 0xAB); every
// other entry is unset, so those calls stay with the library.
//
// TAVO_TEST_PLUGIN_MODE (read at C_GetFunctionList): "fail" makes C_Initialize answer
// CKR_DEVICE_ERROR, "noinit" leaves C_Initialize unset, "nolist" has no list.
// plugin_counter(name) tells the test what happened ("p_init", "internal_list_ok",
// "initialize", "finalize").
#include <cstdlib>
#include <cstring>

#include "crypto/pkcs11.h"

#define PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

CK_FUNCTION_LIST_PTR g_library = nullptr;  // the library's internal list
int g_p_init = 0, g_internal_ok = 0, g_initialize = 0, g_finalize = 0;

CK_RV plugin_initialize(CK_VOID_PTR args) {
  ++g_initialize;
  const char* mode = std::getenv("TAVO_TEST_PLUGIN_MODE");
  if (mode && std::strcmp(mode, "fail") == 0) return CKR_DEVICE_ERROR;
  return g_library ? g_library->C_Initialize(args) : CKR_GENERAL_ERROR;
}

CK_RV plugin_finalize(CK_VOID_PTR reserved) {
  ++g_finalize;
  return g_library ? g_library->C_Finalize(reserved) : CKR_OK;
}

CK_RV plugin_get_slot_list(CK_BBOOL, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
  if (!count) return CKR_ARGUMENTS_BAD;
  if (list) {
    if (*count < 1) {
      *count = 1;
      return CKR_BUFFER_TOO_SMALL;
    }
    list[0] = 77;
  }
  *count = 1;
  return CKR_OK;
}

CK_RV plugin_generate_random(CK_SESSION_HANDLE, CK_BYTE_PTR out, CK_ULONG len) {
  if (out) std::memset(out, 0xAB, len);
  return CKR_OK;
}

CK_FUNCTION_LIST g_list;

}  // namespace

PLUGIN_EXPORT CK_RV P_Init(CK_FUNCTION_LIST_PTR library) {
  ++g_p_init;
  g_library = library;
  CK_FUNCTION_LIST_PTR again = nullptr;
  if (library && library->C_GetFunctionList && library->C_GetFunctionList(&again) == CKR_OK && again == library)
    ++g_internal_ok;
  return CKR_OK;
}

PLUGIN_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR out) {
  const char* mode = std::getenv("TAVO_TEST_PLUGIN_MODE");
  if (mode && std::strcmp(mode, "nolist") == 0) return CKR_FUNCTION_FAILED;
  g_list = CK_FUNCTION_LIST{};
  g_list.version = {2, 20};
  if (!(mode && std::strcmp(mode, "noinit") == 0)) g_list.C_Initialize = plugin_initialize;
  g_list.C_Finalize = plugin_finalize;
  g_list.C_GetSlotList = plugin_get_slot_list;
  g_list.C_GenerateRandom = plugin_generate_random;
  *out = &g_list;
  return CKR_OK;
}

PLUGIN_EXPORT int plugin_counter(const char* name) {
  if (std::strcmp(name, "p_init") == 0) return g_p_init;
  if (std::strcmp(name, "internal_list_ok") == 0) return g_internal_ok;
  if (std::strcmp(name, "initialize") == 0) return g_initialize;
  if (std::strcmp(name, "finalize") == 0) return g_finalize;
  return -1;
}
