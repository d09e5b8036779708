// Script-level tests of the symmetric part of the `sm` library.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "crypto/sm.h"
#include "crypto/sm_test_lua.h"
#include "platform/platform.h"
#include "runtime/testing/log_test_util.h"
#include "runtime/settings.h"

namespace {

// Keys and counter used throughout: test values only.
const char* kPrelude =
    "K = U('0123456789ABCDEF FEDCBA9876543210 89ABCDEF01234567') "
    "KM = U('404142434445464748494A4B4C4D4E4F5051525354555657') "
    "SSC = U('0000000000000001') ";

class SmLib : public SmLua {
 protected:
  void SetUp() override {
    SmLua::SetUp();
    run(kPrelude);
  }
};

TEST_F(SmLib, ArgumentErrors) {
  struct Case {
    const char* code;
    const char* error;
  } cases[] = {
      {"sm.des3_enc('1234567', '')", "des3 key MUST be 24 bytes!"},
      {"sm.des3_mac(K .. 'x', 'a')", "des3 key MUST be 24 bytes!"},
      {"sm.des3_enc(K, '1234567', true)", "Plain text must be multiple of 8 if no padding is being applied!"},
      {"sm.des3_dec(K, '1234567')", "cipher text len must be multiple of 8"},
      {"sm.des3_dec(K, '')", "unable to decrypt!"},
      {"sm.des3_mac(K, '')", "unable to MAC!"},
      {"sm.aes_enc_block(string.rep('a', 20), string.rep('b', 16))", "AES key MUST be 16, 24 or 32 bytes!"},
      {"sm.aes_dec_cbc('', string.rep('b', 16))", "AES key MUST be 16, 24 or 32 bytes!"},
      {"sm.aes_enc_block(string.rep('a', 16), string.rep('b', 15))", "AES Plain Text block MUST be 16 bytes!"},
      {"sm.aes_dec_block(string.rep('a', 32), string.rep('b', 17))", "AES Cipher Text block MUST be 16 bytes!"},
      {"sm.aes_enc_cbc(string.rep('a', 16), 'x', string.rep('i', 15))", "AES IV MUST be 16 bytes!"},
      {"sm.aes_dec_cbc(string.rep('a', 16), string.rep('b', 16), string.rep('i', 17))", "AES IV MUST be 16 bytes!"},
      {"sm.aes_dec_cbc(string.rep('a', 24), string.rep('b', 15))", "AES Cipher Text block MUST multiple of 16 bytes!"},
      {"sm.aes_dec_cbc(string.rep('a', 24), '')", "AES decrypt error (padding)!"},
      {"sm.aes_enc_cbc(string.rep('a', 16), 'x', nil, true)", "multiple of 16"},
      {"sm.sm_encode(U'00A404', SSC, K)", "ERROR: APDU len must be >= 4, got 3"},
      {"sm.sm_encode(U'00A40400', SSC, K)", "invalid length in a parameter"},
      {"sm.sm_encode(U'00B0000010', U'00', K)", "invalid length in a parameter"},
      {"sm.sm_encode(U'00B0000010', SSC, K, K:sub(1, 16))", "invalid length in a parameter"},
      {"sm.sm_encode(U'00B0000010', SSC, K:sub(2))", "invalid length in a parameter"},
      // Lc claims more data than the APDU holds: refused, never read past.
      {"sm.sm_encode(U'00D600000A0102030405', SSC, K)", "invalid APDU specified"},
      {"sm.sm_encode(U'00D60000FF' .. string.rep('a', 254), SSC, K)", "invalid APDU specified"},
      // 240 data bytes would need a Lc' of 261.
      {"sm.sm_encode(U'00D60000F0' .. string.rep('a', 240), SSC, K)", "invalid APDU specified"},
      {"sm.sm_decode(U'9000', U'00B000', SSC, K)", "invalid length in a parameter"},
      {"sm.sm_decode(U'9000', U'00B00000', SSC, K, K .. K)", "invalid length in a parameter"},
      {"sm.sm_decode(U'9000', U'00B00000', U'01', K)", "invalid length in a parameter"},
      {"sm.gen_random(-1)", "count must not be negative"},
  };
  for (const auto& c : cases) {
    std::string r = one(c.code);
    EXPECT_NE(r.find(c.error), std::string::npos) << c.code << " -> " << r;
    EXPECT_EQ(r.rfind("ERROR: ", 0), 0u) << c.code;
  }
}

TEST_F(SmLib, TripleDesPaddingEdges) {
  // 8 bytes gain a whole padding block and come back.
  EXPECT_EQ(one("return #sm.des3_enc(K, '12345678')"), "16");
  EXPECT_EQ(one("return sm.des3_dec(K, sm.des3_enc(K, '12345678'))"), "12345678");
  EXPECT_EQ(one("return #sm.des3_enc(K, '')"), "8");
  EXPECT_EQ(one("return sm.des3_enc(K, 'abc') == sm.des3_enc(K, 'abc' .. U'8000000000', true)"), "true");
  // Plain text ending in 0x80 and a non-zero byte loses both; without 0x80 it is whole.
  EXPECT_EQ(one("return sm.des3_dec(K, sm.des3_enc(K, 'ABCDEF' .. U'8001', true))"), "ABCDEF");
  EXPECT_EQ(one("return sm.des3_dec(K, sm.des3_enc(K, 'ABCDEFGH', true))"), "ABCDEFGH");
  EXPECT_EQ(one("return H(sm.des3_dec(K, sm.des3_enc(K, 'ABCDEF' .. U'8001', true), true))"), "4142434445468001");
  EXPECT_EQ(one("return sm.des3_dec(K, '', true)"), "");
  EXPECT_EQ(one("return #sm.des3_mac(K, 'a')"), "8");
  // Zero padding: aligned and unaligned data MAC alike when the tail is zeros.
  EXPECT_EQ(one("return sm.des3_mac(K, 'a') == sm.des3_mac(K, 'a' .. U'00000000000000')"), "true");
}

TEST_F(SmLib, EncodeLayout) {
  // Case 2, Le 0x10: one padding block, Lc' 0x15, Le' 0x10 + 21.
  run("P = sm.sm_encode(U'00B0000010', SSC, K, KM)");
  EXPECT_EQ(one("return #P"), "27");
  EXPECT_EQ(one("return H(P:sub(1, 8))"), "0CB0000015870901");
  EXPECT_EQ(one("return P:sub(9, 16) == sm.des3_enc(K, '')"), "true");
  EXPECT_EQ(one("return H(P:sub(17, 18)) .. H(P:sub(27))"), "8E0825");
  EXPECT_EQ(one("return P:sub(19, 26) == sm.des3_mac(KM, SSC .. U'0CB00000 00000000' .. P:sub(6, 16))"), "true");
  // kmac defaults to kenc.
  EXPECT_EQ(one("return sm.sm_encode(U'00B0000010', SSC, K) == sm.sm_encode(U'00B0000010', SSC, K, K)"), "true");

  // Case 3 with 8 data bytes: a 16-byte cryptogram, Le' 00.
  run("P = sm.sm_encode(U'80D60000080102030405060708', SSC, K, KM)");
  EXPECT_EQ(one("return #P"), "35");
  EXPECT_EQ(one("return H(P:sub(1, 8))"), "8CD600001D871101");
  EXPECT_EQ(one("return P:sub(9, 24) == sm.des3_enc(K, U'0102030405060708')"), "true");
  EXPECT_EQ(one("return H(P:sub(35))"), "00");
}

TEST_F(SmLib, EncodeLeAndLengths) {
  struct Case {
    const char* apdu;
    const char* le;   // the last byte of the protected APDU
    int length;       // of the protected APDU
  } cases[] = {
      {"U'00B0000000'", "00", 27},
      {"U'00B0000001'", "16", 27},
      {"U'00B00000E9'", "FE", 27},                      // Le 233 -> 254
      {"U'00B00000EA'", "FF", 27},                      // Le 234 -> FF
      {"U'00B00000FF'", "FF", 27},
      {"U'00B0000000' .. U'00'", "00", 27},             // Lc 0 and Le 0
      {"U'00B0000000' .. U'10'", "25", 27},             // Lc 0, Le 16
      {"U'00D6000003010203' .. U'10'", "25", 27},       // case 4
      {"U'00D6000003010203' .. U'1011'", "00", 27},     // bytes after Lc + Le: Le is 0
      {"U'00D60000EF' .. string.rep('a', 239)", "00", 259},  // the largest that fits
      {"U'00D60000EF' .. string.rep('a', 239) .. U'20'", "35", 259},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.apdu);
    run(std::string("P = sm.sm_encode(") + c.apdu + ", SSC, K)");
    EXPECT_EQ(one("return H(P:sub(-1))"), c.le);
    EXPECT_EQ(one("return #P"), std::to_string(c.length));
    EXPECT_EQ(one("return P:byte(5) == #P - 6"), "true");  // Lc' covers DO87 and DO8E
  }
  EXPECT_EQ(one("return H(sm.sm_encode(U'FFA4040000', SSC, K):sub(1, 1))"), "FC");
  EXPECT_EQ(one("return H(sm.sm_encode(U'03A4040000', SSC, K):sub(1, 1))"), "0C");
}

