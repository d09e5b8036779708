// Native helpers of the sm library: padding, triple-DES CBC, retail MAC, TLV search.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <string>
#include <vector>

#include "runtime/testing/ciphers_test_util.h"
#include "crypto/sm.h"

namespace {

std::string hx(const std::string& s) { return bytes_hex(s); }
std::string unhex(const std::string& h) { return hex_string(h); }

TEST(SmPadding, Methods1And2) {
  struct Case {
    const char* in;
    size_t block;
    const char* m1;
    const char* m2;
  } cases[] = {
      {"", 8, "", "8000000000000000"},
      {"01", 8, "0100000000000000", "0180000000000000"},
      {"01020304050607", 8, "0102030405060700", "0102030405060780"},
      {"0102030405060708", 8, "0102030405060708", "01020304050607088000000000000000"},
      {"", 16, "", "80000000000000000000000000000000"},
      {"0102030405060708090a0b0c0d0e0f", 16, "0102030405060708090a0b0c0d0e0f00", "0102030405060708090a0b0c0d0e0f80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(hx(sm::pad_method1(unhex(c.in), c.block)), c.m1);
    EXPECT_EQ(hx(sm::pad_method2(unhex(c.in), c.block)), c.m2);
  }
}

TEST(SmPadding, LenientRemoval) {
  struct Case {
    const char* in;
    size_t len;
  } cases[] = {
      {"0102038000000000", 3},
      {"0102030405068001", 6},  // bytes after the last 0x80 are dropped whatever they are
      {"8001020304050680", 7},  // the last 0x80 counts, not the first
      {"0102030405060708", 8},  // no 0x80: everything is data
      {"8000000000000000", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(sm::unpad_method2_length(unhex(c.in)), c.len) << c.in;
}

class OpenSsl : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Single DES lives in the legacy provider of OpenSSL 3; loading one provider
    // stops the default one from loading by itself.
    if (!legacy_) legacy_ = OSSL_PROVIDER_load(nullptr, "legacy");
    if (!default_) default_ = OSSL_PROVIDER_load(nullptr, "default");
  }
  // Left loaded: the other suites of this program use the default provider.
  static std::string run(const char* name, const uint8_t* key, const std::string& in, bool enc) {
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, name, nullptr);
    EXPECT_NE(c, nullptr) << name;
    if (!c) return {};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    uint8_t iv[8] = {0};
    EVP_CipherInit_ex(ctx, c, nullptr, key, iv, enc);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    std::string out(in.size() + 8, '\0');
    int n1 = 0, n2 = 0;
    EVP_CipherUpdate(ctx, reinterpret_cast<uint8_t*>(out.data()), &n1, reinterpret_cast<const uint8_t*>(in.data()),
                     static_cast<int>(in.size()));
    EVP_CipherFinal_ex(ctx, reinterpret_cast<uint8_t*>(out.data()) + n1, &n2);
    out.resize(n1 + n2);
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(c);
    return out;
  }
  static OSSL_PROVIDER* legacy_;
  static OSSL_PROVIDER* default_;
};
OSSL_PROVIDER* OpenSsl::legacy_ = nullptr;
OSSL_PROVIDER* OpenSsl::default_ = nullptr;

TEST_F(OpenSsl, TripleDesCbcMatches) {
  TestRng rng(0x5eed01);
  for (size_t len = 0; len <= 96; len += 8) {
    uint8_t key[24];
    rng.fill(key, sizeof key);
    std::string plain(len, '\0');
    rng.fill(reinterpret_cast<uint8_t*>(plain.data()), len);
    std::string ours(len, '\0');
    ASSERT_TRUE(sm::des3_cbc(key, reinterpret_cast<const uint8_t*>(plain.data()),
                             reinterpret_cast<uint8_t*>(ours.data()), len, true));
    EXPECT_EQ(hx(ours), hx(run("DES-EDE3-CBC", key, plain, true))) << len;
    // In place, back again.
    ASSERT_TRUE(sm::des3_cbc(key, reinterpret_cast<uint8_t*>(ours.data()), reinterpret_cast<uint8_t*>(ours.data()),
                             len, false));
    EXPECT_EQ(hx(ours), hx(plain)) << len;
  }
  uint8_t key[24] = {0}, buf[16] = {0};
  EXPECT_FALSE(sm::des3_cbc(key, buf, buf, 7, true));
}

TEST_F(OpenSsl, RetailMacMatches) {
  TestRng rng(0x5eed02);
  for (size_t len : {1, 7, 8, 9, 15, 16, 17, 33, 64, 255}) {
    uint8_t key[24];
    rng.fill(key, sizeof key);
    std::string data(len, '\0');
    rng.fill(reinterpret_cast<uint8_t*>(data.data()), len);
    // DES-CBC under K1 over the zero-padded data, then the last block D(K2), E(K3).
    std::string cbc = run("DES-CBC", key, sm::pad_method1(data), true);
    ASSERT_GE(cbc.size(), 8u);
    std::string last = cbc.substr(cbc.size() - 8);
    std::string want = run("DES-ECB", key + 16, run("DES-ECB", key + 8, last, false), true);
    uint8_t mac[8];
    ASSERT_TRUE(sm::retail_mac(key, reinterpret_cast<const uint8_t*>(data.data()), len, mac));
    EXPECT_EQ(bytes_hex(mac, 8), hx(want)) << len;
  }
  uint8_t key[24] = {0}, mac[8];
  EXPECT_FALSE(sm::retail_mac(key, nullptr, 0, mac));
}

TEST(SmTlv, Find) {
  struct Case {
    const char* data;
    uint8_t tag;
    bool found;
    size_t header, length, offset;  // offset of the value
  } cases[] = {
      {"8702010299029000", 0x99, true, 2, 2, 6},
      {"8702010299029000", 0x87, true, 2, 2, 2},
      {"870201028e00", 0x8e, true, 2, 0, 6},
      {"87FF000301020399029000", 0x99, true, 2, 2, 9},  // two-byte length escape
      {"87FF0003010203", 0x87, true, 4, 3, 4},
      {"8702010299029000", 0x8e, false, 0, 0, 0},  // absent
      {"87050102", 0x87, false, 0, 0, 0},          // runs past the end
      {"870201029905", 0x99, false, 0, 0, 0},
      {"87FF00", 0x87, false, 0, 0, 0},            // escape cut short
      {"8702010299", 0x99, false, 0, 0, 0},        // lone tag byte at the end
      {"87020102990290", 0x87, true, 2, 2, 2},      // found before the bad tail
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    auto d = hex_bytes(c.data);
    sm::Tlv t{};
    ASSERT_EQ(sm::tlv_find(d.data(), d.size(), c.tag, &t), c.found);
    if (!c.found) continue;
    EXPECT_EQ(t.tag, c.tag);
    EXPECT_EQ(t.header, c.header);
    EXPECT_EQ(t.length, c.length);
    EXPECT_EQ(t.value - d.data(), static_cast<ptrdiff_t>(c.offset));
  }
}

}  // namespace
