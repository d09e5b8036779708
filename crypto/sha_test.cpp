/*
 * Checks the digests, HMAC and PBKDF2 against published vectors and against OpenSSL working on the
 * same input. The tests of digest values go through ours(), which drives reset, input and result
 * on a fresh context, and compare with oracle() or a hex literal. Others call the API directly to
 * pin down its return codes: use after a result, refused arguments and a bit counter started close
 * to its limit. Random inputs are seeded, so a failing case can be repeated. The choice of rounds
 * is process-wide state that one test switches while it runs.
 */
#include "crypto/sha.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "runtime/testing/hex.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string hex(const uint8_t* p, size_t n) { return bytes_hex(p, n); }
std::string hex(const Bytes& b) { return hex(b.data(), b.size()); }

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes random_bytes(size_t n, uint32_t seed) {
  std::mt19937 g(seed);
  Bytes b(n);
  for (auto& x : b) x = uint8_t(g());
  return b;
}

const uint32_t kAll[] = {sha_1, sha_224, sha_256, sha_384, sha_512};

const EVP_MD* evp_of(uint32_t which) {
  switch (which) {
    case sha_1: return EVP_sha1();
    case sha_224: return EVP_sha224();
    case sha_256: return EVP_sha256();
    case sha_384: return EVP_sha384();
    default: return EVP_sha512();
  }
}

Bytes oracle(uint32_t which, const Bytes& m) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned n = 0;
  EVP_Digest(m.data(), m.size(), out.data(), &n, evp_of(which), nullptr);
  out.resize(n);
  return out;
}

// Hashes `m` in pieces ending at each of `cuts` (ascending), then the rest.
Bytes ours(uint32_t which, const Bytes& m, std::vector<size_t> cuts = {}) {
  usha_ctx c;
  EXPECT_EQ(usha_reset(&c, which), sha_success);
  size_t at = 0;
  // The message end becomes the last cut, so no cuts means one call with everything. For 1500
  // bytes, cuts 567 and 989 give pieces of 567, 422 and 511. A cut below the previous one would
  // make cut - at wrap to a huge size_t.
  cuts.push_back(m.size());
  for (size_t cut : cuts) {
    EXPECT_EQ(usha_input(&c, m.data() + at, cut - at), sha_success);
    at = cut;
  }
  Bytes out(usha_hash_size(which));
  EXPECT_EQ(usha_result(&c, out.data()), sha_success);
  return out;
}

}  // namespace

