// The record layouts hosts compile against: sizes and offsets of the public interface
// on x86-64 (pointers 8 bytes, natural alignment).
#include "minidriver/cardmod_abi.h"

#include <gtest/gtest.h>

namespace {

using namespace md;

TEST(CardmodAbi, FixedRecordSizes) {
  EXPECT_EQ(12u, sizeof(CARD_CAPABILITIES));
  EXPECT_EQ(16u, sizeof(CARD_FREE_SPACE_INFO));
  EXPECT_EQ(20u, sizeof(CARD_KEY_SIZES));
  EXPECT_EQ(12u, sizeof(CARD_FILE_INFO));
  EXPECT_EQ(36u, sizeof(PIN_INFO));
  EXPECT_EQ(8u, sizeof(BLOBHEADER));
  EXPECT_EQ(12u, sizeof(RSAPUBKEY));
  EXPECT_EQ(8u, sizeof(ECCKEY_BLOB));
  // Wide strings are two bytes a character here; the native wchar_t of Linux has four, and a
  // string built from it would be misread by a host.
  EXPECT_EQ(2u, sizeof(WCHAR));
  EXPECT_EQ(8u, sizeof(PKCS1_PADDING_INFO));
  EXPECT_EQ(16u, sizeof(PSS_PADDING_INFO));
}

TEST(CardmodAbi, RecordsWithPointersUseNaturalAlignment) {
  // The count at 24 is four bytes wide, so four bytes of padding follow it before the pointer at
  // 32, and 32 + 8 gives the total of 40.
  EXPECT_EQ(40u, sizeof(CONTAINER_INFO));
  EXPECT_EQ(16u, offsetof(CONTAINER_INFO, pbSigPublicKey));
  EXPECT_EQ(24u, offsetof(CONTAINER_INFO, cbKeyExPublicKey));
  EXPECT_EQ(32u, offsetof(CONTAINER_INFO, pbKeyExPublicKey));

  EXPECT_EQ(4u, offsetof(CARD_SIGNING_INFO, bContainerIndex));
  EXPECT_EQ(8u, offsetof(CARD_SIGNING_INFO, dwKeySpec));
  EXPECT_EQ(16u, offsetof(CARD_SIGNING_INFO, aiHashAlg));
  EXPECT_EQ(24u, offsetof(CARD_SIGNING_INFO, pbData));
  EXPECT_EQ(32u, offsetof(CARD_SIGNING_INFO, cbData));
  EXPECT_EQ(40u, offsetof(CARD_SIGNING_INFO, pbSignedData));
  EXPECT_EQ(48u, offsetof(CARD_SIGNING_INFO, cbSignedData));
  EXPECT_EQ(56u, offsetof(CARD_SIGNING_INFO, pPaddingInfo));
  EXPECT_EQ(64u, offsetof(CARD_SIGNING_INFO, dwPaddingType));
  // The last member starts at 64 and ends at 68; the size rounds up to 72, a multiple of the
  // 8-byte pointer alignment.
  EXPECT_EQ(72u, sizeof(CARD_SIGNING_INFO));

  EXPECT_EQ(16u, offsetof(CARD_RSA_DECRYPT_INFO, pbData));
  EXPECT_EQ(24u, offsetof(CARD_RSA_DECRYPT_INFO, cbData));
  EXPECT_EQ(32u, sizeof(CARD_RSA_DECRYPT_INFO));
  EXPECT_EQ(20u, offsetof(PIN_INFO, PinCachePolicy));
}

// Hosts reach each callback through its offset, so a member inserted or moved in the middle would
// make them call the wrong function. New members may only follow the last one of the previous
// version.
TEST(CardmodAbi, CardDataMembersOfEachVersion) {
  EXPECT_EQ(0u, offsetof(CARD_DATA, dwVersion));
  EXPECT_EQ(8u, offsetof(CARD_DATA, pbAtr));
  EXPECT_EQ(16u, offsetof(CARD_DATA, cbAtr));
  EXPECT_EQ(24u, offsetof(CARD_DATA, pwszCardName));
  EXPECT_EQ(32u, offsetof(CARD_DATA, pfnCspAlloc));
  EXPECT_EQ(48u, offsetof(CARD_DATA, pfnCspFree));
  EXPECT_EQ(88u, offsetof(CARD_DATA, pfnCspPadData));
  EXPECT_EQ(96u, offsetof(CARD_DATA, hSCardCtx));
  EXPECT_EQ(104u, offsetof(CARD_DATA, hScard));
  EXPECT_EQ(112u, offsetof(CARD_DATA, pvVendorSpecific));
  EXPECT_EQ(120u, offsetof(CARD_DATA, pfnCardDeleteContext));
  EXPECT_EQ(320u, offsetof(CARD_DATA, pfnCardConstructDHAgreement));
  // The last version 4 member is a pointer at 320, so 320 + 8 = 328. The later sizes add 24, 64
  // and 88 bytes, room for 3, 8 and 11 pointers.
  EXPECT_EQ(328u, kCardDataSizeV4);
  EXPECT_EQ(352u, kCardDataSizeV5);
  EXPECT_EQ(416u, kCardDataSizeV6);
  EXPECT_EQ(504u, kCardDataSizeV7);
}

}  // namespace