TEST_F(SmLib, DecodeWithoutMacOrPayload) {
  // A response of only SW1 SW2 comes back unchanged and undecoded.
  EXPECT_EQ(run("local d, ok, mac = sm.sm_decode(U'6982', U'00B00000', SSC, K) return H(d), ok, mac"),
            (std::vector<std::string>{"6982", "false", "false"}));
  // DO87 without DO8E: decoded, but the MAC flag is false.
  EXPECT_EQ(run("local r = U'87' .. string.char(9) .. U'01' .. sm.des3_enc(K, 'hello') .. U'990290009000' "
                "return sm.sm_decode(r, U'00B00000', SSC, K)"),
            (std::vector<std::string>{"hello", "true", "false"}));
  // Only DO99: no payload.
  EXPECT_EQ(run("local d, ok, mac = sm.sm_decode(U'990290008E080102030405060708 9000', U'00B00000', SSC, K) "
                "return H(d), ok, mac"),
            (std::vector<std::string>{"990290008E0801020304050607089000", "false", "false"}));
}

// A protected response as a card writes it, MACed under KM; `hdr` is the
// DO87 header in whatever length form is under test.
const char* kBuild =
    "function build(data, hdr) "
    "  local c = sm.des3_enc(K, data) "
    "  local obj = U(hdr) .. U'01' .. c "
    "  local mac = sm.des3_mac(KM, SSC .. U'0CB00000 00000000' .. obj) "
    "  return obj .. U'99029000 8E08' .. mac .. U'9000' "
    "end ";