// FIPS 180-4 / NIST example vectors: empty, one block, two blocks, a million a.
TEST(Sha, KnownVectors) {
  // Its 56 bytes leave no room in a 64-byte block for the 0x80 byte and the 8-byte length (65 in
  // all), so the padding spills into a second block. The 112 bytes of two512 do the same to a
  // 128-byte block with a 16-byte length: 129.
  const std::string two256 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  const std::string two512 =
      "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqr"
      "lmnopqrsmnopqrstnopqrstu";
  const std::string million(1000000, 'a');
  struct Case {
    uint32_t which;
    const std::string* msg;
    const char* digest;
  };
  const std::string empty, abc = "abc";
  const Case cases[] = {
      {sha_1, &empty, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {sha_1, &abc, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {sha_1, &two256, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {sha_1, &million, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      {sha_224, &abc, "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
      {sha_224, &two256, "75388b16512776cc5dba5da1fd890150b0c6455cb4f58b1952522525"},
      {sha_256, &empty, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {sha_256, &abc, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {sha_256, &two256, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {sha_256, &million, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {sha_384, &abc,
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
      {sha_384, &two512,
       "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9fa91746039"},
      {sha_512, &abc,
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
       "454d4423643ce80e2a9ac94fa54ca49f"},
      {sha_512, &two512,
       "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433a"
       "c7d329eeb6dd26545e96e55b874be909"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "which " << c.which << " length " << c.msg->size());
    Bytes m = bytes_of(*c.msg);
    EXPECT_EQ(hex(ours(c.which, m)), c.digest);
    Bytes one(usha_hash_size(c.which));
    EXPECT_EQ(usha_digest(c.which, m.data(), m.size(), one.data()), sha_success);
    EXPECT_EQ(hex(one), c.digest);
  }
}

// Every length around the block and padding boundaries, in one pass and split,
// with the rounds this processor picks and with the portable ones.
TEST(Sha, MatchesOpenSslAcrossBlockBoundaries) {
  for (bool portable : {false, true}) {
    sha_force_portable_rounds(portable);
    for (uint32_t which : kAll) {
      // 300 bytes pass four ends of a 64-byte block and two of a 128-byte block, and with them the
      // lengths 55/56 and 111/112, where the padding starts to need an extra block.
      for (size_t n = 0; n <= 300; ++n) {
        SCOPED_TRACE(testing::Message() << "portable " << portable << " which " << which
                                        << " length " << n);
        // which stays below 7, so n * 7 + which is a different seed for each pair.
        Bytes m = random_bytes(n, uint32_t(n * 7 + which));
        Bytes want = oracle(which, m);
        ASSERT_EQ(ours(which, m), want);
        // Splits at a third and a half: 300 gives pieces of 100, 50 and 150, while 1 gives 0, 0
        // and 1.
        ASSERT_EQ(ours(which, m, {n / 3, n / 2}), want);
      }
    }
  }
  sha_force_portable_rounds(false);
}

// A long message in odd pieces (as other digests are checked), and in pieces of
// random sizes, including zero-length ones.
TEST(Sha, PiecewiseInputGivesTheSameDigest) {
  Bytes m = random_bytes(1500, 42);
  std::mt19937 g(7);
  for (uint32_t which : kAll) {
    SCOPED_TRACE(which);
    Bytes want = oracle(which, m);
    EXPECT_EQ(ours(which, m), want);
    EXPECT_EQ(ours(which, m, {567, 989}), want);
    std::vector<size_t> cuts;
    // A step of 0 repeats a cut, which becomes a zero-length input; the first cut, at 0, does so
    // every time.
    for (size_t at = 0; at < m.size(); at += g() % 150) cuts.push_back(at);
    EXPECT_EQ(ours(which, m, cuts), want);
  }
}

TEST(Sha, StateAfterResultAndReset) {
  for (uint32_t which : kAll) {
    SCOPED_TRACE(which);
    const uint8_t abc[] = {'a', 'b', 'c'};
    usha_ctx c;
    uint8_t d1[64], d2[64];
    ASSERT_EQ(usha_reset(&c, which), sha_success);
    ASSERT_EQ(usha_input(&c, abc, 3), sha_success);
    ASSERT_EQ(usha_result(&c, d1), sha_success);
    ASSERT_EQ(usha_result(&c, d2), sha_success);  // a second result repeats the digest
    EXPECT_EQ(0, memcmp(d1, d2, usha_hash_size(which)));
    EXPECT_EQ(usha_input(&c, abc, 0), sha_success);  // nothing to add is never an error
    // The refused byte also spoils the context: the result that could be repeated before now gives
    // sha_state_error, until a reset makes the context usable again.
    EXPECT_EQ(usha_input(&c, abc, 1), sha_state_error);
    EXPECT_EQ(usha_input(&c, abc, 1), sha_state_error);
    EXPECT_EQ(usha_result(&c, d2), sha_state_error);
    ASSERT_EQ(usha_reset(&c, which), sha_success);
    ASSERT_EQ(usha_input(&c, abc, 3), sha_success);
    ASSERT_EQ(usha_result(&c, d2), sha_success);
    EXPECT_EQ(0, memcmp(d1, d2, usha_hash_size(which)));
  }
}

TEST(Sha, BadArguments) {
  usha_ctx c;
  uint8_t d[64];
  EXPECT_EQ(usha_reset(nullptr, sha_1), sha_null);
  EXPECT_EQ(usha_reset(&c, 5), sha_bad_param);
  // c was uninitialised before the refused reset, so these codes depend on that reset recording
  // the unknown algorithm in the context.
  EXPECT_EQ(usha_input(&c, d, 1), sha_bad_param);
  EXPECT_EQ(usha_result(&c, d), sha_bad_param);
  EXPECT_EQ(usha_hash_size(5), 0);
  ASSERT_EQ(usha_reset(&c, sha_256), sha_success);
  EXPECT_EQ(usha_input(&c, nullptr, 1), sha_null);
  EXPECT_EQ(usha_result(&c, nullptr), sha_null);
  EXPECT_EQ(sha1_result(nullptr, d), sha_null);
  // Indexed by the sha_which value, so the entries must follow the enum from 0 to 4.
  const int sizes[] = {20, 28, 32, 48, 64};
  for (uint32_t w : kAll) EXPECT_EQ(usha_hash_size(w), sizes[w]);
}

// The bit counter cannot be driven to its end with real data; start it near the end.
TEST(Sha, LengthCounterOverflowCorruptsTheContext) {
  const uint8_t b[16] = {};
  uint8_t d[64];
  sha1_ctx c1;
  sha1_reset(&c1);
  // The counter is in bits: it starts at 2^64 - 16, one byte takes it to 2^64 - 8, and a second
  // would wrap it to 0. The error then sticks, for later input and for the result.
  c1.length = UINT64_MAX - 15;  // room for one byte, not two
  EXPECT_EQ(sha1_input(&c1, b, 1), sha_success);
  EXPECT_EQ(sha1_input(&c1, b, 1), sha_input_too_long);
  EXPECT_EQ(sha1_input(&c1, b, 1), sha_input_too_long);
  EXPECT_EQ(sha1_result(&c1, d), sha_input_too_long);

  sha256_ctx c2;
  sha256_reset(&c2);
  c2.length = UINT64_MAX - 7;
  EXPECT_EQ(sha256_input(&c2, b, 2), sha_input_too_long);

  sha512_ctx c5;
  sha512_reset(&c5);
  // Both words together hold 2^128 - 16, so the first byte gives 2^128 - 8 and the second would
  // wrap the whole 128-bit counter.
  c5.length_high = UINT64_MAX;
  c5.length_low = UINT64_MAX - 15;
  EXPECT_EQ(sha512_input(&c5, b, 1), sha_success);  // the carry into the high word is fine
  EXPECT_EQ(sha512_input(&c5, b, 1), sha_input_too_long);
  EXPECT_EQ(sha512_result(&c5, d), sha_input_too_long);
  sha512_reset(&c5);
  // Adding 128 bits to 2^64 - 8 gives 2^64 + 120, hence 1 in the high word and 120 in the low one.
  c5.length_low = UINT64_MAX - 7;
  EXPECT_EQ(sha512_input(&c5, b, 16), sha_success);  // low word wraps into the high word
  EXPECT_EQ(c5.length_high, 1u);
  EXPECT_EQ(c5.length_low, 120u);
}

// The union takes the size of sha512_ctx: 64 + 16 + 2 + 128 bytes, 2 of padding, two 4-byte flags
// and 4 of tail padding make 224. The 4-byte which and 4 bytes of alignment bring it to 232.
TEST(Sha, ContextSizeMatchesTheScriptUserdata) { EXPECT_EQ(sizeof(usha_ctx), 232u); }

TEST(HmacSha1, MatchesOpenSslAroundTheBlockLength) {
  Bytes data = random_bytes(100, 3);
  for (size_t klen : {0, 1, 20, 63, 64, 65, 100, 200}) {
    SCOPED_TRACE(klen);
    Bytes key = random_bytes(klen, uint32_t(klen));
    uint8_t want[20], got[20];
    unsigned n = 0;
    HMAC(EVP_sha1(), key.data(), int(key.size()), data.data(), data.size(), want, &n);
    hmac_sha1(key.data(), key.size(), data.data(), data.size(), got);
    EXPECT_EQ(hex(got, 20), hex(want, 20));
  }
}

// A 65-byte key is replaced by its SHA-1; a 64-byte key is used as it is.
TEST(HmacSha1, OnlyKeysLongerThanTheBlockAreHashed) {
  const uint8_t data[] = "message";
  for (size_t klen : {64, 65}) {
    Bytes key = random_bytes(klen, 9);
    uint8_t hashed_key[20], direct[20], via_hash[20];
    usha_digest(sha_1, key.data(), key.size(), hashed_key);
    hmac_sha1(key.data(), key.size(), data, 7, direct);
    hmac_sha1(hashed_key, 20, data, 7, via_hash);
    // The 20-byte digest is itself a short key, used as it is, so the two MACs agree just when
    // hmac_sha1 hashed the long key first.
    EXPECT_EQ(memcmp(direct, via_hash, 20) == 0, klen == 65) << klen;
  }
}

// RFC 6070 (case 4, 2^24 iterations, left out for time).
TEST(Pbkdf2, Rfc6070) {
  struct Case {
    std::string password, salt;
    uint64_t iterations;
    const char* dk;
  };
  const Case cases[] = {
      {"password", "salt", 1, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
      {"password", "salt", 2, "ea600e44311f192490414fa62d3027f05da0c066"},
      {"password", "salt", 4096, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
      {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
       "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
      {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096,
       "56fa6aa75548099dcc37d7f03425e0c3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dk);
    // The expected hex sets how much to derive: 50 digits ask for 25 bytes, one full block and 5
    // bytes of a second.
    Bytes dk(strlen(c.dk) / 2);
    ASSERT_EQ(pkcs5_pbkdf2(reinterpret_cast<const uint8_t*>(c.password.data()), c.password.size(),
                           reinterpret_cast<const uint8_t*>(c.salt.data()), c.salt.size(),
                           c.iterations, dk.data(), dk.size()),
              0);
    EXPECT_EQ(hex(dk), c.dk);
  }
}

// Key lengths across the 20-byte block seams, with long passwords (hashed key).
TEST(Pbkdf2, MatchesOpenSsl) {
  // 21 takes a single byte from a second block; 65 takes three full blocks and 5 bytes of a
  // fourth. Passwords of 64 and 65 bytes lie on either side of the HMAC key hashing.
  for (size_t dklen : {1, 19, 20, 21, 40, 41, 65}) {
    for (size_t plen : {0, 8, 64, 65}) {
      SCOPED_TRACE(testing::Message() << "dklen " << dklen << " password " << plen);
      Bytes pw = random_bytes(plen, uint32_t(plen)), salt = random_bytes(12, 5);
      Bytes want(dklen), got(dklen);
      PKCS5_PBKDF2_HMAC_SHA1(reinterpret_cast<const char*>(pw.data()), int(plen), salt.data(),
                             int(salt.size()), 3, int(dklen), want.data());
      ASSERT_EQ(pkcs5_pbkdf2(pw.data(), plen, salt.data(), salt.size(), 3, got.data(), dklen), 0);
      EXPECT_EQ(got, want);
    }
  }
}

TEST(Pbkdf2, RefusedParameters) {
  const uint8_t pw[] = "pw", salt[] = "salt";
  uint8_t dk[8];
  EXPECT_EQ(pkcs5_pbkdf2(pw, 2, salt, 4, 0, dk, 8), -1);        // zero iterations
  EXPECT_EQ(pkcs5_pbkdf2(pw, 2, salt, 4, 1, dk, 0), -1);        // zero key length
  EXPECT_EQ(pkcs5_pbkdf2(pw, 2, salt, 0, 1, dk, 8), -1);        // empty salt
  EXPECT_EQ(pkcs5_pbkdf2(pw, 2, nullptr, 4, 1, dk, 8), -1);
  EXPECT_EQ(pkcs5_pbkdf2(nullptr, 2, salt, 4, 1, dk, 8), -1);
  // dk has 8 bytes, so this length has to be refused before anything is written.
  EXPECT_EQ(pkcs5_pbkdf2(pw, 2, salt, 4, 1, dk, size_t(0xFFFFFFFFu) * 20 + 1), -1);  // RFC 2898 limit
  // A null password passes here because its length is 0; the same pointer with length 2 is refused
  // above.
  EXPECT_EQ(pkcs5_pbkdf2(nullptr, 0, salt, 4, 1, dk, 8), 0);    // empty password is allowed
}
