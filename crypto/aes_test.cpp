/*
 * Drives AES key setup, the single-block functions and CBC through fixed vectors, refused
 * arguments and random comparison with OpenSSL. Each test builds separate schedules for the two
 * directions, because decryption needs its round keys reversed and transformed. CBC overwrites the
 * IV it is given, so the tests hand it copies or inspect what it left there. The AesCbc fixture
 * supplies both schedules and two IV copies; the remaining tests make their own. Results are
 * compared as hex text, so a failure shows the bytes.
 */
#include "crypto/aes.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <vector>

#include "runtime/testing/ciphers_test_util.h"

namespace {

const char kFipsPlain[] = "00112233445566778899aabbccddeeff";

struct FipsVector {
  int bits;
  const char* cipher;
};

// FIPS-197 appendix C: key 00 01 02 ... of the given length.
const FipsVector kFips[] = {
    {128, "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {192, "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {256, "8ea2b7ca516745bfeafc49904b496089"},
};

// The key bytes count up from 0, so one 32-byte array serves all three sizes: 128 bits uses bytes
// 0 to 15, 192 bits 0 to 23, and 256 bits the whole array.
TEST(Aes, Fips197AppendixCBothWays) {
  uint8_t key[32];
  for (int i = 0; i < 32; ++i) key[i] = uint8_t(i);
  auto plain = hex_bytes(kFipsPlain);
  for (const auto& v : kFips) {
    SCOPED_TRACE(v.bits);
    auto cipher = hex_bytes(v.cipher);
    aes_key ek, dk;
    ASSERT_EQ(0, aes_set_encrypt_key(key, v.bits, &ek));
    ASSERT_EQ(0, aes_set_decrypt_key(key, v.bits, &dk));
    // The round count is the key length in 32-bit words plus 6: 128 / 32 + 6 = 10, then 12 and 14.
    EXPECT_EQ(v.bits / 32 + 6, ek.rounds);
    EXPECT_EQ(ek.rounds, dk.rounds);
    uint8_t out[16];
    aes_encrypt_block(plain.data(), out, &ek);
    EXPECT_EQ(v.cipher, bytes_hex(out, 16));
    aes_decrypt_block(cipher.data(), out, &dk);
    EXPECT_EQ(kFipsPlain, bytes_hex(out, 16));
    // In place.
    aes_encrypt_block(out, out, &ek);
    // The decryption above left the plaintext in out, so enciphering it onto itself must give the
    // vector again. This holds because the input words are loaded before the first store.
    EXPECT_EQ(v.cipher, bytes_hex(out, 16));
  }
}

// The array has 40 bytes so that even the 320-bit request names a key that exists. An unsupported
// size is refused before the schedule is written, and key setup for decryption passes that code on
// before it reverses anything.
TEST(Aes, KeySetupRefusesBadArguments) {
  uint8_t key[40] = {};
  aes_key k;
  for (int bits : {0, 64, 100, 127, 129, 320, -128}) {
    SCOPED_TRACE(bits);
    EXPECT_EQ(-2, aes_set_encrypt_key(key, bits, &k));
    EXPECT_EQ(-2, aes_set_decrypt_key(key, bits, &k));
  }
  EXPECT_EQ(-1, aes_set_encrypt_key(nullptr, 128, &k));
  EXPECT_EQ(-1, aes_set_encrypt_key(key, 128, nullptr));
  EXPECT_EQ(-1, aes_set_decrypt_key(nullptr, 256, &k));
  EXPECT_EQ(-1, aes_set_decrypt_key(key, 256, nullptr));
}

// SP 800-38A F.2.1 (CBC-AES128), two blocks.
const char kCbcKey[] = "2b7e151628aed2a6abf7158809cf4f3c";
const char kCbcIv[] = "000102030405060708090a0b0c0d0e0f";
const char kCbcPlain[] = "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51";
const char kCbcCipher[] = "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2";

// GoogleTest builds a new fixture for each test, so a test starts with fresh IVs whatever an
// earlier one did to them. The two directions have an IV each, since a round trip must decipher
// from the starting IV and not from the one enciphering left behind.
class AesCbc : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running on schedules that were not filled in.
  void SetUp() override {
    auto key = hex_bytes(kCbcKey);
    ASSERT_EQ(0, aes_set_encrypt_key(key.data(), 128, &ek));
    ASSERT_EQ(0, aes_set_decrypt_key(key.data(), 128, &dk));
    auto iv = hex_bytes(kCbcIv);
    std::memcpy(iv_enc, iv.data(), 16);
    std::memcpy(iv_dec, iv.data(), 16);
  }
  aes_key ek, dk;
  uint8_t iv_enc[16], iv_dec[16];
};

TEST_F(AesCbc, RoundTripWritesBackLastCryptogramBlock) {
  auto plain = hex_bytes(kCbcPlain);
  uint8_t cipher[32], back[32];
  ASSERT_EQ(0, aes_cbc(plain.data(), cipher, 32, &ek, iv_enc, 1));
  EXPECT_EQ(kCbcCipher, bytes_hex(cipher, 32));
  ASSERT_EQ(0, aes_cbc(cipher, back, 32, &dk, iv_dec, 0));
  EXPECT_EQ(kCbcPlain, bytes_hex(back, 32));
  // Both directions must finish with the last cryptogram block in the IV, so that a following call
  // can continue the chain.
  EXPECT_EQ(bytes_hex(cipher + 16, 16), bytes_hex(iv_enc, 16));
  EXPECT_EQ(bytes_hex(cipher + 16, 16), bytes_hex(iv_dec, 16));
}

TEST_F(AesCbc, InPlaceBothWays) {
  auto buf = hex_bytes(kCbcPlain);
  ASSERT_EQ(0, aes_cbc(buf.data(), buf.data(), 32, &ek, iv_enc, 1));
  EXPECT_EQ(kCbcCipher, bytes_hex(buf.data(), 32));
  // Deciphering in place works only because each cryptogram block is saved before the plaintext
  // covers it; the next block still needs it as its IV.
  ASSERT_EQ(0, aes_cbc(buf.data(), buf.data(), 32, &dk, iv_dec, 0));
  EXPECT_EQ(kCbcPlain, bytes_hex(buf.data(), 32));
  EXPECT_EQ(bytes_hex(iv_enc, 16), bytes_hex(iv_dec, 16));
  // Skipping 32 hex digits skips the first 16-byte block, which leaves the second block's text.
  EXPECT_EQ(kCbcCipher + 32, bytes_hex(iv_dec, 16));
}

// A short final block is completed with the running IV's bytes, which is the same
// as enciphering the zero-padded text; the whole block is written.
TEST_F(AesCbc, PartialFinalBlockIsEncipheredWhole) {
  auto plain = hex_bytes(kCbcPlain);
  for (size_t len : {size_t(1), size_t(15), size_t(17), size_t(20), size_t(31)}) {
    SCOPED_TRACE(len);
    std::vector<uint8_t> padded(plain.begin(), plain.begin() + len);
    // Rounds up to whole blocks and fills with zeros: 20 bytes become (20 + 15) / 16 * 16 = 32,
    // with 12 zero bytes at the end.
    padded.resize((len + 15) / 16 * 16, 0);
    // Each call advances its own copy, so iv_enc keeps the starting value for every length in the
    // loop.
    uint8_t iv_a[16], iv_b[16];
    std::memcpy(iv_a, iv_enc, 16);
    std::memcpy(iv_b, iv_enc, 16);
    // The largest rounded length is 32, so the extra byte leaves room for one guard byte in every
    // case.
    uint8_t short_out[32 + 1], padded_out[32];
    std::memset(short_out, 0xa5, sizeof short_out);
    ASSERT_EQ(0, aes_cbc(plain.data(), short_out, len, &ek, iv_a, 1));
    ASSERT_EQ(0, aes_cbc(padded.data(), padded_out, padded.size(), &ek, iv_b, 1));
    EXPECT_EQ(bytes_hex(padded_out, padded.size()), bytes_hex(short_out, padded.size()));
    EXPECT_EQ(0xa5, short_out[padded.size()]);  // nothing beyond the rounded-up length
    EXPECT_EQ(bytes_hex(iv_b, 16), bytes_hex(iv_a, 16));
  }
}

// Deciphering a short tail would read past the input: refused, nothing written.
TEST_F(AesCbc, PartialCryptogramBlockIsRefused) {
  auto cipher = hex_bytes(kCbcCipher);
  // Length 17 matters most: it holds one whole block that could be deciphered, yet the length
  // check comes before the loop and nothing may be written.
  for (size_t len : {size_t(1), size_t(15), size_t(17), size_t(31)}) {
    SCOPED_TRACE(len);
    uint8_t out[32];
    std::memset(out, 0xa5, sizeof out);
    EXPECT_EQ(-3, aes_cbc(cipher.data(), out, len, &dk, iv_dec, 0));
    for (uint8_t b : out) ASSERT_EQ(0xa5, b);
    // The refusal also leaves the IV alone, which lets the next length reuse iv_dec.
    EXPECT_EQ(kCbcIv, bytes_hex(iv_dec, 16));
  }
}

TEST_F(AesCbc, NullPointersAndEmptyInput) {
  uint8_t buf[16] = {};
  EXPECT_EQ(-1, aes_cbc(nullptr, buf, 16, &ek, iv_enc, 1));
  EXPECT_EQ(-1, aes_cbc(buf, nullptr, 16, &ek, iv_enc, 1));
  EXPECT_EQ(-1, aes_cbc(buf, buf, 16, nullptr, iv_enc, 1));
  // Asks for deciphering, unlike the calls above; the null check precedes the choice of direction.
  EXPECT_EQ(-1, aes_cbc(buf, buf, 16, &ek, nullptr, 0));
  // With zero length neither loop body runs, so the call succeeds and the IV keeps its value. The
  // pointers must still be non-null.
  EXPECT_EQ(0, aes_cbc(buf, buf, 0, &dk, iv_dec, 0));
  EXPECT_EQ(kCbcIv, bytes_hex(iv_dec, 16));
}

// A 128-bit key fills only 4 * (10 + 1) = 44 of the 60 schedule words. Comparing the whole struct
// checks that the wipe also covers the unused words and the round count.
TEST(Aes, WipeClearsSchedule) {
  uint8_t key[16] = {1};
  aes_key k;
  aes_set_encrypt_key(key, 128, &k);
  aes_wipe(&k);
  aes_key zero;
  std::memset(&zero, 0, sizeof zero);
  EXPECT_EQ(0, std::memcmp(&k, &zero, sizeof k));
}

// The default case stands for 256 bits; callers pass 128, 192 or 256 only.
const EVP_CIPHER* evp_aes(int bits, bool cbc) {
  switch (bits) {
    case 128: return cbc ? EVP_aes_128_cbc() : EVP_aes_128_ecb();
    case 192: return cbc ? EVP_aes_192_cbc() : EVP_aes_192_ecb();
    default: return cbc ? EVP_aes_256_cbc() : EVP_aes_256_ecb();
  }
}

// Runs one OpenSSL cipher over len bytes, which must be a multiple of 16. ECB takes no IV, so its
// callers pass null.
std::vector<uint8_t> evp_run(const EVP_CIPHER* c, const uint8_t* key, const uint8_t* iv,
                             const uint8_t* in, size_t len, bool encrypt) {
  std::vector<uint8_t> out(len);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  EXPECT_EQ(1, EVP_CipherInit_ex(ctx, c, nullptr, key, iv, encrypt ? 1 : 0));
  // With padding on, OpenSSL would hold back the last block when deciphering. With it off, whole
  // blocks all come out of the update call, so no final call is needed.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EXPECT_EQ(1, EVP_CipherUpdate(ctx, out.data(), &n, in, int(len)));
  EXPECT_EQ(int(len), n);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// ECB block by block and CBC, both directions, against OpenSSL.
TEST(Aes, MatchesOpenSsl) {
  TestRng rng(0xae5c0de);
  for (int bits : {128, 192, 256}) {
    SCOPED_TRACE(bits);
    for (int round = 0; round < 300; ++round) {
      uint8_t key[32], iv[16], data[64];
      rng.fill(key, sizeof key);
      rng.fill(iv, sizeof iv);
      // Gives 16, 32, 48 or 64 bytes, which fits the 64-byte buffers.
      size_t len = 16 * (1 + rng.next() % 4);
      rng.fill(data, len);
      aes_key ek, dk;
      ASSERT_EQ(0, aes_set_encrypt_key(key, bits, &ek));
      ASSERT_EQ(0, aes_set_decrypt_key(key, bits, &dk));

      uint8_t ours[64];
      for (size_t off = 0; off < len; off += 16) aes_encrypt_block(data + off, ours + off, &ek);
      auto theirs = evp_run(evp_aes(bits, false), key, nullptr, data, len, true);
      ASSERT_EQ(bytes_hex(theirs.data(), len), bytes_hex(ours, len)) << "ECB key " << bytes_hex(key, bits / 8);
      // Deciphers OpenSSL's output rather than our own, so an error shared by both of our
      // directions cannot cancel out.
      for (size_t off = 0; off < len; off += 16) aes_decrypt_block(theirs.data() + off, ours + off, &dk);
      ASSERT_EQ(bytes_hex(data, len), bytes_hex(ours, len)) << "ECB key " << bytes_hex(key, bits / 8);

      uint8_t iv_run[16];
      // aes_cbc changes the IV it receives; working on a copy keeps iv intact for OpenSSL and for
      // the deciphering run below.
      std::memcpy(iv_run, iv, 16);
      ASSERT_EQ(0, aes_cbc(data, ours, len, &ek, iv_run, 1));
      theirs = evp_run(evp_aes(bits, true), key, iv, data, len, true);
      ASSERT_EQ(bytes_hex(theirs.data(), len), bytes_hex(ours, len)) << "CBC key " << bytes_hex(key, bits / 8);
      std::memcpy(iv_run, iv, 16);
      auto plain = evp_run(evp_aes(bits, true), key, iv, theirs.data(), len, false);
      ASSERT_EQ(0, aes_cbc(theirs.data(), ours, len, &dk, iv_run, 0));
      ASSERT_EQ(bytes_hex(plain.data(), len), bytes_hex(ours, len)) << "CBC key " << bytes_hex(key, bits / 8);
    }
  }
}

}  // namespace