TEST_F(SmLib, DecodeLengthForms) {
  run(kBuild);
  struct Case {
    const char* data;
    const char* hdr;
  } cases[] = {
      {"string.rep('x', 10)", "'8711'"},
      {"string.rep('x', 127)", "'8781'"},    // one length byte of 0x81 (129), the card format
      {"string.rep('x', 127)", "'878181'"},  // BER 81 xx
      {"string.rep('x', 127)", "'87820081'"},  // BER 82 xx xx
      {"string.rep('x', 127)", "'87FF0081'"},  // the 0xFF escape
      {"string.rep('x', 300)", "'87FF0131'"},
      {"string.rep('x', 300)", "'87820131'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hdr);
    auto r = run(std::string("local d = ") + c.data + " local x, ok, mac = sm.sm_decode(build(d, " + c.hdr +
                 "), U'00B00000', SSC, K, KM) return x == d, ok, mac");
    EXPECT_EQ(r, (std::vector<std::string>{"true", "true", "true"}));
  }
  // One changed MAC byte: the data still come back, the MAC flag says false.
  EXPECT_EQ(run("local r = build('abc', '8709') "
                "r = r:sub(1, -4) .. string.char((r:byte(-3) + 1) % 256) .. r:sub(-2) "
                "return sm.sm_decode(r, U'00B00000', SSC, K, KM)"),
            (std::vector<std::string>{"abc", "true", "false"}));
  // The response MAC is keyed by the command header.
  EXPECT_EQ(run("local d, ok, mac = sm.sm_decode(build('abc', '8709'), U'00B10000', SSC, K, KM) return d, ok, mac"),
            (std::vector<std::string>{"abc", "true", "false"}));
}

TEST_F(SmLib, DecodeRefusesBadStructure) {
  run(kBuild);
  const char* bodies[] = {
      "U'8709' .. U'01' .. string.rep('a', 7) .. U'9000'",         // runs past the end
      "U'87FF00' .. U'9000'",                                      // cut escape
      "U'8709' .. U'01' .. string.rep('a', 8) .. U'99' .. U'9000'",  // stray tag
      "U'8705' .. U'0102030405' .. U'9000'",                       // cryptogram not a multiple of 8
      "U'8701' .. U'01' .. U'9000'",                               // empty cryptogram
      "U'8700' .. U'9000'",                                        // no padding indicator
      "U'00' .. U'9000'",                                          // a single byte of data
      "U'90'",
  };
  for (const char* b : bodies) {
    SCOPED_TRACE(b);
    auto r = run(std::string("local r = ") + b + " local d, ok, mac = sm.sm_decode(r, U'00B00000', SSC, K) "
                 "return d == r, ok, mac");
    EXPECT_EQ(r, (std::vector<std::string>{"true", "false", "false"}));
  }
  // DO81: plain data, taken when there is no DO87; DO87 wins over DO81.
  EXPECT_EQ(run("return sm.sm_decode(U'8103414243 9000', U'00B00000', SSC, K)"),
            (std::vector<std::string>{"ABC", "true", "false"}));
  EXPECT_EQ(run("return sm.sm_decode(U'810141' .. build('xyz', '8709'), U'00B00000', SSC, K, KM)"),
            (std::vector<std::string>{"xyz", "true", "true"}));
}

TEST_F(SmLib, RandomBytes) {
  EXPECT_EQ(one("return #sm.gen_random()"), "1");
  EXPECT_EQ(one("return #sm.gen_random(40)"), "40");
  EXPECT_EQ(one("return sm.gen_random(0)"), "");
  EXPECT_EQ(one("return sm.gen_random(16) ~= sm.gen_random(16)"), "true");
  EXPECT_EQ(one("return #sm.randombytes()"), "1");
  EXPECT_EQ(one("return #sm.randombytes(33)"), "33");
  plat::random_force_failure(true);
  EXPECT_EQ(one("return sm.gen_random(8)").rfind("ERROR: ", 0), 0u);
  EXPECT_NE(one("return sm.gen_random(8)").find("random generator failed"), std::string::npos);
  EXPECT_NE(one("return sm.randombytes(8)").find("random generator failed"), std::string::npos);
  EXPECT_NE(one("return sm.crypto_sign_ed25519_keypair()").find("crypto_sign_ed25519_keypair error: -1"),
            std::string::npos);
  plat::random_force_failure(false);
}

class SmKeys : public SmLib {
 protected:
  void SetUp() override {
    SmLib::SetUp();
    path = std::filesystem::temp_directory_path() / ("sm-keys-" + std::to_string(getpid()));
    setenv("TAVO_KEYS_FILE", path.c_str(), 1);
  }
  void TearDown() override {
    std::filesystem::remove(path);
    unsetenv("TAVO_KEYS_FILE");
    settings::reload();
    SmLib::TearDown();
  }
  void write(const std::string& text) {
    std::filesystem::remove(path);
    std::ofstream(path) << text;
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    settings::reload();
  }
  std::filesystem::path path;
};

TEST_F(SmKeys, FromSettings) {
  write("sm_key_20=" + std::string(48, '2') + "\nsm_key_21=" + std::string(48, '3') +
        "\nsm_key_10=" + std::string(48, 'a') + "\nsm_key_default=0102030405060708" + std::string(32, 'f') + "\n");
  EXPECT_EQ(one("return H(sm.sm_ask_keys(20))"), std::string(48, '2'));
  EXPECT_EQ(one("return H(sm.sm_ask_keys(21))"), std::string(48, '3'));
  EXPECT_EQ(one("return H(sm.sm_ask_keys(10))"), std::string(48, 'A'));
  EXPECT_EQ(one("return H(sm.sm_ask_keys())"), "0102030405060708" + std::string(32, 'F'));
  EXPECT_EQ(one("return sm.sm_ask_keys(0) == sm.sm_ask_keys(1) and sm.sm_ask_keys(1) == sm.sm_ask_keys(77)"), "true");
}

TEST_F(SmKeys, MissingSettingFailsOnlyThatKey) {
  write("sm_key_20=" + std::string(48, '2') + "\n");
  EXPECT_EQ(one("return #sm.sm_ask_keys(20)"), "24");
  std::string r = one("return sm.sm_ask_keys(10)");
  EXPECT_EQ(r.rfind("ERROR: ", 0), 0u) << r;
  EXPECT_NE(r.find("sm_key_10"), std::string::npos) << r;
  EXPECT_NE(one("return sm.sm_ask_keys(0)").find("sm_key_default"), std::string::npos);
}

std::string openssl_aes(const std::string& key, const std::string& iv, const std::string& in, bool enc) {
  const EVP_CIPHER* c = key.size() == 16 ? EVP_aes_128_cbc() : key.size() == 24 ? EVP_aes_192_cbc() : EVP_aes_256_cbc();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(ctx, c, nullptr, reinterpret_cast<const uint8_t*>(key.data()),
                    reinterpret_cast<const uint8_t*>(iv.data()), enc);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  std::string out(in.size() + 16, '\0');
  int n1 = 0, n2 = 0;
  EVP_CipherUpdate(ctx, reinterpret_cast<uint8_t*>(out.data()), &n1, reinterpret_cast<const uint8_t*>(in.data()),
                   static_cast<int>(in.size()));
  EVP_CipherFinal_ex(ctx, reinterpret_cast<uint8_t*>(out.data()) + n1, &n2);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(n1 + n2);
  return out;
}

TEST_F(SmLib, AesBlocksAndCbc) {
  // FIPS-197 appendix C.1 and C.3.
  run("PT = U'00112233445566778899aabbccddeeff' K128 = U'000102030405060708090a0b0c0d0e0f' "
      "K256 = U'000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f'");
  EXPECT_EQ(one("return H(sm.aes_enc_block(K128, PT))"), "69C4E0D86A7B0430D8CDB78070B4C55A");
  EXPECT_EQ(one("return H(sm.aes_dec_block(K256, U'8ea2b7ca516745bfeafc49904b496089'))"),
            "00112233445566778899AABBCCDDEEFF");

  for (int klen : {16, 24, 32}) {
    SCOPED_TRACE(klen);
    std::string key(klen, '\0'), iv(16, '\0');
    for (int i = 0; i < klen; ++i) key[i] = static_cast<char>(i * 7 + klen);
    for (int i = 0; i < 16; ++i) iv[i] = static_cast<char>(0xA0 + i);
    lua_pushlstring(L, key.data(), key.size());
    lua_setglobal(L, "KA");
    lua_pushlstring(L, iv.data(), iv.size());
    lua_setglobal(L, "IV");
    for (size_t len : {0, 1, 15, 16, 17, 47}) {
      std::string plain(len, 'p');
      for (size_t i = 0; i < len; ++i) plain[i] = static_cast<char>(i * 13);
      lua_pushlstring(L, plain.data(), plain.size());
      lua_setglobal(L, "M");
      // Padding method 2 to 16, then CBC as OpenSSL computes it, with and without an IV.
      std::string padded = plain + '\x80' + std::string(15 - len % 16, '\0');
      EXPECT_EQ(one("return sm.aes_enc_cbc(KA, M, IV)"), openssl_aes(key, iv, padded, true)) << len;
      EXPECT_EQ(one("return sm.aes_enc_cbc(KA, M)"), openssl_aes(key, std::string(16, '\0'), padded, true)) << len;
      EXPECT_EQ(one("return sm.aes_dec_cbc(KA, sm.aes_enc_cbc(KA, M, IV), IV) == M"), "true") << len;
      if (len % 16 == 0) {
        EXPECT_EQ(one("return sm.aes_enc_cbc(KA, M, IV, true)"), openssl_aes(key, iv, plain, true)) << len;
        EXPECT_EQ(one("return sm.aes_dec_cbc(KA, M, nil, true)"), openssl_aes(key, std::string(16, '\0'), plain, false))
            << len;
      }
    }
  }
}

}  // namespace

