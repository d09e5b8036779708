// Native checks of the minidriver front over the simulated InCard/TS card, through
// the CSP stand-in: interface versions, capacities, PIN counters and change, every
// signing road checked with OpenSSL, decryption limits, properties, malformed key
// blobs and padding records, recycling, and the host's buffers all freed.
// Environment (set by md_ts_test.py): MD_LIBRARY, MD_PIN, MD_WRONG_PIN, MD_CNS_NAME.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "tools/cspstub/cspstub.h"

namespace {

using namespace md;

// An unset variable reads as an empty string, since building a std::string from a null pointer is
// undefined.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Each test gets its own host session: SetUp loads the library, finds the container named by
// MD_CNS_NAME and keeps its certificate for verify(). Card changes such as a new PIN or container
// are not undone here, so a test that makes them must take care of it.
class Card : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    ASSERT_EQ(SCARD_S_SUCCESS, host_.open(env("MD_LIBRARY"), "", 7, &err)) << err;
    std::vector<csp::Container> list;
    ASSERT_EQ(SCARD_S_SUCCESS, host_.containers(&list));
    for (const auto& c : list)
      if (c.name == env("MD_CNS_NAME")) index_ = c.index;
    // index_ is still -1 when no name matched. A fatal failure here makes gtest skip the test
    // body, but TearDown still runs.
    ASSERT_GE(index_, 0);
    ASSERT_EQ(SCARD_S_SUCCESS, host_.certificate(index_, &cert_));
  }
  void TearDown() override {
    // Closing comes first, so that what the session still holds is released before the allocations
    // are counted.
    host_.close();
    EXPECT_EQ(0, csp::live_allocations()) << "host buffers left";
  }
  // A failed ASSERT leaves only this helper, not the test that called it, so the later steps of
  // that test still run and fail in their own way.
  void login() {
    DWORD tries = 0;
    ASSERT_EQ(SCARD_S_SUCCESS, host_.authenticate(env("MD_PIN"), &tries));
  }

  // Verifies a big-endian RSA signature over the hash `tbs` with the certificate's key.
  bool verify(const std::string& sig, const std::string& tbs, const EVP_MD* md, int padding) {
    // d2i_X509 moves the pointer it is given, so it gets a local one and cert_ stays usable for
    // the next call.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(cert_.data());
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(cert_.size()));
    if (!x) return false;
    EVP_PKEY* key = X509_get_pubkey(x);
    // X509_get_pubkey gives a reference of its own, so the certificate can go before the key is
    // used; verify_with frees the key.
    X509_free(x);
    return verify_with(key, sig, tbs, md, padding);
  }

  // The same with a key given by its big-endian modulus and exponent.
  static bool verify_rsa(const csp::PublicKey& k, const std::string& sig, const std::string& tbs, const EVP_MD* md) {
    OSSL_PARAM_BLD* b = OSSL_PARAM_BLD_new();
    BIGNUM* n = BN_bin2bn(reinterpret_cast<const unsigned char*>(k.modulus.data()), static_cast<int>(k.modulus.size()),
                          nullptr);
    BIGNUM* e = BN_new();
    BN_set_word(e, k.exponent);
    OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_N, n);
    OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_E, e);
    // The builder keeps only pointers to n and e until this call copies them, so both numbers must
    // live at least this long.
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(b);
    EVP_PKEY_CTX* fctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    // Stays null if the import fails, which the last line turns into a plain false.
    EVP_PKEY* key = nullptr;
    EVP_PKEY_fromdata_init(fctx);
    EVP_PKEY_fromdata(fctx, &key, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(fctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(b);
    BN_free(n);
    BN_free(e);
    return key && verify_with(key, sig, tbs, md, RSA_PKCS1_PADDING);
  }

  // Takes `key`.
  static bool verify_with(EVP_PKEY* key, const std::string& sig, const std::string& tbs, const EVP_MD* md,
                          int padding) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    // The padding has to be set before the salt length, which OpenSSL accepts only for PSS.
    bool ok = EVP_PKEY_verify_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, padding) == 1;
    // With a digest set, tbs must be a finished hash of that length; OpenSSL adds the algorithm
    // prefix itself before it compares.
    if (ok && md) ok = EVP_PKEY_CTX_set_signature_md(ctx, md) == 1;
    // The salt length must equal the one in the PSS_PADDING_INFO given for signing, 32 in these
    // tests.
    if (ok && padding == RSA_PKCS1_PSS_PADDING) ok = EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, 32) == 1;
    // The result can be 0 for a wrong signature or negative for an error; comparing with 1 makes
    // both false.
    ok = ok && EVP_PKEY_verify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                               reinterpret_cast<const unsigned char*>(tbs.data()), tbs.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok;
  }

  static std::string digest(const EVP_MD* md, const std::string& data) {
    // 64 bytes hold the longest OpenSSL digest, SHA-512; n then cuts the result to the real
    // length, 32 for SHA-256.
    unsigned char out[64];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
    return std::string(reinterpret_cast<char*>(out), n);
  }

  csp::Host host_;
  int index_ = -1;
  std::string cert_;
};

