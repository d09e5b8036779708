// Script-level tests of the libsodium functions of the `sm` library.
#include <gtest/gtest.h>

#include "crypto/sm_test_lua.h"

namespace {

// Runs short Lua snippets against the library and compares their results as text, with binary
// values turned into hex by the H helper or compared inside Lua. Each test gets a new Lua state,
// so globals set by a first run call, such as keys, stay available to later snippets of that test
// but not to other tests. Known answers pin down the primitives, round trips check that the
// functions fit together, and a table covers the refusals. A script error does not stop a test: it
// comes back as a text starting with "ERROR: ", which the failure cases search.
class SmSodium : public SmLua {};

TEST_F(SmSodium, X25519KnownAnswers) {
  // RFC 7748 section 5.2, first vector.
  EXPECT_EQ(one("return H(sm.crypto_scalarmult_curve25519("
                "U'a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4', "
                "U'e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c'))"),
            "C3DA55379DE9C6908E94EA4DF28D084F32ECCF03491C71F754B4075577A28552");
  // RFC 7748 section 6.1: both public keys from the base point, and the shared secret.
  run("A = U'77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a' "
      "B = U'5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb'");
  // With the second argument left out, the plain name multiplies by the base point and so gives
  // A's public key.
  EXPECT_EQ(one("return H(sm.crypto_scalarmult_curve25519(A))"),
            "8520F0098930A754748B7DDCB43EF75A0DBF3A0D26381AF4EBA4A98EAA9B4E6A");
  // The _base name leads to the same C function, so B's public key comes out by the same path.
  EXPECT_EQ(one("return H(sm.crypto_scalarmult_curve25519_base(B))"),
            "DE9EDB7D7B7DC1B4D35B61C2ECE435373F8343C85B78674DADFC7E146F882B4F");
  // A's secret with B's public key. The inner call makes that public key from B, so the snippet
  // needs only the two secrets.
  EXPECT_EQ(one("return H(sm.crypto_scalarmult_curve25519(A, sm.crypto_scalarmult_curve25519(B)))"),
            "4A5D9D5BA4CE2DE1728E3BF480350F25E07E21C947D19E3376F09B3C1E161742");
  // HSalsa20 of that secret with a zero input is the crypto_box shared key.
  EXPECT_EQ(one("return H(sm.crypto_core_hsalsa20(string.rep('\\0', 16), "
                "U'4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742'))"),
            "1B27556473E985D462CD51197A9A46C76009549EAC6474F206C4EE0844F68389");
  // Passing the 16-byte standard constant explicitly must equal leaving it out, which shows that a
  // missing third argument reaches libsodium as its default.
  EXPECT_EQ(one("return sm.crypto_core_hsalsa20(string.rep('i', 16), string.rep('k', 32), 'expand 32-byte k') == "
                "sm.crypto_core_hsalsa20(string.rep('i', 16), string.rep('k', 32))"),
            "true");
}

TEST_F(SmSodium, Ed25519Rfc8032Test1) {
  // SEED, PK and SK are globals on purpose: the later snippets of this test use them.
  run("SEED = U'9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60' "
      "PK, SK = sm.crypto_sign_ed25519_keypair(SEED)");
  EXPECT_EQ(one("return H(PK)"), "D75A980182B10AB7D54BFED3C964073A0EE172F3DAA62325AF021A68F707511A");
  // The secret key is the seed followed by the public key, 32 + 32 = 64 bytes, which is why
  // functions taking sk refuse a bare seed.
  EXPECT_EQ(one("return SK == SEED .. PK"), "true");
  const std::string sig =
      "E5564300C360AC729086E2CC806E828A84877F1EB8E5D974D873E065224901555FB8821590A33BACC61E39701CF9B46BD25BF5F0595BBE2"
      "4655141438E7A100B";
  EXPECT_EQ(one("return H(sm.crypto_sign_ed25519_detached('', SK))"), sig);
  // With an empty message the combined form has nothing after the signature, so it must equal the
  // detached one.
  EXPECT_EQ(one("return H(sm.crypto_sign_ed25519('', SK))"), sig);
  EXPECT_EQ(one("return sm.crypto_sign_ed25519_verify_detached(sm.crypto_sign_ed25519_detached('', SK), '', PK)"),
            "true");
  // 64 signature bytes plus the 3 of 'msg' make 67. Opening strips the signature and gives back
  // the message; numbers arrive here as text.
  EXPECT_EQ(run("local s = sm.crypto_sign_ed25519('msg', SK) return #s, sm.crypto_sign_ed25519_open(s, PK)"),
            (std::vector<std::string>{"67", "msg"}));
  // One bit changed in the signature, or another message: refused.
  EXPECT_NE(one("local s = sm.crypto_sign_ed25519_detached('m', SK) "
                "local b = s:byte(1) s = string.char(b % 2 == 0 and b + 1 or b - 1) .. s:sub(2) "
                "return sm.crypto_sign_ed25519_verify_detached(s, 'm', PK)")
                .find("crypto_sign_ed25519_verify_detached error: -1"),
            std::string::npos);
  // The first byte belongs to the signature, so the message 'm' itself is unchanged and still must
  // not be returned. The error text carries the lua_ prefix that only this function uses.
  EXPECT_NE(one("return sm.crypto_sign_ed25519_open(U'00' .. sm.crypto_sign_ed25519('m', SK):sub(2), PK)")
                .find("lua_crypto_sign_ed25519_open error: -1"),
            std::string::npos);
  // Same seed, same pair; no seed, a fresh pair each time; seed_keypair is the same function.
  EXPECT_EQ(one("local p, s = sm.crypto_sign_ed25519_seed_keypair(SEED) return p == PK and s == SK"), "true");
  // Each local takes only the first result, the public key; the secret key is dropped.
  EXPECT_EQ(one("local p1 = sm.crypto_sign_ed25519_keypair() local p2 = sm.crypto_sign_ed25519_keypair() "
                "return #p1 == 32 and p1 ~= p2"),
            "true");
  // The converted keys are an X25519 pair.
  EXPECT_EQ(one("return sm.crypto_scalarmult_curve25519(sm.crypto_sign_ed25519_sk_to_curve25519(SK)) == "
                "sm.crypto_sign_ed25519_pk_to_curve25519(PK)"),
            "true");
}

TEST_F(SmSodium, BoxRoundTrip) {
  // The keys are new on every run, so this test can compare only lengths and round trips, not
  // fixed sealed bytes. N is 24 bytes, the exact nonce length.
  run("A = sm.gen_random(32) B = sm.gen_random(32) "
      "PA = sm.crypto_scalarmult_curve25519(A) PB = sm.crypto_scalarmult_curve25519(B) N = string.rep('n', 24)");
  // Sealed with B's public key and A's secret, opened with A's public key and B's secret: both
  // pairs lead to the same shared key. The 11 letters plus the 16-byte MAC give 27.
  EXPECT_EQ(run("local c = sm.crypto_box_easy('secret text', N, PB, A) "
                "return #c, sm.crypto_box_open_easy(c, N, PA, B)"),
            (std::vector<std::string>{"27", "secret text"}));
  // The smallest valid box: 16 bytes of MAC and no text, which passes the length check and opens
  // to an empty string.
  EXPECT_EQ(one("return sm.crypto_box_open_easy(sm.crypto_box_easy('', N, PB, A), N, PA, B)"), "");
  EXPECT_NE(one("local c = sm.crypto_box_easy('secret', N, PB, A) "
                "return sm.crypto_box_open_easy(c:sub(1, -2) .. 'x', N, PA, B)")
                .find("crypto_box_open_easy error: -1"),
            std::string::npos);
}

TEST_F(SmSodium, Errors) {
  // S has the right length for every 32-byte argument and N for the nonce, so each case can get a
  // single length wrong by cutting or extending them.
  run("S = string.rep('s', 32) N = string.rep('n', 24)");
  // Most cases stop at a length check, before libsodium is called. The all-zero p has the right
  // length and is refused by libsodium itself, while the 15-byte and empty boxes are refused
  // before their size minus 16 is computed.
  struct Case {
    const char* code;
    const char* error;
  } cases[] = {
      {"sm.crypto_scalarmult_curve25519(S, string.rep('p', 31))", "p value len invalid: got 31, expected 32!"},
      {"sm.crypto_scalarmult_curve25519(S:sub(2))", "n value len invalid: got 31, expected 32!"},
      {"sm.crypto_scalarmult_curve25519(S, string.rep('\\0', 32))", "crypto_scalarmult_curve25519 error: -1"},
      {"sm.crypto_sign_ed25519_detached('m', S)", "sk value len invalid: got 32, expected 64!"},
      {"sm.crypto_sign_ed25519('m', S)", "sk value len invalid: got 32, expected 64!"},
      {"sm.crypto_sign_ed25519_open(string.rep('x', 63), S)", "sm value len invalid: got 63, expected >= 64!"},
      {"sm.crypto_sign_ed25519_open(string.rep('x', 64), S .. 'x')", "pk value len invalid: got 33, expected 32!"},
      {"sm.crypto_sign_ed25519_verify_detached(string.rep('x', 63), 'm', S)", "s value len invalid: got 63, expected >= 64!"},
      {"sm.crypto_sign_ed25519_verify_detached(string.rep('x', 65), 'm', S)", "s value len invalid: got 65, expected >= 64!"},
      {"sm.crypto_sign_ed25519_verify_detached(string.rep('x', 64), 'm', S:sub(3))", "pk value len invalid: got 30, expected 32!"},
      {"sm.crypto_sign_ed25519_sk_to_curve25519(S)", "ed25519_sk value len invalid: got 32, expected 64!"},
      {"sm.crypto_sign_ed25519_pk_to_curve25519(S .. S)", "ed25519_pk value len invalid: got 64, expected 32!"},
      {"sm.crypto_sign_ed25519_keypair(S:sub(2))", "seed value len invalid: got 31, expected 32!"},
      {"sm.crypto_core_hsalsa20(S, S)", "in value len invalid: got 32, expected 16!"},
      {"sm.crypto_core_hsalsa20(S:sub(1, 16), S:sub(1, 16))", "k value len invalid: got 16, expected 32!"},
      {"sm.crypto_core_hsalsa20(S:sub(1, 16), S, 'c')", "c value len invalid: got 1, expected 16!"},
      {"sm.crypto_box_easy('m', N .. 'n', S, S)", "n value len invalid: got 25, expected 24!"},
      {"sm.crypto_box_easy('m', N, S:sub(2), S)", "pk value len invalid: got 31, expected 32!"},
      {"sm.crypto_box_easy('m', N, S, S .. S)", "sk value len invalid: got 64, expected 32!"},
      {"sm.crypto_box_open_easy(string.rep('c', 15), N, S, S)", "crypto_box_open_easy error: -1"},
      {"sm.crypto_box_open_easy('', N, S, S)", "crypto_box_open_easy error: -1"},
      {"sm.randombytes(-2)", "count must not be negative"},
  };
  for (const auto& c : cases) {
    // The snippets return nothing, so a call that wrongly succeeds yields "(0 results)" and fails
    // the prefix check below.
    std::string r = one(c.code);
    // rfind with position 0 can match only at the start, so this is a starts-with test.
    EXPECT_EQ(r.rfind("ERROR: ", 0), 0u) << c.code << " -> " << r;
    // Searched for rather than compared whole, because Lua puts the script position or the
    // argument number in front of the message.
    EXPECT_NE(r.find(c.error), std::string::npos) << c.code << " -> " << r;
  }
}

}  // namespace
