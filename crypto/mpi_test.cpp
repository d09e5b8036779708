/*
 * Checks the big-number arithmetic of `crypto/mpi.h` in two ways: against tables of hand-worked
 * edge cases, and against OpenSSL on random operands. In the differential tests, a seeded
 * generator fills numbers, `to_bn` carries them over as bytes, both libraries compute, and
 * `expect_same` compares the values. The OpenSSL copies of the operands must be taken before a
 * call that overwrites its inputs. Numbers live in a wrapper that initializes and frees them, so a
 * test that stops at a fatal assertion still releases them. The random prime tests draw from the
 * platform's generator, so unlike the seeded ones they see different values from run to run.
 */
#include "crypto/mpi.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/err.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace {

// An owning number for the tests: because it derives from `mpi`, its address can be passed
// straight to the library. Copying is deleted, since two wrappers holding the same limb pointer
// would both free it.
struct Num : mpi {
  Num() { mpi_init(this, nullptr); }
  explicit Num(const char* hex) {
    mpi_init(this, nullptr);
    // EXPECT rather than ASSERT, because a fatal assertion returns from the enclosing function and
    // cannot be used in a constructor. A text that fails to parse is reported and the test carries
    // on.
    EXPECT_EQ(0, mpi_read_string(this, 16, hex, std::strlen(hex))) << hex;
  }
  // A literal 0, as in `Num nz(0)`, selects this constructor: the exact match to int wins over
  // converting 0 to a null `const char*`.
  explicit Num(int32_t v) {
    mpi_init(this, nullptr);
    EXPECT_EQ(0, mpi_lset(this, v));
  }
  ~Num() { mpi_free(this, nullptr); }
  Num(const Num&) = delete;
  Num& operator=(const Num&) = delete;
};

// Calls the writer twice: a null buffer of size 0 must fail and report the size to provide, then
// the second call fills a buffer of that size. The reported size covers the terminating NUL and
// may be more than is needed, so the string is cut to the length stored by the second call.
std::string text(const mpi* X, int radix = 16) {
  size_t len = 0;
  EXPECT_EQ(MPI_ERR_BUFFER_TOO_SMALL, mpi_write_string(X, radix, nullptr, &len));
  std::string s(len, '\0');
  EXPECT_EQ(0, mpi_write_string(X, radix, s.data(), &len));
  s.resize(len);
  return s;
}

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};

// Goes through big-endian bytes, so the conversion depends on `mpi_size` and `mpi_write_binary`
// being right as well. The extra byte keeps the buffer non-empty for zero, whose size is 0; for
// other values it is just a leading zero that does not change the result.
Bn to_bn(const mpi* X) {
  std::vector<uint8_t> b(static_cast<size_t>(mpi_size(X)) + 1);
  EXPECT_EQ(0, mpi_write_binary(X, b.data(), b.size()));
  Bn r(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr));
  // The bytes hold only the magnitude, so the sign is set separately. A stored negative zero is
  // passed on as plain zero.
  BN_set_negative(r.get(), X->s < 0 && mpi_cmp_int(X, 0) != 0);
  return r;
}

// The text is copied into a string first because `BN_bn2hex` allocates its result, which has to be
// released with `OPENSSL_free`.
std::string bn_hex(const BIGNUM* b) {
  char* h = BN_bn2hex(b);
  std::string s(h);
  OPENSSL_free(h);
  return s;
}

// Compares by value; a difference prints both in hex.
void expect_same(const BIGNUM* want, const mpi* got, const std::string& what) {
  Bn g = to_bn(got);
  EXPECT_EQ(0, BN_cmp(want, g.get())) << what << "\n want " << bn_hex(want) << "\n got  " << bn_hex(g.get());
}

// Random operands of 1 to `max_bits` bits, either sign, sometimes stored with extra
// zero limbs on top: results must not depend on the representation.
class Operands {
 public:
  // `std::mt19937_64` gives the same sequence for a seed on any platform, and the draws are
  // reduced with `%` rather than a standard distribution, so a failing operand turns up again on
  // the next run. Adding or removing a draw changes the operands that follow it.
  explicit Operands(uint64_t seed) : rng_(seed) {}

  // `bits` must be at least 1, since the first byte is always written. The value is built
  // big-endian: for 12 bits there are 2 bytes, the first is masked with 0x0F and then gets 0x08,
  // so it lies in 0x08..0x0F and the length is exact. As the top bit is set, the result is never
  // zero and can serve as a divisor.
  void make(mpi* X, int bits, bool allow_negative = true) {
    std::vector<uint8_t> b((bits + 7) / 8);
    for (auto& c : b) c = static_cast<uint8_t>(rng_());
    if (bits % 8) b[0] &= static_cast<uint8_t>((1u << (bits % 8)) - 1);
    b[0] |= static_cast<uint8_t>(1u << ((bits - 1) % 8));  // exactly `bits` bits
    ASSERT_EQ(0, mpi_read_binary(X, b.data(), b.size()));
    if (allow_negative && rng_() % 2) X->s = -1;
    // About one number in four gets one to three zero limbs above its value, so code that takes
    // `n` for the significant length gives itself away.
    if (rng_() % 4 == 0) {
      ASSERT_EQ(0, mpi_grow(X, X->n + 1 + static_cast<int>(rng_() % 3)));
    }
  }
  // `max_bits` must be at least 32, because the second branch takes a remainder by `max_bits /
  // 32`.
  int bits(int max_bits) {
    // Half uniform over the range, half near limb boundaries where carries go wrong.
    if (rng_() % 2) return 1 + static_cast<int>(rng_() % static_cast<uint64_t>(max_bits));
    int limbs = 1 + static_cast<int>(rng_() % static_cast<uint64_t>(max_bits / 32));
    // One below, at or one above a multiple of 32: one limb gives 31, 32 or 33 bits. With a limit
    // of 4096 the largest candidate is 4097, which the next line cuts back to 4096.
    int b = limbs * 32 + static_cast<int>(rng_() % 3) - 1;
    return std::max(1, std::min(b, max_bits));
  }
  uint64_t next() { return rng_(); }

