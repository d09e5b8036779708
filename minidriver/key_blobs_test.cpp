// Import blobs, public blobs and the signing helpers, with a table of malformed
// headers that must be refused before any key byte is read (each buffer holds the
// header only, so a read past it shows under the sanitizer).
#include "minidriver/key_blobs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>

namespace {

using namespace md;

// Builds a zeroed buffer of exactly `total` bytes and fills in the 20 header bytes, so total must
// be at least 20. Anything beyond them is left to the test.
std::unique_ptr<BYTE[]> rsa_header(BYTE type, BYTE version, ALG_ID alg, DWORD bits, DWORD e, size_t total) {
  std::unique_ptr<BYTE[]> b(new BYTE[total]());
  b[0] = type;
  b[1] = version;
  std::memcpy(&b[4], &alg, 4);
  const DWORD magic = RSA2_MAGIC;
  std::memcpy(&b[8], &magic, 4);
  std::memcpy(&b[12], &bits, 4);
  std::memcpy(&b[16], &e, 4);
  return b;
}

TEST(KeyBlobs, RsaImportTurnsEveryNumberBigEndian) {
  // Two numbers of n bytes and five of n / 2 make n * 9 / 2, here 1152, after the 20 header bytes.
  const size_t n = 256, total = 20 + n * 9 / 2;
  auto b = rsa_header(PRIVATEKEYBLOB, 2, CALG_RSA_KEYX, 2048, 65537, total);
  // Each byte holds its own index modulo 256, so a reversed or shifted number shows: the modulus
  // runs from 20 in the blob's first byte to 19 in its last.
  for (size_t i = 20; i < total; ++i) b[i] = static_cast<BYTE>(i);
  RsaImport k;
  ASSERT_EQ(SCARD_S_SUCCESS, parse_rsa_private_blob(b.get(), &k));
  EXPECT_EQ(std::string("\x01\x00\x01", 3), k.publicExponent);
  ASSERT_EQ(n, k.modulus.size());
  EXPECT_EQ(static_cast<char>(b[20 + n - 1]), k.modulus[0]);
  EXPECT_EQ(static_cast<char>(b[20]), k.modulus[n - 1]);
  EXPECT_EQ(n / 2, k.prime1.size());
  EXPECT_EQ(n / 2, k.coefficient.size());
  EXPECT_EQ(n, k.privateExponent.size());
  // The last blob byte must come out as the first of the last number, which shows that the parts
  // before it took up exactly their share.
  EXPECT_EQ(static_cast<char>(b[total - 1]), k.privateExponent[0]);
  EXPECT_EQ(RSA2_MAGIC, k.magic);
}

TEST(KeyBlobs, MalformedHeadersAreRefusedBeforeAnyCopy) {
  // Each size fails for one reason: 1000 and 8 are in range but not divisible by 16, while 4112
  // and 0xFFFFFFF0 are divisible but too large.
  const struct {
    BYTE type, version;
    ALG_ID alg;
    DWORD bits;
    DWORD want;
  } cases[] = {
      {PUBLICKEYBLOB, 2, CALG_RSA_KEYX, 1024, NTE_BAD_TYPE},
      {PRIVATEKEYBLOB, 3, CALG_RSA_KEYX, 1024, SCARD_E_INVALID_PARAMETER},
      {PUBLICKEYBLOB, 3, CALG_RSA_KEYX, 1024, SCARD_E_INVALID_PARAMETER},  // version first
      {PRIVATEKEYBLOB, 2, 0x6610, 1024, NTE_BAD_ALGID},
      {PRIVATEKEYBLOB, 2, CALG_RSA_KEYX, 0, SCARD_E_INVALID_PARAMETER},
      {PRIVATEKEYBLOB, 2, CALG_RSA_KEYX, 1000, SCARD_E_INVALID_PARAMETER},
      {PRIVATEKEYBLOB, 2, CALG_RSA_KEYX, 4112, SCARD_E_INVALID_PARAMETER},
      {PRIVATEKEYBLOB, 2, CALG_RSA_SIGN, 0xFFFFFFF0, SCARD_E_INVALID_PARAMETER},
      {PRIVATEKEYBLOB, 2, AT_SIGNATURE, 8, SCARD_E_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    auto b = rsa_header(c.type, c.version, c.alg, c.bits, 3, 20);
    RsaImport k;
    EXPECT_EQ(c.want, parse_rsa_private_blob(b.get(), &k)) << c.bits;
    // A refused header must leave the output untouched.
    EXPECT_TRUE(k.modulus.empty());
  }
  // The output pointer is null too, so the blob has to be tested before anything is written.
  EXPECT_EQ(SCARD_E_INVALID_PARAMETER, parse_rsa_private_blob(nullptr, nullptr));
  // random sizes: refused, or read whole from a blob exactly that long
  std::mt19937 rng(7);
  // The first thousand sizes span 32 bits and are nearly all too large; the rest stay below 4200,
  // where about one in sixteen is valid. The fixed seed repeats the same sizes on each run.
  for (int i = 0; i < 2000; ++i) {
    const DWORD bits = i < 1000 ? rng() : rng() % 4200;
    const bool valid = bits && bits <= 4096 && bits % 16 == 0;
    // Evaluated from left to right: 16 bits give 2 * 9 / 2 = 9 bytes of body. Grouping 9 / 2 first
    // would round to 4 and make the buffer too short.
    auto b = rsa_header(PRIVATEKEYBLOB, 2, CALG_RSA_KEYX, bits, 65537, valid ? 20 + bits / 8 * 9 / 2 : 20);
    RsaImport k;
    EXPECT_EQ(valid ? SCARD_S_SUCCESS : SCARD_E_INVALID_PARAMETER, parse_rsa_private_blob(b.get(), &k)) << bits;
  }
  // Zero and 67 lie just outside the range; the two large values would wrap if doubled in 32 bits
  // before the check.
  for (uint32_t cb : {0u, 67u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
    BYTE h[8] = {'E', 'C', 'S', '2'};
    std::memcpy(h + 4, &cb, 4);
    EccImport k;
    EXPECT_EQ(SCARD_E_INVALID_PARAMETER, parse_ecc_private_blob(h, &k)) << cb;
  }
  std::unique_ptr<BYTE[]> ecc(new BYTE[8 + 3 * 32]());
  const uint32_t cb = 32;
  std::memcpy(&ecc[4], &cb, 4);
  ecc[8] = 0xAA;
  // The private value follows both 32-byte coordinates, at 8 + 64 = 72.
  ecc[8 + 64] = 0xDD;
  EccImport k;
  ASSERT_EQ(SCARD_S_SUCCESS, parse_ecc_private_blob(ecc.get(), &k));
  EXPECT_EQ(64u, k.point.size());
  EXPECT_EQ('\xAA', k.point[0]);
  EXPECT_EQ('\xDD', k.value[0]);
}

TEST(KeyBlobs, PublicBlobs) {
  const std::string modulus(256, '\x11');
  // A distinct first byte makes the reversal visible: 0x80 leads the modulus and must end the
  // blob.
  std::string b = rsa_public_blob(std::string("\x80") + modulus.substr(1), std::string("\x01\x00\x01", 3), CALG_RSA_SIGN);
  ASSERT_EQ(276u, b.size());
  EXPECT_EQ(PUBLICKEYBLOB, static_cast<BYTE>(b[0]));
  // The 2048 bits appear as 00 08 00 00 and the exponent fills four bytes, its fourth being zero.
  EXPECT_EQ(std::string("\x00\x24\x00\x00RSA1\x00\x08\x00\x00\x01\x00\x01\x00", 16), b.substr(4, 16));
  EXPECT_EQ('\x80', b.back());
  // Five significant bytes do not fit the exponent field; the next case also has five, but two are
  // leading zeros.
  EXPECT_TRUE(rsa_public_blob(modulus, std::string("\x01\x00\x00\x00\x01", 5), CALG_RSA_KEYX).empty());
  EXPECT_EQ(20u + 256, rsa_public_blob(modulus, std::string("\x00\x00\x01\x00\x01", 5), CALG_RSA_KEYX).size());
  for (size_t half : {32u, 48u, 65u, 66u}) {
    const std::string kx = ecc_public_blob(std::string(2 * half, '\1'), true);
    ASSERT_EQ(8 + 2 * half, kx.size()) << half;
    EXPECT_EQ('E', kx[0]);
    EXPECT_EQ('K', kx[2]);
    EXPECT_EQ('S', ecc_public_blob(std::string(2 * half, '\1'), false)[2]);
  }
  EXPECT_EQ(std::string("ECK1\x20\0\0\0", 8), ecc_public_blob(std::string(64, '\0'), true).substr(0, 8));
  // 63 is odd, and the others halve to 0, 31, 50 and 67, none a supported coordinate length.
  for (size_t len : {0u, 63u, 62u, 100u, 134u})
    EXPECT_TRUE(ecc_public_blob(std::string(len, '\1'), true).empty()) << len;
}

TEST(KeyBlobs, SigningHelpers) {
  EXPECT_EQ(19u, digest_info_prefix(CALG_SHA_256, 32).size());
  EXPECT_EQ(15u, digest_info_prefix(CALG_SHA1, 20).size());
  EXPECT_EQ(18u, digest_info_prefix(CALG_MD5, 16).size());
  EXPECT_TRUE(digest_info_prefix(CALG_SHA_256, 20).empty());
  // MD2 digests have 16 bytes like those of MD5, so here the algorithm alone causes the refusal.
  EXPECT_TRUE(digest_info_prefix(CALG_MD2, 16).empty());
  std::string rest;
  // The explicit length keeps the zero bytes of the literal, which would otherwise end the string
  // at once.
  EXPECT_TRUE(strip_padding(std::string("\x00\x01\xff\xff\x00hash", 9), &rest));
  EXPECT_EQ("hash", rest);
  // The only zero is the first byte, which must not count as the separator.
  EXPECT_FALSE(strip_padding(std::string("\x00\x01\xff\xff\xff", 5), &rest));
  EXPECT_FALSE(strip_padding(std::string("\x00\x01", 2), &rest));
  const std::string rsa = rsa_public_blob(std::string(128, '\x7f'), "\x03", CALG_RSA_KEYX);
  bool is_rsa = false;
  DWORD len = 0;
  ASSERT_TRUE(signature_length(reinterpret_cast<const BYTE*>(rsa.data()), rsa.size(), &is_rsa, &len));
  EXPECT_TRUE(is_rsa);
  EXPECT_EQ(128u, len);
  // 132 bytes are two coordinates of 66, and the signature is as long as the point.
  const std::string ec = ecc_public_blob(std::string(132, '\1'), false);
  ASSERT_TRUE(signature_length(reinterpret_cast<const BYTE*>(ec.data()), ec.size(), &is_rsa, &len));
  EXPECT_FALSE(is_rsa);
  EXPECT_EQ(132u, len);
  const BYTE junk[8] = {'X', 'Y', 'Z', '1', 8, 0, 0, 0};
  EXPECT_FALSE(signature_length(junk, sizeof junk, &is_rsa, &len));
  // The ECC call above left is_rsa false, so this shows that a refused blob sets it back to true.
  EXPECT_TRUE(is_rsa);
}

}  // namespace
