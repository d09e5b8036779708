// The header's structures on this platform's ABI: natural alignment, 8-byte CK_ULONG.
#include <gtest/gtest.h>

#include <cstddef>

#include "crypto/pkcs11.h"

namespace {

// Pins the scalar widths that the offsets in the other two tests are built from. If one of these
// fails, expect a run of failures below it, and read this one first.
TEST(P11Layout, BasicTypesArePlatformWidths) {
  EXPECT_EQ(sizeof(CK_ULONG), sizeof(unsigned long));
  // The line above only ties CK_ULONG to unsigned long; this one fixes the size itself. An ABI
  // with a 4-byte long fails here, and the wanted offsets below would not hold on it either.
  EXPECT_EQ(sizeof(CK_ULONG), 8u);
  EXPECT_EQ(sizeof(CK_BBOOL), 1u);
  // The sentinel is all ones at the native width, so it is a different number from 0xFFFFFFFF.
  EXPECT_EQ(CK_UNAVAILABLE_INFORMATION, ~0UL);
  EXPECT_EQ(sizeof(CK_VERSION), 2u);
  // Four characters of year, two of month and two of day, with no padding between character
  // arrays.
  EXPECT_EQ(sizeof(CK_DATE), 8u);
}

TEST(P11Layout, StructuresAreNaturallyAligned) {
  // One measured number beside the number it must equal. The name goes into the failure message,
  // since the numbers alone would not tell which row broke.
  struct Row {
    const char* name;
    size_t got, want;
  };
  // CK_INFO and the two structures after it are the rows that show padding. In CK_INFO, 2 bytes of
  // version and 32 of manufacturerID end at 34, so flags moves up to 40; a packed build would put
  // it at 34. The last version ends at 82 and the size rounds up to 88. CK_ATTRIBUTE would be 24
  // bytes either way.
  const Row rows[] = {
      {"CK_ATTRIBUTE", sizeof(CK_ATTRIBUTE), 24},
      {"CK_ATTRIBUTE.pValue", offsetof(CK_ATTRIBUTE, pValue), 8},
      {"CK_ATTRIBUTE.ulValueLen", offsetof(CK_ATTRIBUTE, ulValueLen), 16},
      {"CK_MECHANISM", sizeof(CK_MECHANISM), 24},
      {"CK_MECHANISM.pParameter", offsetof(CK_MECHANISM, pParameter), 8},
      {"CK_MECHANISM.ulParameterLen", offsetof(CK_MECHANISM, ulParameterLen), 16},
      {"CK_INFO", sizeof(CK_INFO), 88},
      {"CK_INFO.flags", offsetof(CK_INFO, flags), 40},
      {"CK_INFO.libraryDescription", offsetof(CK_INFO, libraryDescription), 48},
      {"CK_INFO.libraryVersion", offsetof(CK_INFO, libraryVersion), 80},
      {"CK_SLOT_INFO", sizeof(CK_SLOT_INFO), 112},
      {"CK_SLOT_INFO.flags", offsetof(CK_SLOT_INFO, flags), 96},
      {"CK_SLOT_INFO.firmwareVersion", offsetof(CK_SLOT_INFO, firmwareVersion), 106},
      {"CK_TOKEN_INFO", sizeof(CK_TOKEN_INFO), 208},
      {"CK_TOKEN_INFO.serialNumber", offsetof(CK_TOKEN_INFO, serialNumber), 80},
      {"CK_TOKEN_INFO.flags", offsetof(CK_TOKEN_INFO, flags), 96},
      {"CK_TOKEN_INFO.ulFreePrivateMemory", offsetof(CK_TOKEN_INFO, ulFreePrivateMemory), 176},
      {"CK_TOKEN_INFO.hardwareVersion", offsetof(CK_TOKEN_INFO, hardwareVersion), 184},
      {"CK_TOKEN_INFO.utcTime", offsetof(CK_TOKEN_INFO, utcTime), 188},
      {"CK_SESSION_INFO", sizeof(CK_SESSION_INFO), 32},
      {"CK_SESSION_INFO.ulDeviceError", offsetof(CK_SESSION_INFO, ulDeviceError), 24},
      {"CK_MECHANISM_INFO", sizeof(CK_MECHANISM_INFO), 24},
      {"CK_MECHANISM_INFO.flags", offsetof(CK_MECHANISM_INFO, flags), 16},
      {"CK_C_INITIALIZE_ARGS", sizeof(CK_C_INITIALIZE_ARGS), 48},
      {"CK_C_INITIALIZE_ARGS.flags", offsetof(CK_C_INITIALIZE_ARGS, flags), 32},
      {"CK_RSA_PKCS_OAEP_PARAMS", sizeof(CK_RSA_PKCS_OAEP_PARAMS), 40},
      {"CK_RSA_PKCS_OAEP_PARAMS.source", offsetof(CK_RSA_PKCS_OAEP_PARAMS, source), 16},
      {"CK_RSA_PKCS_OAEP_PARAMS.pSourceData", offsetof(CK_RSA_PKCS_OAEP_PARAMS, pSourceData), 24},
      {"CK_RSA_PKCS_OAEP_PARAMS.ulSourceDataLen",
       offsetof(CK_RSA_PKCS_OAEP_PARAMS, ulSourceDataLen), 32},
      {"CK_RSA_PKCS_PSS_PARAMS", sizeof(CK_RSA_PKCS_PSS_PARAMS), 24},
      {"CK_RSA_PKCS_PSS_PARAMS.sLen", offsetof(CK_RSA_PKCS_PSS_PARAMS, sLen), 16},
      {"CK_ECDH1_DERIVE_PARAMS", sizeof(CK_ECDH1_DERIVE_PARAMS), 40},
  };
  // EXPECT_EQ does not stop the test, so one run lists every row that has drifted.
  for (const Row& r : rows) EXPECT_EQ(r.got, r.want) << r.name;
}

// The function list holds the 68 functions of v2.20, in the standard's order.
TEST(P11Layout, FunctionListHasTheStandardOrder) {
  // The 2-byte version is padded to 8 so that the first pointer is aligned. With 8-byte pointers
  // the whole list is 8 + 68 * 8 = 552 bytes.
  EXPECT_EQ(sizeof(CK_FUNCTION_LIST), 8u + 68 * sizeof(void*));
  struct Row {
    const char* name;
    size_t got;
    // Zero-based position among the function pointers, not counting the version in front of them.
    size_t index;
  };
  // A sample of positions through the list. A pointer added or dropped in the middle shifts the
  // sampled entries after it, so the first failing name shows roughly where the order broke.
  const Row rows[] = {
      {"C_Initialize", offsetof(CK_FUNCTION_LIST, C_Initialize), 0},
      {"C_GetFunctionList", offsetof(CK_FUNCTION_LIST, C_GetFunctionList), 3},
      {"C_InitToken", offsetof(CK_FUNCTION_LIST, C_InitToken), 9},
      {"C_OpenSession", offsetof(CK_FUNCTION_LIST, C_OpenSession), 12},
      {"C_Login", offsetof(CK_FUNCTION_LIST, C_Login), 18},
      {"C_CreateObject", offsetof(CK_FUNCTION_LIST, C_CreateObject), 20},
      {"C_GetAttributeValue", offsetof(CK_FUNCTION_LIST, C_GetAttributeValue), 24},
      {"C_FindObjectsInit", offsetof(CK_FUNCTION_LIST, C_FindObjectsInit), 26},
      {"C_EncryptInit", offsetof(CK_FUNCTION_LIST, C_EncryptInit), 29},
      {"C_DecryptInit", offsetof(CK_FUNCTION_LIST, C_DecryptInit), 33},
      {"C_DigestInit", offsetof(CK_FUNCTION_LIST, C_DigestInit), 37},
      {"C_DigestKey", offsetof(CK_FUNCTION_LIST, C_DigestKey), 40},
      {"C_SignInit", offsetof(CK_FUNCTION_LIST, C_SignInit), 42},
      {"C_SignRecoverInit", offsetof(CK_FUNCTION_LIST, C_SignRecoverInit), 46},
      {"C_VerifyInit", offsetof(CK_FUNCTION_LIST, C_VerifyInit), 48},
      {"C_VerifyRecover", offsetof(CK_FUNCTION_LIST, C_VerifyRecover), 53},
      {"C_DigestEncryptUpdate", offsetof(CK_FUNCTION_LIST, C_DigestEncryptUpdate), 54},
      {"C_DecryptVerifyUpdate", offsetof(CK_FUNCTION_LIST, C_DecryptVerifyUpdate), 57},
      {"C_GenerateKey", offsetof(CK_FUNCTION_LIST, C_GenerateKey), 58},
      {"C_DeriveKey", offsetof(CK_FUNCTION_LIST, C_DeriveKey), 62},
      {"C_SeedRandom", offsetof(CK_FUNCTION_LIST, C_SeedRandom), 63},
      {"C_GetFunctionStatus", offsetof(CK_FUNCTION_LIST, C_GetFunctionStatus), 65},
      {"C_WaitForSlotEvent", offsetof(CK_FUNCTION_LIST, C_WaitForSlotEvent), 67},
  };
  // C_Login at index 18 must lie at 8 + 18 * 8 = 152.
  for (const Row& r : rows) EXPECT_EQ(r.got, 8 + r.index * sizeof(void*)) << r.name;
}

}  // namespace