// The decoder's diagnostics: every step in the log with tags and lengths, never a
// byte of data, cryptogram or MAC.
class SmLog : public logtest::LogFixture {
 protected:
  void SetUp() override {
    LogFixture::SetUp();
    L = luatest::new_state({{"sm", luaopen_sm}});
    luatest::results(L, kSmHelpers, "ERROR: ", "=test");
    luatest::results(L, kPrelude, "ERROR: ", "=test");
    luatest::results(L, kBuild, "ERROR: ", "=test");
  }
  void TearDown() override {
    lua_close(L);
    LogFixture::TearDown();
  }
  // Runs `code`; the deciphered log text it added.
  std::string log_of(const std::string& code) {
    const size_t before = log_files(root / "zelog").empty() ? 0 : deciphered().size();
    auto r = luatest::results(L, code, "ERROR: ", "=test");
    EXPECT_TRUE(r.empty() || r[0].rfind("ERROR: ", 0) != 0) << r[0];
    return deciphered().substr(before);
  }
  static constexpr char kSmHelpers[] =
      "H = function(s) return (s:gsub('.', function(c) return string.format('%02X', c:byte()) end)) end "
      "U = function(h) return (h:gsub('%s', ''):gsub('..', function(x) return string.char(tonumber(x, 16)) end)) end";
  lua_State* L = nullptr;
};