TEST_F(Card, VersionCapacitiesAndKeys) {
  EXPECT_EQ(6u, host_.cd()->dwVersion);
  CARD_FREE_SPACE_INFO fs{};
  ASSERT_EQ(SCARD_S_SUCCESS, host_.free_space(&fs));
  EXPECT_EQ(32768u, fs.dwBytesAvailable);
  EXPECT_EQ(10u, fs.dwKeyContainersAvailable);
  EXPECT_EQ(16u, fs.dwMaxKeyContainers);
  CARD_KEY_SIZES ks{};
  ASSERT_EQ(SCARD_S_SUCCESS, host_.key_sizes(AT_KEYEXCHANGE, &ks));
  EXPECT_EQ(1024u, ks.dwMinimumBitlen);
  EXPECT_EQ(ks.dwMinimumBitlen, ks.dwDefaultBitlen);
  EXPECT_GE(ks.dwMaximumBitlen, ks.dwMinimumBitlen);
  // The caller fills in the structure version, 1 here, before the call; the other two fields are
  // answers.
  CARD_CAPABILITIES caps{1, 0, 0};
  ASSERT_EQ(SCARD_S_SUCCESS, host_.cd()->pfnCardQueryCapabilities(host_.cd(), &caps));
  EXPECT_EQ(1, caps.fCertificateCompression);
  csp::PublicKey kx, sig;
  bool has_sig = false;
  ASSERT_EQ(SCARD_S_SUCCESS, host_.container_key(index_, &kx, &sig, &has_sig));
  EXPECT_TRUE(kx.rsa);
  // 128 bytes are 1024 bits, the minimum key length expected above.
  EXPECT_EQ(128u, kx.modulus.size());
  EXPECT_TRUE(has_sig);
  // The exchange and signature slots of this container must answer the same key.
  EXPECT_EQ(kx.modulus, sig.modulus);
  CONTAINER_INFO ci{};
  ci.dwVersion = 1;
  // With sixteen containers at most, 15 is the highest index, so the refusal means an empty place
  // and not a number out of range.
  EXPECT_EQ(SCARD_E_NO_KEY_CONTAINER, host_.in_transaction([&](CARD_DATA* cd) {
    return cd->pfnCardGetContainerInfo(cd, 15, 0, &ci);
  }));
  ci.dwVersion = 2;
  // The same structure with version 2 must be refused for its version, which is why the expected
  // code differs from the one above.
  EXPECT_EQ(ERROR_REVISION_MISMATCH, host_.in_transaction([&](CARD_DATA* cd) {
    return cd->pfnCardGetContainerInfo(cd, 0, 0, &ci);
  }));
}

TEST_F(Card, FileErrorsAndListings) {
  std::string out;
  EXPECT_EQ(SCARD_E_FILE_NOT_FOUND, host_.read_file(nullptr, "nofile", &out));
  // cardid does exist in the root, as the file information below shows, so this answer can only
  // come from the directory name.
  EXPECT_EQ(SCARD_E_DIR_NOT_FOUND, host_.read_file("nodir", "cardid", &out));
  EXPECT_EQ(SCARD_E_FILE_NOT_FOUND, host_.read_file("mscp", "ksc0f", &out));
  EXPECT_EQ(SCARD_E_INVALID_PARAMETER, host_.read_file(nullptr, "", &out));
  char* names = nullptr;
  DWORD n = 0;
  ASSERT_EQ(SCARD_S_SUCCESS, host_.in_transaction([&](CARD_DATA* cd) {
    return cd->pfnCardEnumFiles(cd, nullptr, &names, &n, 0);
  }));
  // The names are a list of null-ended strings closed by one more null: 7 + 9 + 7 + 1 = 24 bytes.
  EXPECT_EQ(24u, n);
  // memcmp, because a string comparison would stop at the first null, after cardid.
  EXPECT_EQ(0, std::memcmp(names, "cardid\0cardapps\0cardcf\0\0", 24));
  // The list was allocated through the host's callbacks, so it goes back through them; otherwise
  // TearDown counts it as left over.
  host_.cd()->pfnCspFree(names);
  CARD_FILE_INFO fi{};
  char file[] = "cardid";
  ASSERT_EQ(SCARD_S_SUCCESS, host_.in_transaction([&](CARD_DATA* cd) {
    return cd->pfnCardGetFileInfo(cd, nullptr, file, &fi);
  }));
  // Sixteen bytes, the length of the identifier 1234567890ABCDEF that other tests read from this
  // file.
  EXPECT_EQ(16u, fi.cbFileSize);
  EXPECT_EQ(1u, fi.AccessCondition);
}