 private:
  std::mt19937_64 rng_;
};

// Adapts the platform's true-on-success result to the callback convention, where 0 means success.
int platform_rng(void*, uint8_t* out, size_t len) { return plat::random_bytes(out, len) ? 0 : MPI_ERR_RANDOM; }

// ---- conversions ----------------------------------------------------------------------

TEST(MpiText, ReadAndWriteEdges) {
  struct Case {
    int radix;
    const char* in;
    int status;
    const char* hex;  // expected value, when status is 0
  };
  // Expected values are in the writer's own format, two digits per byte, so 256 reads back as
  // "0100" and octal 777 (511) as "01FF". Decimal 4294967296 is 2^32, the first value that needs a
  // second limb. A lone "-" is accepted as an unsigned zero, while a minus sign after a digit or a
  // leading plus is an invalid character.
  const Case cases[] = {
      {16, "ff", 0, "FF"},
      {16, "FF", 0, "FF"},
      {16, "fg", MPI_ERR_INVALID_CHARACTER, nullptr},
      {16, "-1f", 0, "-1F"},
      {16, "0001", 0, "01"},
      {16, "", 0, "00"},
      {16, "-", 0, "00"},
      {16, "1-2", MPI_ERR_INVALID_CHARACTER, nullptr},
      {16, "+5", MPI_ERR_INVALID_CHARACTER, nullptr},
      {10, "255", 0, "FF"},
      {10, "256", 0, "0100"},
      {10, "-31", 0, "-1F"},
      {10, "1a", MPI_ERR_INVALID_CHARACTER, nullptr},
      {10, "4294967296", 0, "0100000000"},
      {2, "1010", 0, "0A"},
      {2, "102", MPI_ERR_INVALID_CHARACTER, nullptr},
      {8, "777", 0, "01FF"},
      {1, "1", MPI_ERR_BAD_INPUT, nullptr},
      {17, "1", MPI_ERR_BAD_INPUT, nullptr},
  };
  for (const Case& c : cases) {
    Num X;
    EXPECT_EQ(c.status, mpi_read_string(&X, c.radix, c.in, std::strlen(c.in))) << c.in;
    if (c.status == 0) {
      EXPECT_EQ(c.hex, text(&X)) << c.in;
    }
  }
}

// Worked values: 255 in radix 13 is 1*169 + 6*13 + 8, hence "168", and 256 is 4^4, hence "10000"
// in radix 4. Only radix 16 pads to whole bytes, so zero is "00" there and "0" in radix 10.
TEST(MpiText, WriteDigits) {
  Num zero, v255(255), v256(256), neg(-256);
  EXPECT_EQ("00", text(&zero));
  EXPECT_EQ("FF", text(&v255));
  EXPECT_EQ("0100", text(&v256));
  EXPECT_EQ("-0100", text(&neg));
  EXPECT_EQ("0", text(&zero, 10));
  EXPECT_EQ("-256", text(&neg, 10));
  EXPECT_EQ("11111111", text(&v255, 2));
  EXPECT_EQ("168", text(&v255, 13));
  EXPECT_EQ("-10000", text(&neg, 4));
  // A negative zero (allowed in storage) is written without its sign.
  Num nz;
  ASSERT_EQ(0, mpi_lset(&nz, 0));
  nz.s = -1;
  EXPECT_EQ("00", text(&nz));
  EXPECT_EQ("0", text(&nz, 10));
  // The buffer size is checked before anything is written.
  char buf[3] = {'x', 'x', 'x'};
  size_t len = sizeof buf;
  EXPECT_EQ(MPI_ERR_BUFFER_TOO_SMALL, mpi_write_string(&neg, 16, buf, &len));
  // "-0100" has five characters and the NUL makes six. The check is a lower bound because the
  // reported size may be larger than necessary.
  EXPECT_GE(len, 6u);
  EXPECT_EQ('x', buf[0]);
  EXPECT_EQ(MPI_ERR_BAD_INPUT, mpi_write_string(&neg, 17, buf, &len));
}

// A round trip alone would miss a reader and a writer that are wrong in the same way, so the
// decimal text is also compared with OpenSSL's, sign included.
TEST(MpiText, RoundTripsEveryRadixAgainstOpenSsl) {
  Operands ops(1);
  for (int i = 0; i < 60; ++i) {
    Num X;
    ops.make(&X, ops.bits(4096));
    Bn b = to_bn(&X);
    char* dec = BN_bn2dec(b.get());
    EXPECT_EQ(dec, text(&X, 10));
    OPENSSL_free(dec);
    for (int radix = 2; radix <= 16; ++radix) {
      std::string s = text(&X, radix);
      Num Y;
      ASSERT_EQ(0, mpi_read_string(&Y, radix, s.data(), s.size())) << radix;
      EXPECT_EQ(0, mpi_cmp_mpi(&X, &Y)) << "radix " << radix << ": " << s;
    }
  }
}

