// The header's Windows layout (built with TAVO_P11_WINDOWS_LAYOUT): packed to
// 1 byte, 32-bit CK_ULONG, whatever the compiler's long is.
#include <gtest/gtest.h>

#include <cstddef>

#include "crypto/pkcs11.h"

namespace {

// The expected numbers assume 8-byte pointers except in the function-list rows, which scale with
// sizeof(void*). EXPECT rather than ASSERT lets one run report all the rows that differ.
TEST(P11WindowsLayout, PackedWith32BitUlong) {
  EXPECT_EQ(sizeof(CK_ULONG), 4u);
  EXPECT_EQ(CK_UNAVAILABLE_INFORMATION, 0xFFFFFFFFu);
  struct Row {
    const char* name;
    size_t got, want;
  };
  // Offsets stand beside sizes to show where padding would creep in. CK_ATTRIBUTE is 4 (type) + 8
  // (pointer) + 4 (length) = 16, with pValue at 4; natural alignment would move the pointer to 8.
  // The function list starts with a 2-byte version, so its pointers sit at odd multiples of 2, and
  // the last of 68 is at 2 + 67 pointers.
  const Row rows[] = {
      {"CK_ATTRIBUTE", sizeof(CK_ATTRIBUTE), 16},
      {"CK_ATTRIBUTE.pValue", offsetof(CK_ATTRIBUTE, pValue), 4},
      {"CK_ATTRIBUTE.ulValueLen", offsetof(CK_ATTRIBUTE, ulValueLen), 12},
      {"CK_MECHANISM", sizeof(CK_MECHANISM), 16},
      {"CK_INFO", sizeof(CK_INFO), 72},
      {"CK_INFO.flags", offsetof(CK_INFO, flags), 34},
      {"CK_SLOT_INFO", sizeof(CK_SLOT_INFO), 104},
      {"CK_TOKEN_INFO", sizeof(CK_TOKEN_INFO), 160},
      {"CK_TOKEN_INFO.utcTime", offsetof(CK_TOKEN_INFO, utcTime), 144},
      {"CK_SESSION_INFO", sizeof(CK_SESSION_INFO), 16},
      {"CK_MECHANISM_INFO", sizeof(CK_MECHANISM_INFO), 12},
      {"CK_RSA_PKCS_OAEP_PARAMS", sizeof(CK_RSA_PKCS_OAEP_PARAMS), 24},
      {"CK_RSA_PKCS_OAEP_PARAMS.pSourceData", offsetof(CK_RSA_PKCS_OAEP_PARAMS, pSourceData), 12},
      {"CK_RSA_PKCS_OAEP_PARAMS.ulSourceDataLen",
       offsetof(CK_RSA_PKCS_OAEP_PARAMS, ulSourceDataLen), 20},
      {"CK_RSA_PKCS_PSS_PARAMS", sizeof(CK_RSA_PKCS_PSS_PARAMS), 12},
      {"CK_FUNCTION_LIST", sizeof(CK_FUNCTION_LIST), 2 + 68 * sizeof(void*)},
      {"CK_FUNCTION_LIST.C_WaitForSlotEvent", offsetof(CK_FUNCTION_LIST, C_WaitForSlotEvent),
       2 + 67 * sizeof(void*)},
  };
  // Streaming the name identifies the failing row, since the loop shares one source line.
  for (const Row& r : rows) EXPECT_EQ(r.got, r.want) << r.name;
}

}  // namespace
