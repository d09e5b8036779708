/*
 * Checks block-level DES and triple DES against fixed answers and against OpenSSL. Keys are first
 * expanded into a context or schedule, and blocks of 8 bytes then go through it one by one,
 * without chaining. The fixed vectors pin down each direction by itself, while the random test
 * compares encryption with OpenSSL and decryption only with the original input. The other tests
 * look at key handling: ignored bits, refused null pointers and the wiped context.
 */
#include "runtime/des.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>

#include "runtime/testing/ciphers_test_util.h"

namespace {

struct DesVector {
  const char* key;  // 8 bytes: single DES as K1 = K2 = K3; 24 bytes: K1 K2 K3
  const char* plain;
  const char* cipher;
};

// Single DES (the classic worked example, a weak-looking key that maps to zero,
// the FIPS 81 ECB example) and the three-key example of SP 800-67.
const DesVector kVectors[] = {
    {"133457799bbcdff1", "0123456789abcdef", "85e813540f0ab405"},
    {"0e329232ea6d0d73", "8787878787878787", "0000000000000000"},
    {"0123456789abcdef", "4e6f772069732074", "3fa40e8a984d4815"},
    {"0123456789abcdef23456789abcdef01456789abcdef0123",
     "5468652071756663" "6b2062726f776e20" "666f78206a756d70",
     "a826fd8ce53b855f" "cce21c8112256fe6" "68d5c05dd9b6b900"},
};

TEST(Tdes, KnownVectorsBothWays) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.key);
    auto key = hex_bytes(v.key), plain = hex_bytes(v.plain), cipher = hex_bytes(v.cipher);
    const uint8_t* k1 = key.data();
    // With an 8-byte key all three pointers name the same bytes. Encrypt, decrypt, encrypt under
    // one key cancels down to a single encryption, so the single-DES answers hold for the
    // triple-DES calls too.
    const uint8_t* k2 = key.size() == 24 ? k1 + 8 : k1;
    const uint8_t* k3 = key.size() == 24 ? k1 + 16 : k1;
    tdes_ctx ctx;
    ASSERT_EQ(0, tdes_set_3keys(&ctx, k1, k2, k3));
    for (size_t off = 0; off < plain.size(); off += 8) {
      uint8_t out[8];
      tdes_encrypt_block(&ctx, plain.data() + off, out);
      // Comparing hex text makes a mismatch print the bytes themselves.
      EXPECT_EQ(bytes_hex(cipher.data() + off, 8), bytes_hex(out, 8));
      tdes_decrypt_block(&ctx, cipher.data() + off, out);
      EXPECT_EQ(bytes_hex(plain.data() + off, 8), bytes_hex(out, 8));
      // In place.
      std::memcpy(out, plain.data() + off, 8);
      tdes_encrypt_block(&ctx, out, out);
      EXPECT_EQ(bytes_hex(cipher.data() + off, 8), bytes_hex(out, 8));
    }
    // A key of three different parts has no single-DES counterpart, so the 24-byte vector ends
    // here.
    if (key.size() != 8) continue;
    // The single-DES path gives the same blocks, also in place.
    des_key enc, dec;
    des_key_schedule(&enc, k1);
    // Decryption runs through the same des_crypt_block with a second schedule derived from the
    // first, so enc has to be filled before this call.
    des_reverse_key(&dec, &enc);
    uint8_t out[8];
    des_crypt_block(&enc, plain.data(), out);
    EXPECT_EQ(bytes_hex(cipher.data(), 8), bytes_hex(out, 8));
    des_crypt_block(&dec, out, out);
    EXPECT_EQ(bytes_hex(plain.data(), 8), bytes_hex(out, 8));
  }
}

TEST(Tdes, ParityBitsAreIgnored) {
  const uint8_t k[8] = {0x13, 0x34, 0x57, 0x79, 0x9b, 0xbc, 0xdf, 0xf1};
  uint8_t flipped[8];
  // The lowest bit of a DES key byte is parity and does not enter the schedule: 0x13 becomes 0x12
  // here, yet both schedules must match.
  for (int i = 0; i < 8; ++i) flipped[i] = k[i] ^ 1;
  des_key a, b;
  des_key_schedule(&a, k);
  des_key_schedule(&b, flipped);
  EXPECT_EQ(0, std::memcmp(a.sk, b.sk, sizeof a.sk));
}

TEST(Tdes, NullPointerIsRefused) {
  const uint8_t k[8] = {};
  tdes_ctx ctx;
  EXPECT_EQ(-1, tdes_set_3keys(nullptr, k, k, k));
  // Everything but the middle key is valid, so only that pointer can cause the refusal.
  EXPECT_EQ(-1, tdes_set_3keys(&ctx, k, nullptr, k));
}

TEST(Tdes, WipeClearsBothHalves) {
  const uint8_t k[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  tdes_ctx ctx;
  tdes_set_3keys(&ctx, k, k, k);
  tdes_wipe(&ctx);
  tdes_ctx zero;
  std::memset(&zero, 0, sizeof zero);
  EXPECT_EQ(0, std::memcmp(&ctx, &zero, sizeof ctx));
}

// Three-key EDE against OpenSSL's DES-EDE3 in ECB mode, random keys and blocks.
TEST(Tdes, MatchesOpenSslEde3) {
  TestRng rng(0x5eed0de5);
  EVP_CIPHER_CTX* evp = EVP_CIPHER_CTX_new();
  ASSERT_NE(nullptr, evp);
  for (int round = 0; round < 300; ++round) {
    uint8_t key[24], block[8 * 4];
    rng.fill(key, sizeof key);
    rng.fill(block, sizeof block);
    tdes_ctx ctx;
    ASSERT_EQ(0, tdes_set_3keys(&ctx, key, key + 8, key + 16));

    uint8_t ours[sizeof block], theirs[sizeof block], back[sizeof block];
    for (size_t off = 0; off < sizeof block; off += 8) {
      tdes_encrypt_block(&ctx, block + off, ours + off);
      tdes_decrypt_block(&ctx, ours + off, back + off);
    }
    int n = 0;
    ASSERT_EQ(1, EVP_EncryptInit_ex(evp, EVP_des_ede3_ecb(), nullptr, key, nullptr));
    // The input is whole blocks, so the update call alone must deliver all 32 bytes and no final
    // call is needed.
    EVP_CIPHER_CTX_set_padding(evp, 0);
    ASSERT_EQ(1, EVP_EncryptUpdate(evp, theirs, &n, block, sizeof block));
    ASSERT_EQ(int(sizeof block), n);
    ASSERT_EQ(bytes_hex(theirs, sizeof theirs), bytes_hex(ours, sizeof ours)) << "key " << bytes_hex(key, 24);
    ASSERT_EQ(bytes_hex(block, sizeof block), bytes_hex(back, sizeof back));
  }
  EVP_CIPHER_CTX_free(evp);
}

}  // namespace