TEST(MpiBinary, WriteIntoBuffersOfEverySize) {
  Operands ops(2);
  Num X;
  // Exactly 2048 bits means 256 bytes with the top bit set. That is why 255 bytes must be refused
  // and why the first byte of the exact-size output cannot be 0.
  ops.make(&X, 2048, false);
  std::vector<uint8_t> want(256);
  Bn b = to_bn(&X);
  ASSERT_EQ(256, BN_bn2binpad(b.get(), want.data(), 256));

  std::vector<uint8_t> small(255);
  EXPECT_EQ(MPI_ERR_BUFFER_TOO_SMALL, mpi_write_binary(&X, small.data(), small.size()));
  std::vector<uint8_t> exact(256);
  ASSERT_EQ(0, mpi_write_binary(&X, exact.data(), exact.size()));
  EXPECT_EQ(want, exact);
  EXPECT_NE(0, exact[0]);
  // The 0xAA filling shows that the 300 - 256 = 44 leading bytes are really written with zeros and
  // not just left alone.
  std::vector<uint8_t> wide(300, 0xAA);
  ASSERT_EQ(0, mpi_write_binary(&X, wide.data(), wide.size()));
  EXPECT_EQ(std::vector<uint8_t>(44, 0), std::vector<uint8_t>(wide.begin(), wide.begin() + 44));
  EXPECT_EQ(want, std::vector<uint8_t>(wide.begin() + 44, wide.end()));

  Num Y;  // leading zero bytes on input are not part of the value
  ASSERT_EQ(0, mpi_read_binary(&Y, wide.data(), wide.size()));
  EXPECT_EQ(0, mpi_cmp_mpi(&X, &Y));
  EXPECT_EQ(256, mpi_size(&Y));
  EXPECT_EQ(2048, mpi_msb(&Y));
  Num Z;
  ASSERT_EQ(0, mpi_read_binary(&Z, nullptr, 0));
  EXPECT_EQ(0, mpi_cmp_int(&Z, 0));
  EXPECT_EQ(0, mpi_write_binary(&Z, nullptr, 0));
}

// ---- arithmetic edges -------------------------------------------------------------------

TEST(MpiArith, SignedDivisionAndRemainder) {
  struct Case {
    int32_t a, b, q, r, mod;
  };
  // The quotient truncates toward zero and the remainder follows the dividend: -7 / 3 gives -2 and
  // -1, as -2 * 3 - 1 = -7. The modulo result is brought into 0..b-1, here -1 + 3 = 2. The last
  // column is not read for negative divisors, where the modulo call must fail instead.
  const Case cases[] = {
      {7, 3, 2, 1, 1}, {-7, 3, -2, -1, 2}, {7, -3, -2, 1, 0}, {-7, -3, 2, -1, 0}, {6, 3, 2, 0, 0},
      {-6, 3, -2, 0, 0}, {2, 5, 0, 2, 2}, {-2, 5, 0, -2, 3}, {0, 5, 0, 0, 0},
  };
  for (const Case& c : cases) {
    Num A(c.a), B(c.b), Q, R, M;
    ASSERT_EQ(0, mpi_div_mpi(&Q, &R, &A, &B));
    EXPECT_EQ(0, mpi_cmp_int(&Q, c.q)) << c.a << "/" << c.b;
    EXPECT_EQ(0, mpi_cmp_int(&R, c.r)) << c.a << "%" << c.b;
    EXPECT_EQ(c.r < 0 ? -1 : 1, R.s) << "a zero remainder carries no sign";
    if (c.b > 0) {
      ASSERT_EQ(0, mpi_mod_mpi(&M, &A, &B));
      EXPECT_EQ(0, mpi_cmp_int(&M, c.mod)) << c.a << " mod " << c.b;
      // Starts at a value that no case expects, so a call that returns 0 without storing a result
      // is noticed.
      uint32_t r = 99;
      ASSERT_EQ(0, mpi_mod_int(&r, &A, c.b));
      EXPECT_EQ(static_cast<uint32_t>(c.mod), r);
    } else {
      EXPECT_EQ(MPI_ERR_NEGATIVE_VALUE, mpi_mod_mpi(&M, &A, &B));
    }
  }
  Num A(7), Z(0), Q, R;
  uint32_t r;
  EXPECT_EQ(MPI_ERR_DIVISION_BY_ZERO, mpi_div_mpi(&Q, &R, &A, &Z));
  EXPECT_EQ(MPI_ERR_DIVISION_BY_ZERO, mpi_mod_mpi(&R, &A, &Z));
  EXPECT_EQ(MPI_ERR_DIVISION_BY_ZERO, mpi_div_int(&Q, &R, &A, 0));
  EXPECT_EQ(MPI_ERR_DIVISION_BY_ZERO, mpi_mod_int(&r, &A, 0));
  EXPECT_EQ(0, mpi_div_mpi(nullptr, nullptr, &A, &A));
}

// Only magnitudes count: 3 - 5 is refused although B is -5, and the swapped call gives 5 - 3 = 2
// with a positive sign.
TEST(MpiArith, SubAbsRefusesNegativeResult) {
  Num A(3), B(-5), X;
  EXPECT_EQ(MPI_ERR_NEGATIVE_VALUE, mpi_sub_abs(&X, &A, &B));
  ASSERT_EQ(0, mpi_sub_abs(&X, &B, &A));
  EXPECT_EQ(0, mpi_cmp_int(&X, 2));
}

