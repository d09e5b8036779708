/*
 * Checks the base64 coder against OpenSSL's encoder and against hand-written texts. The helpers
 * encode and decode run a whole streaming session, optionally feeding the input in pieces of a
 * given size, so one expected string tests both whole and split input. Line breaks and skipped
 * characters are covered by literal cases.
 */
#include "crypto/base64.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

namespace {

// With the default piece, the first step takes everything and moves at to SIZE_MAX, which ends the
// loop. Empty input skips the loop and gets only what the end call writes.
std::string encode(const std::vector<uint8_t>& in, bool line_breaks, size_t piece = SIZE_MAX) {
  std::string out(in.size() / 3 * 4 + in.size() / 54 + 8, '\0');
  b64_encoder e;
  b64_encode_init(&e, line_breaks);
  size_t n = 0;
  for (size_t at = 0; at < in.size(); at += piece) {
    size_t len = std::min(piece, in.size() - at);
    n += b64_encode(&e, in.data() + at, len, &out[n]);
  }
  n += b64_encode_end(&e, &out[n]);
  out.resize(n);
  return out;
}

std::vector<uint8_t> decode(const std::string& in, size_t piece = SIZE_MAX) {
  std::vector<uint8_t> out(in.size() * 3 / 4 + 3);
  b64_decoder d;
  b64_decode_init(&d);
  size_t n = 0;
  for (size_t at = 0; at < in.size(); at += piece)
    n += b64_decode(&d, in.data() + at, std::min(piece, in.size() - at), out.data() + n);
  out.resize(n);
  return out;
}

// EVP_EncodeBlock also writes a terminating NUL, which its result does not count; the 5 spare
// characters are a last group of four plus that NUL.
std::string oracle(const std::vector<uint8_t>& in) {
  std::string out(in.size() / 3 * 4 + 5, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]), in.data(), int(in.size()));
  out.resize(size_t(n));
  return out;
}

}  // namespace

// Every length up to a few lines, whole and in pieces that cut groups apart.
TEST(Base64, RoundTripsAgainstOpenSsl) {
  std::mt19937 g(1);
  for (size_t len = 0; len <= 200; ++len) {
    SCOPED_TRACE(len);
    std::vector<uint8_t> m(len);
    for (auto& b : m) b = uint8_t(g());
    std::string want = oracle(m);
    ASSERT_EQ(encode(m, false), want);
    ASSERT_EQ(encode(m, false, 1), want);
    ASSERT_EQ(encode(m, false, 5), want);
    ASSERT_EQ(decode(want), m);
    ASSERT_EQ(decode(want, 3), m);
    ASSERT_LE(want.size(), len / 3 * 4 + 4);  // the script library's buffer size
  }
}

// 54 bytes fill one line of 72 characters, so the 55th starts a second line, "eA==".
TEST(Base64, LineBreaksEvery72CharactersAndAtTheEnd) {
  std::vector<uint8_t> m(55, 'x');
  std::string plain = oracle(m), lined = encode(m, true);
  EXPECT_EQ(lined, plain.substr(0, 72) + "\n" + plain.substr(72) + "\n");
  EXPECT_EQ(encode({}, true), "\n");
  std::vector<uint8_t> exact(54, 'y');  // the end line feed follows the full line's own
  EXPECT_EQ(encode(exact, true), oracle(exact) + "\n\n");
  EXPECT_EQ(decode(lined), m);
}

// Characters outside the alphabet are skipped wherever they are; the bits of an
// incomplete last group are dropped.
TEST(Base64, DecoderSkipsForeignCharacters) {
  const std::string text = "SGVs\nbG8=";
  EXPECT_EQ(decode(text), decode("SGVsbG8="));
  EXPECT_EQ(decode(" S G\r\nV s b\tG 8 = = *"), (std::vector<uint8_t>{'H', 'e', 'l', 'l', 'o'}));
  EXPECT_EQ(decode("SGVsbG8"), (std::vector<uint8_t>{'H', 'e', 'l', 'l', 'o'}));
  // Six characters carry 36 bits: four whole bytes, with 4 bits left over to drop.
  EXPECT_EQ(decode("SGVsbG"), (std::vector<uint8_t>{'H', 'e', 'l', 'l'}));
  EXPECT_EQ(decode("S"), std::vector<uint8_t>{});
  EXPECT_EQ(decode("===="), std::vector<uint8_t>{});
}
