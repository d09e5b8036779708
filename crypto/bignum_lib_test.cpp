// RSA_check_key is deprecated but is the check `openssl rsa -check` runs; the
// SP 800-56B checks of EVP_PKEY_check want D below lcm(P-1, Q-1), which keys made
// with D = E^-1 mod (P-1)(Q-1) need not be.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>
#include <lua.hpp>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "runtime/native_libs.h"
#include "runtime/testing/lua_test.h"

namespace {

// Drives the bignum library through Lua chunks in a fresh interpreter for each test, then hands
// generated RSA keys to OpenSSL for a second opinion. A chunk goes through run(), which gives back
// an empty string or the error text, so a failed Lua assert surfaces as a gtest mismatch;
// error_of() is the counterpart for chunks that must fail. The last test leaves nine results on
// the Lua stack, copies them out as byte strings and packs them into a DER private key with the
// helpers above it. Besides L, the tests share the forced random failure switch, which TearDown
// clears.
class BignumLib : public ::testing::Test {
 protected:
  void SetUp() override {
    L = luaL_newstate();
    luatest::open(L, {{nullptr, luaopen_base}, {nullptr, luaopen_string}, {nullptr, luaopen_bignum}});
  }
  void TearDown() override {
    // Cleared here and not at the end of the test that sets it, so that key generation in the next
    // test gets random bytes again even if that test stops early.
    plat::random_force_failure(false);
    lua_close(L);
  }

  // Runs a chunk; "" when it succeeds, else the error message. Results stay on the stack.
  std::string run(const std::string& code, int nresults = 0) {
    // Drops what the previous chunk left, so that results start at index 1.
    // RsaKeysPassOpenSslChecks relies on this when it reads indexes 1 to 9.
    lua_settop(L, 0);
    return luatest::run(L, code, "=test", nresults);
  }
  // The error raised by `code`, which must fail.
  std::string error_of(const std::string& code) {
    std::string e = run(code);
    // An EXPECT because the ASSERT macros can't be used in a function that returns a value. If the
    // chunk succeeds, the caller gets "" and its own find() fails as well.
    EXPECT_NE("", e) << code << " did not fail";
    return e;
  }