TEST(MpiArith, GcdAndInverse) {
  struct Gcd {
    int32_t a, b, g;
  };
  // Covers a negative operand, zero on either side and on both, and two powers of two, whose
  // common divisor is the smaller one.
  for (const Gcd& c : {Gcd{4, 6, 2}, Gcd{12, 18, 6}, Gcd{-12, 18, 6}, Gcd{17, 5, 1}, Gcd{0, 9, 9}, Gcd{9, 0, 9},
                       Gcd{0, 0, 0}, Gcd{1 << 20, 1 << 12, 1 << 12}}) {
    Num A(c.a), B(c.b), G;
    ASSERT_EQ(0, mpi_gcd(&G, &A, &B));
    EXPECT_EQ(0, mpi_cmp_int(&G, c.g)) << "gcd(" << c.a << ", " << c.b << ")";
  }
  struct Inv {
    int32_t a, n;
    int status;
    int32_t x;
  };
  // Each inverse can be checked by hand: 3 * 5 = 15 = 2 * 7 + 1. The bases -3 and 10 are first
  // reduced modulo 7 to 4 and 3, giving 2 and 5. 3 modulo 8 shows that an even modulus is allowed
  // here, unlike in `mpi_exp_mod`. A modulus of 1 or less is bad input, whereas a common factor
  // means that no inverse exists.
  for (const Inv& c : {Inv{3, 6, MPI_ERR_NOT_ACCEPTABLE, 0}, Inv{3, 7, 0, 5}, Inv{4, 6, MPI_ERR_NOT_ACCEPTABLE, 0},
                       Inv{3, 1, MPI_ERR_BAD_INPUT, 0}, Inv{3, 0, MPI_ERR_BAD_INPUT, 0}, Inv{3, -7, MPI_ERR_BAD_INPUT, 0},
                       Inv{-3, 7, 0, 2}, Inv{10, 7, 0, 5}, Inv{0, 7, MPI_ERR_NOT_ACCEPTABLE, 0}, Inv{3, 8, 0, 3}}) {
    Num A(c.a), N(c.n), X;
    EXPECT_EQ(c.status, mpi_inv_mod(&X, &A, &N)) << c.a << "^-1 mod " << c.n;
    if (c.status == 0) {
      EXPECT_EQ(0, mpi_cmp_int(&X, c.x)) << c.a << "^-1 mod " << c.n;
    }
  }
}

TEST(MpiArith, ExponentiationEdges) {
  Num A(5), E(3), X, RR;
  Num even(10), zero(0), neg(-7), one(1), seven(7), e0(0), eneg(-1);
  EXPECT_EQ(MPI_ERR_BAD_INPUT, mpi_exp_mod(&X, &A, &E, &even, nullptr));
  EXPECT_EQ(MPI_ERR_BAD_INPUT, mpi_exp_mod(&X, &A, &E, &zero, nullptr));
  EXPECT_EQ(MPI_ERR_BAD_INPUT, mpi_exp_mod(&X, &A, &E, &neg, nullptr));
  EXPECT_EQ(MPI_ERR_BAD_INPUT, mpi_exp_mod(&X, &A, &eneg, &seven, nullptr));
  ASSERT_EQ(0, mpi_exp_mod(&X, &A, &e0, &seven, nullptr));
  EXPECT_EQ(0, mpi_cmp_int(&X, 1));
  // Modulo 1 the only residue is 0, even though the modulus is odd and positive and therefore
  // accepted.
  ASSERT_EQ(0, mpi_exp_mod(&X, &A, &E, &one, nullptr));
  EXPECT_EQ(0, mpi_cmp_int(&X, 0));
  // 2^10 = 1024 = 1001 + 23.
  Num two(2), ten(10), m(1001);
  ASSERT_EQ(0, mpi_exp_mod(&X, &two, &ten, &m, nullptr));
  EXPECT_EQ(0, mpi_cmp_int(&X, 23));
  Num negA(-2);  // (-2)^3 mod 7 = -8 mod 7 = 6
  ASSERT_EQ(0, mpi_exp_mod(&X, &negA, &E, &seven, nullptr));
  EXPECT_EQ(0, mpi_cmp_int(&X, 6));
  // The output may be any of the inputs.
  ASSERT_EQ(0, mpi_exp_mod(&A, &A, &A, &seven, nullptr));  // 5^5 mod 7 = 3
  EXPECT_EQ(0, mpi_cmp_int(&A, 3));
}

// ---- differential tests against OpenSSL ----------------------------------------------------