// The steps depend on each other. A right PIN follows each wrong one, so no two wrong tries come
// in a row and the card does not lock. The PIN is changed back before the end, because other tests
// log in with MD_PIN.
TEST_F(Card, PinCountersChangeAndDeauthentication) {
  DWORD tries = 0;
  EXPECT_EQ(SCARD_W_WRONG_CHV, host_.authenticate(env("MD_WRONG_PIN"), &tries));
  // One wrong try leaves two, so the test needs a card whose counter is full at the start.
  EXPECT_EQ(2u, tries);
  EXPECT_EQ(SCARD_S_SUCCESS, host_.authenticate(env("MD_PIN"), &tries));
  // The PIN is right here, so the refusal is for the user name, and it is not reported as a wrong
  // PIN.
  EXPECT_EQ(SCARD_E_INVALID_PARAMETER, host_.authenticate(env("MD_PIN"), &tries, u"guest"));
  const std::string next = "Zt6Bq9";
  EXPECT_EQ(SCARD_W_WRONG_CHV, host_.change_pin(env("MD_WRONG_PIN"), next, &tries));
  ASSERT_EQ(SCARD_S_SUCCESS, host_.change_pin(env("MD_PIN"), next, &tries));
  // After the change the old PIN must fail and the new one work, which shows that the card itself
  // took the new value.
  EXPECT_EQ(SCARD_W_WRONG_CHV, host_.authenticate(env("MD_PIN"), &tries));
  EXPECT_EQ(SCARD_S_SUCCESS, host_.authenticate(next, &tries));
  ASSERT_EQ(SCARD_S_SUCCESS, host_.change_pin(next, env("MD_PIN"), &tries));
  EXPECT_EQ(SCARD_S_SUCCESS, host_.deauthenticate());
  // unblocking is not a minidriver road of this front
  EXPECT_EQ(SCARD_E_UNSUPPORTED_FEATURE,
            host_.cd()->pfnCardUnblockPin(host_.cd(), nullptr, nullptr, 0, nullptr, 0, 0, PIN_CHANGE_FLAG_UNBLOCK));
  // Signing after deauthenticate() must fail; a login kept somewhere in the library would let it
  // through. The 20 bytes are a full SHA-1 length, so the length is no reason to refuse.
  std::string sig;
  EXPECT_EQ(SCARD_W_SECURITY_VIOLATION,
            host_.sign(index_, AT_KEYEXCHANGE, CALG_SHA1, std::string(20, 'h'), 0, 1, nullptr, 0, &sig));
}

// Counts the lines of the bench's APDU log. A log that cannot be opened counts as 0, so equal
// counts alone prove nothing.
int apdu_count() {
  std::ifstream f(env("TAVO_BENCH_APDU_LOG_0"));
  int n = 0;
  for (std::string line; std::getline(f, line);) ++n;
  return n;
}

// The installation's .conf sets a PIN lifetime: the expiry marker is refused at once.
TEST_F(Card, ExpiryMarkerIsRefusedWithoutCardTraffic) {
  // Starts at 5 so that an unchanged value shows the refusal did not write a counter.
  DWORD tries = 5;
  const int before = apdu_count();
  EXPECT_EQ(SCARD_W_WRONG_CHV, host_.authenticate("#EXPIRD#", &tries));
  EXPECT_EQ(5u, tries);
  EXPECT_EQ(before, apdu_count());
  EXPECT_EQ(SCARD_S_SUCCESS, host_.authenticate(env("MD_PIN"), &tries));
  // A real login must lengthen the log. This proves that the log is being written, and so that the
  // equal counts above mean no card traffic.
  EXPECT_GT(apdu_count(), before);
}