  lua_State* L = nullptr;
};

// A macro, so that a failure is reported at the line of the test. It calls the fixture's run() and
// therefore works only inside BignumLib tests. The chunk is printed too, as Lua's message gives
// just a line within it.
#define EXPECT_LUA(code) EXPECT_EQ("", run(code)) << (code)

// With the second argument true the string is big-endian bytes: "\1\0\1" is 65536 + 1 = 65537, and
// leading zero bytes don't count. As text, an empty string and "-0x" both mean zero, while a bare
// "0x" is refused below.
TEST_F(BignumLib, CreateFromTextNumbersAndBytes) {
  EXPECT_LUA(R"(
    local a, b, c = bignum.create("0x1F"), bignum.create(31), bignum.create("31")
    assert(bignum.eq(a, b) and bignum.eq(b, c) and a == c)
    assert(bignum.create("-0x1F") == bignum.create(-31))
    assert(bignum.create("\1\0\1", true) == bignum.create(65537))
    assert(bignum.create("\0\0\255", true) == bignum.create(255))
    assert(bignum.create("", true) == bignum.create(0))
    assert(bignum.create("") == bignum.create(0))
    assert(bignum.create("0xff") == bignum.create("0xFF"))
    assert(bignum.create("-0x") == bignum.create(0))
  )");
  struct Bad {
    const char* code;
    const char* error;
  };
  // Only a lower-case "0x" prefix and a leading minus are accepted. 2^53 is 9007199254740992,
  // which has 16 digits; "%.14g" turns it into 9.007199254741e+15, and that is no longer plain
  // decimal text.
  const Bad bad[] = {
      {"bignum.create('+5')", "Invalid String data!"},
      {"bignum.create('+0x5')", "Invalid String data!"},
      {"bignum.create('0X1F')", "Invalid String data!"},
      {"bignum.create('0x')", "Invalid String data!"},
      {"bignum.create('1.5')", "Invalid String data!"},
      {"bignum.create(2^53)", "Invalid String data!"},  // numbers go through "%.14g" text
      {"bignum.create('0xZZ')", "Invalid String data!"},
      {"bignum.create({})", "string expected, got table"},
      {"bignum.create()", "string expected, got no value"},
      {"bignum.add({}, 1)", "string expected, got table"},
  };
  // Searches for a fragment, since Lua may put the chunk name, line and argument number around the
  // message.
  for (const Bad& b : bad) EXPECT_NE(std::string::npos, error_of(b.code).find(b.error)) << b.code;
}

// Hexadecimal output comes in whole bytes, hence "00" for 0 and "0100" for 256. The sign stands
// before the prefix, as in "-0x1F", which is a form create() reads; the two loadstring lines
// depend on that to get the same number back.
TEST_F(BignumLib, TextForms) {
  EXPECT_LUA(R"(
    local n = bignum.create(255)
    assert(bignum.tostring(n) == 'bignum.create("0xFF")', bignum.tostring(n))
    assert(bignum.tostring(n, 16, true) == "FF")
    assert(bignum.tostring(n, 10, true) == "255")
    assert(bignum.tostring(n, 10) == 'bignum.create("255")')
    assert(bignum.tostring(n, 7, true) == "FF")  -- 16 unless 10 is given
    assert(tostring(n) == 'bignum.create("0xFF")')
    assert(n:tostring(10, true) == "255")
    local m = bignum.create(-31)
    assert(tostring(m) == 'bignum.create("-0x1F")', tostring(m))
    assert(bignum.tostring(m, 16, true) == "-1F")
    assert(bignum.tostring(m, 10) == 'bignum.create("-31")')
    assert(bignum.tostring(bignum.create(0), 16, true) == "00")
    assert(bignum.tostring(bignum.create(256), 16, true) == "0100")
    -- the expression rebuilds the number
    local big = bignum.create("-0x123456789ABCDEF0123456789ABCDEF")
    assert(loadstring("return " .. tostring(big))() == big)
    assert(loadstring("return " .. bignum.tostring(big, 10))() == big)
  )");
}

// Raw results are the bytes of the magnitude: "\1" - "\1\44" is 1 - 300 = -299, and 299 is 256 +
// 43, so "\1\43" comes out. Division and mod don't form a pair for negative operands: -7 / 2
// truncates to -3, which leaves -1, but mod(-7, 3) is 2, never negative here. The inverse of 100
// modulo 7 is 4 because 100 mod 7 is 2 and 2 * 4 = 8.
TEST_F(BignumLib, ArithmeticWithMixedOperands) {
  EXPECT_LUA(R"(
    local n = bignum.create(100)
    assert(n + 5 == bignum.create(105))
    assert(5 + n == bignum.create(105))
    assert(n - "0x10" == bignum.create(84))
    assert("1000" - n == bignum.create(900))
    assert(n * n == bignum.create(10000))
    assert(bignum.create(-7) / 2 == bignum.create(-3))   -- truncates toward zero
    assert(bignum.div(7, -2) == bignum.create(-3))
    assert(-n == bignum.create(-100))                    -- not the raw form
    assert(getmetatable(-n) == getmetatable(n))
    assert(bignum.unm(n) == bignum.create(-100))
    assert(bignum.unm(n, true) == "\100")
    -- with the raw flag, text and number operands are read as bytes too
    assert(bignum.add(n, "\1", true) == "\101")
    assert(bignum.add(n, 1, true) == "\149")              -- 1 is the text "1", byte 0x31
    assert(bignum.sub(n, "\100", true) == "")
    assert(bignum.sub("\1", "\1\44", true) == "\1\43")  -- the sign is dropped
    assert(bignum.mul("\1\0", "\2", true) == "\2\0")      -- operands read as bytes too
    assert(bignum.mod(-7, 3) == bignum.create(2))
    assert(n:mod(7) == bignum.create(2))
    assert(type(bignum.mod(10, 3, true)) == "userdata")  -- mod always returns a number
    assert(bignum.invmod(3, 7) == bignum.create(5))
    assert(n:invmod(7) == bignum.create(4))
    assert(bignum.sizeof(bignum.create("0x010000")) == 3)
    assert(bignum.sizeof(bignum.create(0)) == 0)
  )");
}

// The operators are tested between two bignums, and mixed operands go through bignum.eq, lt and
// le. A zero written with a minus sign has to equal plain zero.
TEST_F(BignumLib, Comparisons) {
  EXPECT_LUA(R"(
    local a, b = bignum.create(5), bignum.create(-6)
    assert(b < a and b <= a and not (a < b) and a <= a)
    assert(a == bignum.create("0x05"))
    assert(bignum.lt(b, "5") and bignum.le(5, a) and bignum.eq(a, 5))
    assert(not bignum.eq(a, b))
    assert(bignum.eq("\5", a, true))
    assert((a == 5) == false)   -- Lua compares a number and a userdata without metamethods
    assert(bignum.eq(bignum.create("-0x"), 0))
  )");
}

// 2^10 is 1024, and 1024 - 1001 leaves 23. In the raw call the modulus "\3\233" is 3 * 256 + 233 =
// 1001, so the same sum is done from bytes.
TEST_F(BignumLib, PowmodAndInverseErrors) {
  EXPECT_LUA(R"(
    assert(bignum.powmod(2, 10, 1001) == bignum.create(23))
    local two, ten, m = bignum.create(2), bignum.create(10), bignum.create(1001)
    assert(bignum.powmod(two, ten, m, true) == "\23")
    assert(bignum.powmod("\2", "\10", "\3\233", true) == "\23")
    assert(bignum.create(2):powmod(10, 1001) == bignum.create(23))
    assert(bignum.powmod(5, 0, 7) == bignum.create(1))
  )");
  struct Bad {
    const char* code;
    const char* error;
  };
  // Powmod refuses an even modulus and a negative exponent. 3 has no inverse modulo 6 since they
  // share the factor 3, and modulus 1 is refused too. The / operator must report a zero divisor
  // just as bignum.div does.
  const Bad bad[] = {
      {"bignum.powmod(2, 10, 1000)", "Error executing operation: POWMOD"},
      {"bignum.powmod(2, -1, 7)", "Error executing operation: POWMOD"},
      {"bignum.invmod(3, 6)", "Error executing operation: INV MOD"},
      {"bignum.invmod(3, 1)", "Error executing operation: INV MOD"},
      {"bignum.mod(3, 0)", "Error executing operation: MOD"},
      {"bignum.div(3, 0)", "Error executing operation: DIV"},
      {"local x = bignum.create(3) / 0", "Error executing operation: DIV"},
  };
  for (const Bad& b : bad) EXPECT_NE(std::string::npos, error_of(b.code).find(b.error)) << b.code;
}

// rshift() without a count shifts by one bit. It works on the magnitude: 5 >> 1 is 2, so -5 gives
// -2, where an arithmetic shift would give -3.
TEST_F(BignumLib, MethodsAndTypeChecks) {
  EXPECT_LUA(R"(
    local n = bignum.create(-5)
    assert(select("#", n:raw()) == 0)
    assert(n:rshift() == bignum.create(-2))        -- the sign stays, |n| is shifted
    assert(n:lshift(8) == bignum.create(-1280))
    assert(n == bignum.create(-5))                 -- shifts return new numbers
    assert(bignum.create(1):rshift(5) == bignum.create(0))
  )");
  struct Bad {
    const char* code;
    const char* error;
  };
  // Unlike the arithmetic functions, these don't convert text or numbers. newproxy(true) makes a
  // userdata with a metatable of its own, so the row proves that being a userdata isn't enough to
  // pass.
  const Bad bad[] = {
      {"bignum.sizeof(5)", "bad BIGNUMBER"},
      {"bignum.sizeof('0x5')", "bad BIGNUMBER"},
      {"bignum.tostring({})", "bad BIGNUMBER"},
      {"bignum.create(1).rshift(io)", "bad BIGNUMBER"},
      {"bignum.create(1).raw(newproxy(true))", "bad BIGNUMBER"},
      {"bignum.create(1):lshift(-1)", "shift out of range"},
  };
  for (const Bad& b : bad) EXPECT_NE(std::string::npos, error_of(b.code).find(b.error)) << b.code;
}

// QP is the inverse of Q modulo P, and DP and DQ are D reduced by P - 1 and Q - 1. The shift by
// 511 must leave exactly 1: the top bit is set and nothing lies above it. The closing round trip
// needs m below N.
TEST_F(BignumLib, RsaKeyOf512Bits) {
  EXPECT_LUA(R"(
    local r = {bignum.rsa_gen_key(512)}
    assert(#r == 9, #r)
    local N, E, D, P, Q, DP, DQ, QP, len = unpack(r)
    assert(len == 64)
    assert(bignum.sizeof(N) == 64)
    assert(N:rshift(511) == bignum.create(1))      -- exactly 512 bits
    assert(P * Q == N)
    assert(P > Q)
    assert(E == bignum.create(65537))
    local H = (P - 1) * (Q - 1)
    assert(bignum.mod(D * E, H) == bignum.create(1))
    assert(DP == D:mod(P - 1) and DQ == D:mod(Q - 1))
    assert(bignum.mod(QP * Q, P) == bignum.create(1))
    local m = bignum.create("0x123456789")
    assert(bignum.powmod(bignum.powmod(m, E, N), D, N) == m)
  )");
  // A size that isn't a multiple of 8 rounds the byte length up: 129 bits need 17 bytes. The
  // second argument replaces the default exponent 65537.
  EXPECT_LUA(R"(
    local N, E, D, P, Q, DP, DQ, QP, len = bignum.rsa_gen_key(129, 3)
    assert(len == 17 and N:rshift(128) == bignum.create(1) and E == bignum.create(3))
  )");
}

TEST_F(BignumLib, RsaKeyArgumentsAndRandomFailure) {
  struct Bad {
    const char* code;
    const char* error;
  };
  const Bad bad[] = {
      {"bignum.rsa_gen_key(100)", "bad argument #1 to 'rsa_gen_key' (Invalid nBits)"},
      {"bignum.rsa_gen_key(127.9)", "Invalid nBits"},
      {"bignum.rsa_gen_key(1000000)", "Invalid nBits"},
      {"bignum.rsa_gen_key(512, 2)", "bad argument #2 to 'rsa_gen_key' (Invalid exponent)"},
      {"bignum.rsa_gen_key(512, 65536)", "Invalid exponent"},  // even: no inverse would ever exist
      {"bignum.rsa_gen_key('x')", "number expected"},
  };
  for (const Bad& b : bad) EXPECT_NE(std::string::npos, error_of(b.code).find(b.error)) << b.code;
  // Set after the argument rows, which need no forced failure. From here on key generation must
  // raise an error with the failure code, and not hand out a key made without random data.
  plat::random_force_failure(true);
  EXPECT_NE(std::string::npos, error_of("bignum.rsa_gen_key(512)").find("Key pair generation failed: -16"));
}

// ---- RSA keys against OpenSSL ----------------------------------------------------------

void der_length(std::string* out, size_t n) {
  if (n < 0x80) {
    out->push_back(static_cast<char>(n));
    return;
  }
  // Long form: a byte with the top bit set and the count of length bytes, then the length,
  // big-endian. The loop yields the low byte first, so each goes in at the front: 300 becomes 82
  // 01 2C.
  std::string b;
  for (; n != 0; n >>= 8) b.insert(b.begin(), static_cast<char>(n & 0xFF));
  out->push_back(static_cast<char>(0x80 | b.size()));
  *out += b;
}

// A DER INTEGER of unsigned big-endian bytes: minimal, with a 00 in front of a set top bit.
std::string der_integer(std::string v) {
  size_t z = 0;
  while (z < v.size() && v[z] == 0) ++z;
  v.erase(0, z);
  // Zero still needs one content byte, and a set top bit would make the value negative. The single
  // byte FF is therefore written as 02 02 00 FF.
  if (v.empty() || (static_cast<uint8_t>(v[0]) & 0x80) != 0) v.insert(v.begin(), '\0');
  std::string out(1, '\x02');
  der_length(&out, v.size());
  return out + v;
}

// Builds the RSAPrivateKey SEQUENCE. The parts must come as N, E, D, P, Q, DP, DQ, QP, which is
// the order rsa_gen_key returns them in. The body is built first because its length precedes it.
std::string rsa_private_key_der(const std::vector<std::string>& parts) {
  std::string body = der_integer(std::string());  // version 0
  for (const std::string& p : parts) body += der_integer(p);
  std::string out(1, '\x30');
  der_length(&out, body.size());
  return out + body;
}

TEST_F(BignumLib, RsaKeysPassOpenSslChecks) {
  for (int bits : {1024, 2048}) {
    SCOPED_TRACE(bits);
    // Adding the empty byte string with the raw flag adds zero and so turns each bignum into its
    // big-endian bytes. The ninth result, the length, stays a number.
    ASSERT_EQ("", run("local r = {bignum.rsa_gen_key(" + std::to_string(bits) + ")}\n"
                      "for i = 1, 8 do r[i] = bignum.add(r[i], '', true) end\n"
                      "return unpack(r)",
                      9));
    EXPECT_EQ(bits / 8, lua_tointeger(L, 9));
    std::vector<std::string> parts;  // N, E, D, P, Q, DP, DQ, QP
    for (int i = 1; i <= 8; ++i) {
      size_t len;
      // The length is needed because key bytes may contain zeros. The pointer belongs to Lua, so
      // the bytes are copied into parts.
      const char* s = lua_tolstring(L, i, &len);
      parts.emplace_back(s, len);
    }
    std::string der = rsa_private_key_der(parts);

    // d2i_PrivateKey moves the pointer past what it has read, so it gets a separate variable.
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    EVP_PKEY* pkey = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(nullptr, pkey);
    EXPECT_EQ(bits, EVP_PKEY_get_bits(pkey));
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr);
    EXPECT_EQ(1, EVP_PKEY_public_check(ctx));
    EXPECT_EQ(1, EVP_PKEY_private_check(ctx));
    EXPECT_EQ(1, RSA_check_key(EVP_PKEY_get0_RSA(pkey)));
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(pkey);

    // And the command-line check, which also tests P and Q for primality.
    auto path = std::filesystem::temp_directory_path() /
                ("bignum_rsa_" + std::to_string(plat::process_id()) + "_" + std::to_string(bits) + ".der");
    {
      // The inner block closes the stream, which flushes the key to disk before the openssl
      // command opens it.
      std::ofstream f(path, std::ios::binary);
      f.write(der.data(), static_cast<std::streamsize>(der.size()));
    }
    // It exits with 0 even for a bad key: read what it says.
    auto report = path;
    report += ".txt";
    // 2>&1 has to follow the redirection to the report for both output streams to land there.
    // -noout keeps the key itself out of the report, which is compared as a whole.
    std::string cmd = "openssl rsa -check -noout -inform DER -in '" + path.string() + "' >'" + report.string() + "' 2>&1";
    EXPECT_EQ(0, std::system(cmd.c_str()));
    std::ifstream r(report);
    std::string said((std::istreambuf_iterator<char>(r)), std::istreambuf_iterator<char>());
    EXPECT_EQ("RSA key ok\n", said);
    // The checks above are EXPECTs, so a bad key doesn't skip the removal of the two files.
    std::filesystem::remove(path);
    std::filesystem::remove(report);
  }
}

}  // namespace