TEST(MpiDiff, AddSubMulShift) {
  Operands ops(3);
  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  Bn want(BN_new());
  for (int i = 0; i < 300; ++i) {
    Num A, B, X;
    ops.make(&A, ops.bits(4096));
    ops.make(&B, ops.bits(4096));
    Bn a = to_bn(&A), b = to_bn(&B);
    ASSERT_EQ(0, mpi_add_mpi(&X, &A, &B));
    BN_add(want.get(), a.get(), b.get());
    expect_same(want.get(), &X, "add");
    ASSERT_EQ(0, mpi_sub_mpi(&X, &A, &B));
    BN_sub(want.get(), a.get(), b.get());
    expect_same(want.get(), &X, "sub");
    ASSERT_EQ(0, mpi_mul_mpi(&X, &A, &B));
    BN_mul(want.get(), a.get(), b.get(), ctx.get());
    expect_same(want.get(), &X, "mul");
    // Shifts of 0 to 199 bits cover no shift at all, moves inside a limb and moves over up to six
    // whole limbs plus a rest. A right shift can also exceed the length of a short operand and
    // must then leave zero.
    int sh = static_cast<int>(ops.next() % 200);
    ASSERT_EQ(0, mpi_copy(&X, &A));
    ASSERT_EQ(0, mpi_shift_l(&X, sh));
    BN_lshift(want.get(), a.get(), sh);
    expect_same(want.get(), &X, "shift_l");
    ASSERT_EQ(0, mpi_copy(&X, &A));
    ASSERT_EQ(0, mpi_shift_r(&X, sh));
    BN_rshift(want.get(), a.get(), sh);
    expect_same(want.get(), &X, "shift_r");
    // OpenSSL promises only the sign of a comparison, while this library returns exactly -1, 0 or
    // 1, so one side is normalized before comparing.
    auto sign = [](int v) { return (v > 0) - (v < 0); };
    EXPECT_EQ(sign(BN_cmp(a.get(), b.get())), mpi_cmp_mpi(&A, &B));
    EXPECT_EQ(sign(BN_ucmp(a.get(), b.get())), mpi_cmp_abs(&A, &B));
    EXPECT_EQ(BN_num_bits(a.get()), mpi_msb(&A));
  }
}

// Writes results over their own operands. An implementation that stores output limbs before it has
// finished reading the inputs would fail here, so the reference value comes from a copy taken
// beforehand.
TEST(MpiDiff, AliasedOperands) {
  Operands ops(4);
  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  Bn want(BN_new());
  for (int i = 0; i < 50; ++i) {
    Num A, X;
    ops.make(&A, ops.bits(2048));
    Bn a = to_bn(&A);
    ASSERT_EQ(0, mpi_copy(&X, &A));
    ASSERT_EQ(0, mpi_mul_mpi(&X, &X, &X));
    BN_sqr(want.get(), a.get(), ctx.get());
    expect_same(want.get(), &X, "x*x in place");
    ASSERT_EQ(0, mpi_copy(&X, &A));
    ASSERT_EQ(0, mpi_add_mpi(&X, &X, &X));
    BN_add(want.get(), a.get(), a.get());
    expect_same(want.get(), &X, "x+x in place");
    ASSERT_EQ(0, mpi_copy(&X, &A));
    ASSERT_EQ(0, mpi_sub_mpi(&X, &X, &X));
    EXPECT_EQ(0, mpi_cmp_int(&X, 0));
    // A difference of zero must come out with a positive sign even when the operand was negative.
    EXPECT_EQ(1, X.s);
    // Quotient into the dividend, remainder into the divisor.
    Num D, B;
    ops.make(&D, ops.bits(4096));
    ops.make(&B, ops.bits(2048));
    Bn d = to_bn(&D), b = to_bn(&B), q(BN_new()), r(BN_new());
    BN_div(q.get(), r.get(), d.get(), b.get(), ctx.get());
    // Both inputs are overwritten by this call, hence the OpenSSL copies and the expected results
    // are made above it.
    ASSERT_EQ(0, mpi_div_mpi(&D, &B, &D, &B));
    expect_same(q.get(), &D, "quotient in place");
    expect_same(r.get(), &B, "remainder in place");
  }
}

TEST(MpiDiff, DivideAndModulo) {
  Operands ops(5);
  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  Bn q(BN_new()), r(BN_new());
  for (int i = 0; i < 400; ++i) {
    Num A, B, Q, R;
    ops.make(&A, ops.bits(4096));
    // In every fourth round the divisor has at most 64 bits, one or two significant limbs, which
    // gives long quotients. Otherwise either operand may be the longer one, so quotients of zero
    // occur too.
    ops.make(&B, ops.bits(i % 4 == 0 ? 64 : 4096));
    Bn a = to_bn(&A), b = to_bn(&B);
    ASSERT_EQ(0, mpi_div_mpi(&Q, &R, &A, &B));
    ASSERT_EQ(1, BN_div(q.get(), r.get(), a.get(), b.get(), ctx.get()));
    expect_same(q.get(), &Q, "quotient");
    expect_same(r.get(), &R, "remainder");
    // Modulo refuses a negative divisor, so the sign is dropped on both sides. `BN_nnmod` is the
    // counterpart because it returns a non-negative remainder for a negative dividend.
    B.s = 1;
    BN_set_negative(b.get(), 0);
    ASSERT_EQ(0, mpi_mod_mpi(&R, &A, &B));
    ASSERT_EQ(1, BN_nnmod(r.get(), a.get(), b.get(), ctx.get()));
    expect_same(r.get(), &R, "mod");
    // Falls in 1..0x7FFFFFFF: never zero, and adding 1 cannot overflow, as the remainder is at
    // most 0x7FFFFFFE.
    int32_t small = static_cast<int32_t>(ops.next() % 0x7FFFFFFF) + 1;
    uint32_t rs;
    ASSERT_EQ(0, mpi_mod_int(&rs, &A, small));
    Bn s(BN_new());
    BN_set_word(s.get(), static_cast<BN_ULONG>(small));
    BN_nnmod(r.get(), a.get(), s.get(), ctx.get());
    EXPECT_EQ(BN_get_word(r.get()), rs);
  }
}