TEST_F(Card, SigningRoadsVerifyWithOpenssl) {
  login();
  const std::string data = "data signed through the minidriver";
  const std::string h256 = digest(EVP_sha256(), data);
  std::string sig;
  // version 1 and 2 with the hash algorithm
  for (DWORD v : {1u, 2u}) {
    // The input is the bare 32-byte hash; the hash algorithm tells the library which prefix to put
    // before it.
    ASSERT_EQ(SCARD_S_SUCCESS, host_.sign(index_, AT_KEYEXCHANGE, CALG_SHA_256, h256, 0, v, nullptr, 0, &sig));
    EXPECT_TRUE(verify(sig, h256, EVP_sha256(), RSA_PKCS1_PADDING)) << v;
  }
  // PKCS #1 padding information naming the hash
  PKCS1_PADDING_INFO p1{u"SHA256"};
  // The algorithm argument is 0 here, so the hash name in the padding record alone must select the
  // prefix.
  ASSERT_EQ(SCARD_S_SUCCESS, host_.sign(index_, AT_KEYEXCHANGE, 0, h256, CARD_PADDING_INFO_PRESENT, 2, &p1,
                                        CARD_PADDING_PKCS1, &sig));
  EXPECT_TRUE(verify(sig, h256, EVP_sha256(), RSA_PKCS1_PADDING));
  // the host pads the block itself: PKCS #1 without a hash name (strip road) and PSS
  const std::string info_and_hash =
      std::string("\x30\x31\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01\x05\x00\x04\x20", 19) + h256;
  PKCS1_PADDING_INFO none{nullptr};
  // The input is the 19-byte prefix and the 32-byte hash, 51 bytes in all. With no hash name the
  // library must add no prefix: verification builds exactly one, so a second would make it fail.
  ASSERT_EQ(SCARD_S_SUCCESS, host_.sign(index_, AT_KEYEXCHANGE, 0, info_and_hash, CARD_PADDING_INFO_PRESENT, 2, &none,
                                        CARD_PADDING_PKCS1, &sig));
  EXPECT_TRUE(verify(sig, h256, EVP_sha256(), RSA_PKCS1_PADDING));
  // The salt length of 32 has to match the one verify_with sets for PSS.
  PSS_PADDING_INFO pss{u"SHA256", 32};
  ASSERT_EQ(SCARD_S_SUCCESS,
            host_.sign(index_, AT_KEYEXCHANGE, 0, h256, CARD_PADDING_INFO_PRESENT, 2, &pss, CARD_PADDING_PSS, &sig));
  EXPECT_TRUE(verify(sig, h256, EVP_sha256(), RSA_PKCS1_PSS_PADDING));
  // no hash OID: the data as given
  ASSERT_EQ(SCARD_S_SUCCESS,
            host_.sign(index_, AT_KEYEXCHANGE, CALG_SHA_256, info_and_hash, CRYPT_NOHASHOID, 1, nullptr, 0, &sig));
  // CRYPT_NOHASHOID overrides the named algorithm: the data already holds its prefix, and this
  // check would fail if another were added.
  EXPECT_TRUE(verify(sig, h256, EVP_sha256(), RSA_PKCS1_PADDING));
  // size only: no signature, the length of one
  ASSERT_EQ(SCARD_S_SUCCESS,
            host_.sign(index_, AT_KEYEXCHANGE, CALG_SHA_256, h256, CARD_BUFFER_SIZE_ONLY, 1, nullptr, 0, &sig));
  // A 1024-bit key signs into 1024 / 8 = 128 bytes.
  EXPECT_EQ(128u, sig.size());
  // Sixteen bytes are a correct MD2 length, so the refusal has to be for the algorithm.
  EXPECT_EQ(SCARD_E_UNSUPPORTED_FEATURE,
            host_.sign(index_, AT_KEYEXCHANGE, CALG_MD2, std::string(16, 'm'), 0, 2, nullptr, 0, &sig));
  // The 32-byte hash does not fit SHA-1 either, yet the expected answer is the one for structure
  // version 3.
  EXPECT_EQ(ERROR_REVISION_MISMATCH, host_.sign(index_, AT_KEYEXCHANGE, CALG_SHA1, h256, 0, 3, nullptr, 0, &sig));
}