TEST_F(SmLog, DecodeStepsAreLoggedWithoutData) {
  const struct {
    const char* name;
    const char* response;
    std::vector<std::string> lines;
  } cases[] = {
      {"good response", "build('SECRET PLAIN TEXT', '8719')",
       {"securemessaging_decode(): objects \"87 99 8E\"; payload 0x87 of 25 bytes",
        "MAC: verifying MAC over 48 bytes: valid", "securemessaging_decode(): 17 data bytes deciphered"}},
      {"changed MAC", "(function() local r = build('SECRET PLAIN TEXT', '8719') "
                      "return r:sub(1, -4) .. string.char((r:byte(-3) + 1) % 256) .. r:sub(-2) end)()",
       {"MAC: verifying MAC over 48 bytes: NOT VALID"}},
      {"no MAC object", "U'8709' .. U'01' .. sm.des3_enc(K, 'SECRET') .. U'9000'",
       {"MAC: the response carries no MAC object"}},
      {"short MAC object", "U'8709' .. U'01' .. sm.des3_enc(K, 'SECRET') .. U'8E04DEADBEEF9000'",
       {"MAC: the MAC object has 4 bytes, not 8: not verified"}},
      {"no payload", "U'990290008E080102030405060708 9000'",
       {"securemessaging_decode(): unable to find payload! objects: \"99 8E\""}},
      {"not TLV", "U'8709' .. U'01' .. string.rep('a', 7) .. U'9000'",
       {"securemessaging_decode(): the data block is not a valid TLV structure! (10 bytes)"}},
      {"bad cryptogram", "U'8705' .. U'0102030405' .. U'9000'",
       {"securemessaging_decode(): cryptogram of 4 bytes is not a non-zero multiple of 8"}},
      {"status word only", "U'6982'", {"securemessaging_decode(): no objects: 0 bytes before the status word"}},
      {"no padding inside", "U'8709' .. U'01' .. sm.des3_enc(K, 'SECRETXY', true) .. U'9000'",
       {"ISO9797 unpad: padding indicator (0x80) not found in 8 bytes, all kept"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = log_of(std::string("local r = ") + c.response + " R = H(r) "
                                    "sm.sm_decode(r, U'00B00000', SSC, K, KM)");
    for (const auto& l : c.lines) EXPECT_NE(text.find(l), std::string::npos) << l << "\n" << text;
    for (const char* secret : {"SECRET", "534543524554", "736563726574"})
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << "\n" << text;
    // No run of the response's bytes (cryptogram, MAC) either.
    const std::string r = luatest::results(L, "return R", "ERROR: ", "=test")[0];
    for (size_t i = 0; i + 16 <= r.size(); i += 2) EXPECT_EQ(text.find(r.substr(i, 16)), std::string::npos);
  }
}

TEST_F(SmLog, TlvSearchNamesWhereTheStructureBreaks) {
  const std::string d = "\x81\x02xy\x87\x09\x01" + std::string(3, 'z');
  sm::Tlv t;
  EXPECT_FALSE(sm::tlv_find(reinterpret_cast<const uint8_t*>(d.data()), d.size(), 0x87, &t));
  const std::string text = deciphered();
  EXPECT_NE(text.find("TLV_Extract(): invalid structure: object at offset 4 runs past the end of 10 bytes"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("xy"), std::string::npos);
}