TEST(MpiDiff, GcdAndInverse) {
  Operands ops(6);
  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  Bn want(BN_new());
  int inverses = 0;
  for (int i = 0; i < 200; ++i) {
    Num A, N, G, X;
    ops.make(&A, ops.bits(4096));
    ops.make(&N, ops.bits(i % 2 ? 4096 : 1024), false);
    // An inverse needs a modulus above 1; the one-bit operand, which is always 1, is skipped.
    if (mpi_cmp_int(&N, 1) <= 0) continue;
    Bn a = to_bn(&A), n = to_bn(&N);
    ASSERT_EQ(0, mpi_gcd(&G, &A, &N));
    BN_gcd(want.get(), a.get(), n.get(), ctx.get());
    expect_same(want.get(), &G, "gcd");
    int ret = mpi_inv_mod(&X, &A, &N);
    BIGNUM* inv = BN_mod_inverse(want.get(), a.get(), n.get(), ctx.get());
    if (inv == nullptr) {
      // `BN_mod_inverse` leaves an entry in OpenSSL's error queue when there is no inverse. It is
      // an expected outcome here, so the queue is emptied.
      ERR_clear_error();
      EXPECT_EQ(MPI_ERR_NOT_ACCEPTABLE, ret);
    } else {
      ASSERT_EQ(0, ret);
      expect_same(want.get(), &X, "inverse");
      ++inverses;
    }
  }
  // Guards against a run in which nearly every pair shares a factor and the inverse itself is
  // hardly tested. About 6 in 10 random pairs are coprime, so 50 out of 200 is a loose floor.
  EXPECT_GT(inverses, 50);
}

TEST(MpiDiff, ExponentiationAtWindowLimits) {
  Operands ops(7);
  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  Bn want(BN_new());
  // Exponent lengths, mostly in neighbouring pairs such as 79 and 80. The first 50 rounds use each
  // of them five times; the last ten draw a length up to that of the modulus.
  const int ebits[] = {1, 2, 23, 24, 79, 80, 239, 240, 671, 672};
  for (int i = 0; i < 60; ++i) {
    Num A, E, N, X;
    // The first four moduli have 32, 71, 96 and 135 bits, so short ones are covered whatever the
    // generator yields.
    int nbits = i < 4 ? 32 * (i + 1) + (i % 2) * 7 : ops.bits(4096);  // odd and even limb counts
    ops.make(&N, std::max(nbits, 2), false);
    // The modulus must be odd. With at least two bits requested, setting the low bit also keeps it
    // at 3 or more.
    N.p[0] |= 1;
    ops.make(&A, ops.bits(nbits + 64));  // may exceed N, may be negative
    ops.make(&E, i < 50 ? ebits[i % 10] : ops.bits(nbits), false);
    Bn a = to_bn(&A), e = to_bn(&E), n = to_bn(&N);
    ASSERT_EQ(0, mpi_exp_mod(&X, &A, &E, &N, nullptr));
    ASSERT_EQ(1, BN_mod_exp(want.get(), a.get(), e.get(), n.get(), ctx.get()));
    // BN_mod_exp of a negative base gives a value in 0..N-1 as well.
    expect_same(want.get(), &X, "exp_mod, exponent of " + std::to_string(mpi_msb(&E)) + " bits, modulus of " +
                                    std::to_string(mpi_msb(&N)) + " bits");
  }
}

// Operands whose words are all ones carry through every column of the squaring and of
// the reduction: moduli 2^b - 1 (and 2^b - 3), bases just below them.
TEST(MpiDiff, ExponentiationWithAllOnesWords) {
  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  Bn want(BN_new()), one(BN_new());
  BN_one(one.get());
  for (int bits : {64, 65, 127, 128, 1024, 2048, 2049}) {
    for (int below : {1, 3}) {
      Bn n(BN_new()), e(BN_new());
      BN_lshift(n.get(), one.get(), bits);
      BN_sub_word(n.get(), static_cast<BN_ULONG>(below));
      // The exponent is n - 1, which is even because n is odd. For base n - 1, congruent to -1,
      // the result is therefore 1.
      BN_sub(e.get(), n.get(), one.get());
      for (int base : {1, 2, 3}) {  // n - 1, n - 2, n - 3
        Bn a(BN_new());
        BN_sub_word(BN_copy(a.get(), n.get()), static_cast<BN_ULONG>(base));
        // The base and the exponent are smaller than n, so buffers of n's byte length hold them,
        // padded on the left where needed.
        std::vector<uint8_t> nb(static_cast<size_t>(BN_num_bytes(n.get()))), ab(nb.size()), eb(nb.size());
        BN_bn2binpad(n.get(), nb.data(), static_cast<int>(nb.size()));
        BN_bn2binpad(a.get(), ab.data(), static_cast<int>(ab.size()));
        BN_bn2binpad(e.get(), eb.data(), static_cast<int>(eb.size()));
        Num N, A, E, X;
        ASSERT_EQ(0, mpi_read_binary(&N, nb.data(), nb.size()));
        ASSERT_EQ(0, mpi_read_binary(&A, ab.data(), ab.size()));
        ASSERT_EQ(0, mpi_read_binary(&E, eb.data(), eb.size()));
        ASSERT_EQ(0, mpi_exp_mod(&X, &A, &E, &N, nullptr));
        ASSERT_EQ(1, BN_mod_exp(want.get(), a.get(), e.get(), n.get(), ctx.get()));
        expect_same(want.get(), &X,
                    "2^" + std::to_string(bits) + " - " + std::to_string(below) + ", base n - " + std::to_string(base));
      }
    }
  }
}