TEST_F(Card, MalformedPaddingRecordsAndKeyBlobsAreRefused) {
  // Logged in first, so that no refusal below is just a missing PIN.
  login();
  std::string sig;
  const std::string h = std::string(32, 'x');
  PKCS1_PADDING_INFO md4{u"MD4"}, junk{u"SHA999"};
  // Each row reaches sign() as a version 2 request with the same 32-byte hash.
  const struct {
    const char* what;
    ALG_ID alg;
    DWORD flags;
    void* pad;
    DWORD type;
  } pads[] = {
      {"padding flag without record", 0, CARD_PADDING_INFO_PRESENT, nullptr, CARD_PADDING_PKCS1},
      {"padding MD4", 0, CARD_PADDING_INFO_PRESENT, &md4, CARD_PADDING_PKCS1},
      {"padding unknown name", 0, CARD_PADDING_INFO_PRESENT, &junk, CARD_PADDING_PKCS1},
      {"padding type 3", 0, CARD_PADDING_INFO_PRESENT, &junk, 3},
      {"padding type 0x100", 0, CARD_PADDING_INFO_PRESENT, &junk, 0x100},
      {"hash all ones", 0xFFFFFFFF, 0, nullptr, 0},
      {"flags all ones", CALG_SHA_256, 0xFFFFFFFF, nullptr, 0},
      {"unknown hash without padding", 0x8099, 0, nullptr, 0},
  };
  // Only the refusal is fixed, not its code, so the library may change which error it gives.
  for (const auto& p : pads)
    EXPECT_NE(SCARD_S_SUCCESS, host_.sign(index_, AT_KEYEXCHANGE, p.alg, h, p.flags, 2, p.pad, p.type, &sig)) << p.what;

  // Builds a 20-byte header: type at 0, version at 1, algorithm at 4, magic at 8, bit length at
  // 12, exponent at 16. The numbers are copied in host order, which gives the blob's little-endian
  // form on a little-endian machine.
  auto rsa_blob = [](uint8_t type, uint8_t version, uint32_t alg, uint32_t bits) {
    std::string b(20, '\0');
    b[0] = static_cast<char>(type);
    b[1] = static_cast<char>(version);
    std::memcpy(&b[4], &alg, 4);
    const uint32_t magic = RSA2_MAGIC, e = 65537;
    std::memcpy(&b[8], &magic, 4);
    std::memcpy(&b[12], &bits, 4);
    std::memcpy(&b[16], &e, 4);
    return b;  // the header only: any copy of key material would read past it
  };
  // A magic and the size claimed for one number, with no key bytes after them, so the size must be
  // refused before anything is copied.
  auto ecc_blob = [](uint32_t cb) {
    std::string b(8, '\0');
    const uint32_t magic = 0x32534345;
    std::memcpy(&b[0], &magic, 4);
    std::memcpy(&b[4], &cb, 4);
    return b;
  };
  // The RSA rows start from type 7, version 2, an RSA algorithm and 1024 bits, and spoil one field
  // each, so the expected code points at that field. ECC size 67 is one more than the 66 bytes of
  // a 521-bit curve. With 0xFFFFFFFF, a 32-bit sum of 8 + 3 * size would wrap round to 5.
  const struct {
    const char* what;
    DWORD spec;
    std::string blob;
    DWORD want;
  } blobs[] = {
      {"public-key type", AT_KEYEXCHANGE, rsa_blob(6, 2, CALG_RSA_KEYX, 1024), NTE_BAD_TYPE},
      {"version 3", AT_KEYEXCHANGE, rsa_blob(7, 3, CALG_RSA_KEYX, 1024), SCARD_E_INVALID_PARAMETER},
      {"algorithm", AT_KEYEXCHANGE, rsa_blob(7, 2, 0x6601, 1024), NTE_BAD_ALGID},
      {"8192 bits", AT_KEYEXCHANGE, rsa_blob(7, 2, CALG_RSA_KEYX, 8192), SCARD_E_INVALID_PARAMETER},
      {"0xFFFFFFF0 bits", AT_SIGNATURE, rsa_blob(7, 2, CALG_RSA_SIGN, 0xFFFFFFF0), SCARD_E_INVALID_PARAMETER},
      {"1000 bits", AT_KEYEXCHANGE, rsa_blob(7, 2, CALG_RSA_KEYX, 1000), SCARD_E_INVALID_PARAMETER},
      {"0 bits", AT_KEYEXCHANGE, rsa_blob(7, 2, CALG_RSA_KEYX, 0), SCARD_E_INVALID_PARAMETER},
      {"ecc 67", 3, ecc_blob(67), SCARD_E_INVALID_PARAMETER},
      {"ecc 0xFFFFFFFF", 3, ecc_blob(0xFFFFFFFF), SCARD_E_INVALID_PARAMETER},
      {"ecc 0", 3, ecc_blob(0), SCARD_E_INVALID_PARAMETER},
  };
  for (const auto& b : blobs)
    EXPECT_EQ(b.want, host_.create_container(9, CARD_CREATE_CONTAINER_KEY_IMPORT, b.spec, 0, b.blob)) << b.what;
  EXPECT_EQ(SCARD_E_INVALID_PARAMETER,
            host_.create_container(9, CARD_CREATE_CONTAINER_KEY_IMPORT, AT_KEYEXCHANGE, 0, std::string()));
}