TEST(MpiDiff, ExponentiationCacheHoldsRSquared) {
  Operands ops(8);
  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  for (int nbits : {95, 128, 1000, 2048}) {
    Num N, A, E, X, Y, RR;
    ops.make(&N, nbits, false);
    N.p[0] |= 1;
    ops.make(&A, nbits - 1, false);
    ops.make(&E, 65, false);
    ASSERT_EQ(0, mpi_exp_mod(&X, &A, &E, &N, &RR));
    // R = 2^(32 x limbs of N)
    int limbs = (nbits + 31) / 32;
    Bn rr(BN_new()), one(BN_new()), n = to_bn(&N);
    BN_one(one.get());
    BN_lshift(rr.get(), one.get(), 64 * limbs);
    BN_nnmod(rr.get(), rr.get(), n.get(), ctx.get());
    expect_same(rr.get(), &RR, "R^2 mod N");
    // RR now holds a value, so this call takes the path that reuses it and must reach the same
    // result.
    ASSERT_EQ(0, mpi_exp_mod(&Y, &A, &E, &N, &RR));
    EXPECT_EQ(0, mpi_cmp_mpi(&X, &Y));
    // A filled cache is used as it is: a wrong one shows in the result.
    ASSERT_EQ(0, mpi_add_int(&RR, &RR, 1));
    ASSERT_EQ(0, mpi_exp_mod(&Y, &A, &E, &N, &RR));
    EXPECT_NE(0, mpi_cmp_mpi(&X, &Y));
  }
}

// ---- primes --------------------------------------------------------------------------------

TEST(MpiPrime, KnownPrimesAndComposites) {
  struct Case {
    const char* hex;
    int status;
    const char* what;
  };
  // 2 is expected to be rejected, as the test counts even numbers as composite. The Carmichael
  // numbers and strong pseudoprimes would pass a weaker check, such as a Fermat test or a few
  // fixed small bases.
  const Case cases[] = {
      {"00", MPI_ERR_NOT_ACCEPTABLE, "0"},
      {"01", MPI_ERR_NOT_ACCEPTABLE, "1"},
      {"02", MPI_ERR_NOT_ACCEPTABLE, "2 (even)"},
      {"03", 0, "3"},
      {"09", MPI_ERR_NOT_ACCEPTABLE, "9"},
      {"03E5", 0, "997, by trial division"},
      {"03E7", MPI_ERR_NOT_ACCEPTABLE, "999"},
      {"03F1", 0, "1009, first Miller-Rabin case"},
      {"0231", MPI_ERR_NOT_ACCEPTABLE, "561, Carmichael"},
      {"A051", MPI_ERR_NOT_ACCEPTABLE, "41041, Carmichael"},
      {"0C97B1", MPI_ERR_NOT_ACCEPTABLE, "825265, Carmichael"},
      {"07FF", MPI_ERR_NOT_ACCEPTABLE, "2047, strong pseudoprime to base 2"},
      {"BFA1B2E7", MPI_ERR_NOT_ACCEPTABLE, "3215031751, strong pseudoprime to bases 2, 3, 5, 7"},
      {"-03E5", 0, "-997: the sign is ignored"},
      {"7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", 0, "2^127 - 1"},
      {"0100000000000000000000000000000001", MPI_ERR_NOT_ACCEPTABLE, "2^128 + 1"},

  };
  for (const Case& c : cases) {
    Num X(c.hex);
    // The test works on the magnitude, so a negative input must come back with its sign intact.
    int sign = X.s;
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.status, mpi_is_prime(&X, platform_rng, nullptr)) << c.what;
    EXPECT_EQ(sign, X.s) << c.what;
  }
  const std::string ones(1024, 'F');  // 2^4096 - 1: divisible by 3
  Num X(ones.c_str());
  EXPECT_EQ(MPI_ERR_NOT_ACCEPTABLE, mpi_is_prime(&X, platform_rng, nullptr));
}

TEST(MpiPrime, PrimesOfKnownFormsAgainstOpenSsl) {
  // Random odd numbers of a few sizes: our verdict must match OpenSSL's.
  Operands ops(9);
  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  int primes = 0;
  for (int i = 0; i < 400; ++i) {
    Num X;
    ops.make(&X, 12 + static_cast<int>(ops.next() % 300), false);
    // Even numbers would be settled at once; forcing the low bit makes the comparison exercise the
    // real test.
    X.p[0] |= 1;
    Bn x = to_bn(&X);
    int want = BN_check_prime(x.get(), ctx.get(), nullptr);
    int got = mpi_is_prime(&X, platform_rng, nullptr);
    EXPECT_EQ(want == 1 ? 0 : MPI_ERR_NOT_ACCEPTABLE, got) << bn_hex(x.get());
    primes += want == 1;
  }
  // Makes sure that the accepting side was tested too, since most random odd numbers of these
  // sizes are composite.
  EXPECT_GT(primes, 5);
}

// A generator that hands out zero bytes first: candidates start with leading zeros.
struct ZeroFirst {
  size_t zeros;
};
// Zeroes the end of the buffer, at most `len` bytes per call, and carries the rest over to the
// next one.
int zero_first_rng(void* ctx, uint8_t* out, size_t len) {
  auto* z = static_cast<ZeroFirst*>(ctx);
  if (!plat::random_bytes(out, len)) return MPI_ERR_RANDOM;
  size_t n = std::min(z->zeros, len);
  std::memset(out + len - n, 0, n);  // the top bytes of the candidate
  z->zeros -= n;
  return 0;
}

int failing_rng(void*, uint8_t*, size_t) { return MPI_ERR_RANDOM; }

TEST(MpiPrime, GeneratedPrimesHaveTheExactLength) {
  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  // 3 is the smallest length allowed, and 31, 32 and 33 surround a limb boundary. One extra bit is
  // accepted because the search may step past a power of two.
  for (int bits : {3, 4, 17, 31, 32, 33, 64, 100, 256, 512}) {
    Num X;
    ASSERT_EQ(0, mpi_gen_prime(&X, bits, 0, platform_rng, nullptr));
    int got = mpi_msb(&X);
    EXPECT_TRUE(got == bits || got == bits + 1) << bits;
    Bn x = to_bn(&X);
    EXPECT_EQ(1, BN_check_prime(x.get(), ctx.get(), nullptr)) << bits;
  }
  // 64 zero bytes are as many as a 512-bit candidate has, so a fill of that size comes out
  // entirely zero. The prime must still reach the requested length.
  for (size_t zeros : {1u, 4u, 64u}) {
    ZeroFirst z{zeros};
    Num X;
    ASSERT_EQ(0, mpi_gen_prime(&X, 512, 0, zero_first_rng, &z));
    EXPECT_GE(mpi_msb(&X), 512) << zeros << " leading zero bytes";
  }
  Num X;
  EXPECT_EQ(MPI_ERR_BAD_INPUT, mpi_gen_prime(&X, 2, 0, platform_rng, nullptr));
  EXPECT_EQ(MPI_ERR_RANDOM, mpi_gen_prime(&X, 64, 0, failing_rng, nullptr));
  Num big("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFF61");  // a prime above 997: testing needs random bases
  EXPECT_EQ(MPI_ERR_RANDOM, mpi_is_prime(&big, failing_rng, nullptr));
}

TEST(MpiPrime, SafePrimes) {
  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  for (int bits : {16, 64, 128, 256}) {
    Num X, Y;
    ASSERT_EQ(0, mpi_gen_prime(&X, bits, 1, platform_rng, nullptr));
    EXPECT_GE(mpi_msb(&X), bits);
    // X is odd, so after subtracting 1 the shift drops a zero bit and Y is exactly (X - 1) / 2; 23
    // would give 11.
    ASSERT_EQ(0, mpi_sub_int(&Y, &X, 1));
    ASSERT_EQ(0, mpi_shift_r(&Y, 1));
    Bn x = to_bn(&X), y = to_bn(&Y);
    EXPECT_EQ(1, BN_check_prime(x.get(), ctx.get(), nullptr)) << bits;
    EXPECT_EQ(1, BN_check_prime(y.get(), ctx.get(), nullptr)) << bits;
  }
}

// ---- memory ------------------------------------------------------------------------------

TEST(MpiMemory, InitFreeGrowAndLimits) {
  // Bare structs are used instead of the wrapper because init and free are themselves under test,
  // including their lists of several numbers.
  mpi a, b, c;
  mpi_init(&a, &b, &c, nullptr);
  EXPECT_EQ(1, a.s);
  EXPECT_EQ(0, c.n);
  EXPECT_EQ(nullptr, b.p);
  ASSERT_EQ(0, mpi_lset(&a, -5));
  // Growing must keep the value and the sign, and the added limbs must read as zero.
  ASSERT_EQ(0, mpi_grow(&a, 10));
  EXPECT_EQ(10, a.n);
  EXPECT_EQ(5u, a.p[0]);
  EXPECT_EQ(0u, a.p[9]);
  EXPECT_EQ(-1, a.s);
  ASSERT_EQ(0, mpi_lset(&b, 7));
  mpi_swap(&a, &b);
  EXPECT_EQ(0, mpi_cmp_int(&a, 7));
  EXPECT_EQ(0, mpi_cmp_int(&b, -5));
  // One limb past the limit has to fail, and so does shifting 7 left by 2^25 bits, as the result
  // would need more limbs than allowed. The shift count itself still fits an int.
  EXPECT_EQ(MPI_ERR_ALLOC, mpi_grow(&c, MPI_MAX_LIMBS + 1));
  EXPECT_EQ(MPI_ERR_ALLOC, mpi_shift_l(&a, MPI_MAX_LIMBS * 32));
  EXPECT_EQ(MPI_ERR_BAD_INPUT, mpi_shift_l(&a, -1));
  mpi_free(&a, &b, &c, nullptr);
  EXPECT_EQ(nullptr, a.p);
  EXPECT_EQ(0, b.n);
  EXPECT_EQ(1, b.s);
}

TEST(MpiMemory, BitQueries) {
  // x is 2^32: its only set bit has index 32, so its length is 33 bits and it takes 5 bytes. Zero
  // gives 0 for all three queries, so a lowest-bit index of 0 does not by itself mean that the
  // number is odd.
  Num zero, one(1), x("0100000000");
  EXPECT_EQ(0, mpi_msb(&zero));
  EXPECT_EQ(0, mpi_size(&zero));
  EXPECT_EQ(0, mpi_lsb(&zero));
  EXPECT_EQ(1, mpi_msb(&one));
  EXPECT_EQ(33, mpi_msb(&x));
  EXPECT_EQ(32, mpi_lsb(&x));
  EXPECT_EQ(5, mpi_size(&x));
  EXPECT_EQ(0, mpi_cmp_int(&zero, 0));
  Num nz(0);
  nz.s = -1;
  EXPECT_EQ(0, mpi_cmp_mpi(&nz, &zero)) << "zeros compare equal whatever their sign";
}

}  // namespace