TEST_F(Card, DecryptionLimits) {
  login();
  std::string block;
  // One byte less than the 128-byte modulus.
  EXPECT_EQ(SCARD_E_INSUFFICIENT_BUFFER, host_.decrypt(index_, AT_KEYEXCHANGE, std::string(127, '\1'), &block));
  CARD_RSA_DECRYPT_INFO di{};
  di.dwVersion = 2;
  // All other fields are zero, including the data pointer, so the version has to be judged before
  // the data is touched.
  EXPECT_EQ(ERROR_REVISION_MISMATCH, host_.cd()->pfnCardRSADecrypt(host_.cd(), &di));
  EXPECT_EQ(SCARD_E_INVALID_PARAMETER, host_.cd()->pfnCardRSADecrypt(host_.cd(), nullptr));
}

TEST_F(Card, EveryPropertyReadAndTheSettableOnesSet) {
  std::string out;
  ASSERT_EQ(SCARD_S_SUCCESS, host_.get_property(CP_CARD_FREE_SPACE, 0, &out));
  // Version 1 followed by three DWORDs of all ones: as a property the space is reported as
  // unknown, unlike the real figures free_space() gives.
  EXPECT_EQ(std::string("\1\0\0\0", 4) + std::string(12, '\xff'), out);
  ASSERT_EQ(SCARD_S_SUCCESS, host_.get_property(CP_CARD_CAPABILITIES, 0, &out));
  EXPECT_EQ(std::string("\1\0\0\0\1\0\0\0\1\0\0\0", 12), out);
  ASSERT_EQ(SCARD_S_SUCCESS, host_.get_property(CP_CARD_KEYSIZES, AT_KEYEXCHANGE, &out));
  // Five DWORDs: version, minimum, default, maximum and increment.
  EXPECT_EQ(20u, out.size());
  // For this property the second argument is the key specification, so 0 and 9 name no key and are
  // refused.
  EXPECT_EQ(SCARD_E_INVALID_PARAMETER, host_.get_property(CP_CARD_KEYSIZES, 0, &out));
  EXPECT_EQ(SCARD_E_INVALID_PARAMETER, host_.get_property(CP_CARD_KEYSIZES, 9, &out));
  // One byte short of the 20. Key sizes answer the SCARD_E code here, while the GUID and PIN
  // information below answer the ERROR_ code; callers can see the difference.
  EXPECT_EQ(SCARD_E_INSUFFICIENT_BUFFER, host_.get_property(CP_CARD_KEYSIZES, AT_KEYEXCHANGE, &out, 19));
  ASSERT_EQ(SCARD_S_SUCCESS, host_.get_property(CP_CARD_READ_ONLY, 0, &out));
  EXPECT_EQ(std::string(4, '\0'), out);
  ASSERT_EQ(SCARD_S_SUCCESS, host_.get_property(CP_CARD_CACHE_MODE, 0, &out));
  EXPECT_EQ(std::string("\3\0\0\0", 4), out);
  ASSERT_EQ(SCARD_S_SUCCESS, host_.get_property(CP_SUPPORTS_WIN_X509_ENROLLMENT, 0, &out));
  EXPECT_EQ(std::string("\1\0\0\0", 4), out);
  ASSERT_EQ(SCARD_S_SUCCESS, host_.get_property(CP_CARD_GUID, 0, &out));
  EXPECT_EQ("1234567890ABCDEF", out);
  EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, host_.get_property(CP_CARD_GUID, 0, &out, 15));
  EXPECT_EQ(SCARD_E_INVALID_PARAMETER, host_.get_property(u"card identifier", 0, &out));
  EXPECT_EQ(SCARD_E_INVALID_PARAMETER, host_.get_property(CP_CARD_SERIAL_NO, 0, &out));
  ASSERT_EQ(SCARD_S_SUCCESS, host_.get_property(CP_CARD_PIN_INFO, ROLE_USER, &out));
  // Checked with ASSERT because the memcpy below would read past a shorter answer.
  ASSERT_EQ(sizeof(PIN_INFO), out.size());
  PIN_INFO pi;
  std::memcpy(&pi, out.data(), sizeof pi);
  EXPECT_EQ(3u, pi.PinPurpose);
  EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, host_.get_property(CP_CARD_PIN_INFO, ROLE_USER, &out, 35));
  EXPECT_EQ(SCARD_E_INVALID_PARAMETER, host_.get_property(CP_CARD_PIN_INFO, ROLE_ADMIN, &out));
  ASSERT_EQ(SCARD_S_SUCCESS, host_.get_property(CP_CARD_LIST_PINS, 0, &out));
  // A set of PINs with one bit for each PIN number: 1 << ROLE_USER = 2, the user PIN alone.
  EXPECT_EQ(std::string("\2\0\0\0", 4), out);
  EXPECT_EQ(SCARD_E_INVALID_PARAMETER, host_.get_property(CP_CARD_AUTHENTICATED_STATE, 0, &out));
  // The second argument is a PIN number here: the user PIN, 1, is answered and 0 is refused.
  ASSERT_EQ(SCARD_S_SUCCESS, host_.get_property(CP_CARD_PIN_STRENGTH_VERIFY, 1, &out));
  EXPECT_EQ(std::string("\1\0\0\0", 4), out);
  EXPECT_EQ(SCARD_E_INVALID_PARAMETER, host_.get_property(CP_CARD_PIN_STRENGTH_VERIFY, 0, &out));
  // None of these can be read, though the parent window and the context string can be set, as
  // shown below.
  for (const char16_t* p : {CP_CARD_PIN_STRENGTH_CHANGE, CP_CARD_PIN_STRENGTH_UNBLOCK, CP_PARENT_WINDOW,
                            CP_PIN_CONTEXT_STRING})
    EXPECT_EQ(SCARD_E_UNSUPPORTED_FEATURE, host_.get_property(p, 0, &out));
  // setting
  EXPECT_EQ(SCARD_S_SUCCESS, host_.set_property(CP_PARENT_WINDOW, std::string(8, '\0'), 0));
  // The value must be a full 8-byte handle. Four bytes are refused, and so is the value 1, while
  // zero is accepted.
  EXPECT_EQ(SCARD_E_INVALID_PARAMETER, host_.set_property(CP_PARENT_WINDOW, std::string(4, '\0'), 0));
  EXPECT_EQ(SCARD_E_INVALID_PARAMETER, host_.set_property(CP_PARENT_WINDOW, std::string("\1\0\0\0\0\0\0\0", 8), 0));
  // One UTF-16 letter and its terminator, two bytes each.
  EXPECT_EQ(SCARD_S_SUCCESS, host_.set_property(CP_PIN_CONTEXT_STRING, std::string("c\0\0\0", 4), 0));
  // Cache mode can be read but not set, and it answers a security code; free space below is
  // refused as a bad parameter instead.
  EXPECT_EQ(SCARD_W_SECURITY_VIOLATION, host_.set_property(CP_CARD_CACHE_MODE, std::string(4, '\0'), 0));
  EXPECT_EQ(SCARD_E_INVALID_PARAMETER, host_.set_property(CP_CARD_FREE_SPACE, std::string(16, '\0'), 0));
}

TEST_F(Card, RecycledRecordKeepsServingAndDeadHandleIsRefused) {
  std::string err, id;
  // After recycling, the same card record must serve reads and a login without a new open().
  ASSERT_TRUE(host_.recycle(&err)) << err;
  ASSERT_EQ(SCARD_S_SUCCESS, host_.read_file(nullptr, "cardid", &id));
  EXPECT_EQ("1234567890ABCDEF", id);
  login();
  // Put last because the record does not recover from it. The first call with the bad handle
  // reports it and clears pvVendorSpecific; the next finds no context and answers
  // SCARD_E_UNEXPECTED. TearDown still expects each host buffer to be freed.
  host_.cd()->hScard = host_.card().card + 0x1000;  // no such handle
  EXPECT_EQ(SCARD_E_INVALID_HANDLE, host_.read_file(nullptr, "cardid", &id));
  EXPECT_EQ(nullptr, host_.cd()->pvVendorSpecific);
  EXPECT_EQ(SCARD_E_UNEXPECTED, host_.read_file(nullptr, "cardid", &id));
}

// A private-key blob of a fresh OpenSSL key (little-endian numbers after the headers).
std::string private_key_blob(int bits, csp::PublicKey* pub) {
  EVP_PKEY* key = EVP_RSA_gen(static_cast<unsigned>(bits));
  // The order is the blob's layout, and names and sizes run in step, so a change in one needs the
  // same in the other. For 1024 bits the numbers take 128 + 5 * 64 + 128 = 576 bytes, 596 with the
  // header.
  const char* names[] = {OSSL_PKEY_PARAM_RSA_N, OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2,
                         OSSL_PKEY_PARAM_RSA_EXPONENT1, OSSL_PKEY_PARAM_RSA_EXPONENT2,
                         OSSL_PKEY_PARAM_RSA_COEFFICIENT1, OSSL_PKEY_PARAM_RSA_D};
  const int sizes[] = {bits / 8, bits / 16, bits / 16, bits / 16, bits / 16, bits / 16, bits / 8};
  std::string blob(20, '\0');
  blob[0] = PRIVATEKEYBLOB;
  blob[1] = CUR_BLOB_VERSION;
  // 65537 is the exponent EVP_RSA_gen uses, so it is written without asking the key.
  const uint32_t alg = CALG_RSA_KEYX, magic = RSA2_MAGIC, b = static_cast<uint32_t>(bits), e = 65537;
  std::memcpy(&blob[4], &alg, 4);
  std::memcpy(&blob[8], &magic, 4);
  std::memcpy(&blob[12], &b, 4);
  std::memcpy(&blob[16], &e, 4);
  for (int i = 0; i < 7; ++i) {
    // Null makes OpenSSL allocate the number, which this loop then has to free.
    BIGNUM* v = nullptr;
    EVP_PKEY_get_bn_param(key, names[i], &v);
    std::string le(static_cast<size_t>(sizes[i]), '\0');
    // Pads to the fixed width. A 63-byte value still fills its 64 bytes, so the numbers after it
    // keep their places.
    BN_bn2lebinpad(v, reinterpret_cast<unsigned char*>(&le[0]), sizes[i]);
    if (i == 0) {
      // Reversed to big-endian, the order in which container_key() gives a modulus and
      // verify_rsa() reads one.
      pub->modulus.assign(le.rbegin(), le.rend());
      pub->exponent = 65537;
    }
    blob += le;
    BN_clear_free(v);
  }
  EVP_PKEY_free(key);
  return blob;
}

// Last: it adds containers to the card.
TEST_F(Card, GeneratedAndImportedKeysSign) {
  login();
  std::vector<csp::Container> before;
  ASSERT_EQ(SCARD_S_SUCCESS, host_.containers(&before));
  // Existing containers are taken to fill the indexes from 0, so their count is the next free one.
  const int gen = static_cast<int>(before.size());
  const std::string hash = digest(EVP_sha256(), "signed by a new key");
  // Skipping an index is refused: with gen still empty, gen + 1 cannot be created. Later the same
  // index is accepted, once gen exists.
  EXPECT_EQ(SCARD_E_NO_KEY_CONTAINER,
            host_.create_container(gen + 1, CARD_CREATE_CONTAINER_KEY_GEN, AT_KEYEXCHANGE, 1024, std::string()));
  const DWORD g = host_.create_container(gen, CARD_CREATE_CONTAINER_KEY_GEN, AT_KEYEXCHANGE, 1024, std::string());
  ASSERT_EQ(SCARD_S_SUCCESS, g) << std::hex << g;
  csp::PublicKey kx, sig_key;
  bool has_sig = false;
  ASSERT_EQ(SCARD_S_SUCCESS, host_.container_key(gen, &kx, &sig_key, &has_sig));
  EXPECT_EQ(128u, kx.modulus.size());
  std::string sig;
  ASSERT_EQ(SCARD_S_SUCCESS, host_.sign(gen, AT_KEYEXCHANGE, CALG_SHA_256, hash, 0, 1, nullptr, 0, &sig));
  // The new key has no certificate, so the check uses the public key the card reports.
  EXPECT_TRUE(verify_rsa(kx, sig, hash, EVP_sha256()));

  csp::PublicKey imported;
  const std::string blob = private_key_blob(1024, &imported);
  // The bit length argument is 0, as the blob carries its own.
  const DWORD i = host_.create_container(gen + 1, CARD_CREATE_CONTAINER_KEY_IMPORT, AT_KEYEXCHANGE, 0, blob);
  ASSERT_EQ(SCARD_S_SUCCESS, i) << std::hex << i;
  ASSERT_EQ(SCARD_S_SUCCESS, host_.container_key(gen + 1, &kx, &sig_key, &has_sig));
  EXPECT_EQ(imported.modulus, kx.modulus);
  ASSERT_EQ(SCARD_S_SUCCESS, host_.sign(gen + 1, AT_KEYEXCHANGE, CALG_SHA_256, hash, 0, 1, nullptr, 0, &sig));
  // Verified with OpenSSL's copy of the public key, not the card's, so the private numbers must
  // have arrived intact and in the right order.
  EXPECT_TRUE(verify_rsa(imported, sig, hash, EVP_sha256()));
}

}  // namespace
