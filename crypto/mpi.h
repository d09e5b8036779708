// Multi-precision signed integers: the arithmetic under the `bignum` script library
// (RSA key generation, modular exponentiation, conversions to text and bytes).
//
// Every operation returns a status (MPI_OK or one of the codes below) and writes its
// result into a caller-owned number; none raises or aborts. Outputs may alias inputs.
// Limbs are wiped before memory is released, so key material does not linger.
#pragma once

#include <cstddef>
#include <cstdint>

// Status codes. The script library prints them, so their values are fixed.
constexpr int MPI_OK = 0;
constexpr int MPI_ERR_ALLOC = 1;                // out of memory while growing a number
constexpr int MPI_ERR_BAD_INPUT = -4;           // radix, modulus or bit count unusable
constexpr int MPI_ERR_INVALID_CHARACTER = -6;   // character outside the radix in text
constexpr int MPI_ERR_BUFFER_TOO_SMALL = -8;    // output buffer too small
constexpr int MPI_ERR_NEGATIVE_VALUE = -10;     // |A| - |B| with |B| > |A|; negative modulus
constexpr int MPI_ERR_DIVISION_BY_ZERO = -12;
constexpr int MPI_ERR_NOT_ACCEPTABLE = -14;     // no inverse exists; candidate not prime
constexpr int MPI_ERR_RANDOM = -16;             // the random source failed

// Largest number of limbs a number may grow to (32 Mbit); beyond it growing fails with
// MPI_ERR_ALLOC, so bit counts always fit an int.
constexpr int MPI_MAX_LIMBS = 1 << 20;

// {1, 0, null} is 0. Zero may also be stored with zero limbs and either sign; all
// zeros compare equal. Results this library computes never carry a negative zero.
struct mpi {
  int32_t s;    // 1 or -1
  int32_t n;    // number of limbs allocated
  uint32_t* p;  // limbs, least significant first
};

// Fills `out` with `len` random bytes; 0 on success, anything else is a failure that
// the caller passes on (MPI_ERR_RANDOM is the natural choice).
using mpi_rng = int (*)(void* ctx, uint8_t* out, size_t len);

// ---- management ---------------------------------------------------------------

// Both take a list of numbers ended by nullptr: mpi_init(&a, &b, nullptr).
void mpi_init(mpi* X, ...);
// Wipes the limbs, releases them and resets each number to {1, 0, null}.
void mpi_free(mpi* X, ...);

// A temporary number (0 at first), released and wiped however its scope is left.
struct MpiTmp : mpi {
  MpiTmp() : mpi{1, 0, nullptr} {}
  ~MpiTmp() { mpi_free(this, nullptr); }
  MpiTmp(const MpiTmp&) = delete;
  MpiTmp& operator=(const MpiTmp&) = delete;
};

int mpi_grow(mpi* X, int nblimbs);      // at least `nblimbs` limbs; new ones are 0
int mpi_copy(mpi* X, const mpi* Y);
void mpi_swap(mpi* X, mpi* Y);
int mpi_lset(mpi* X, int32_t z);
int mpi_lsb(const mpi* X);              // index of the lowest set bit (0 for 0)
int mpi_msb(const mpi* X);              // bit length (0 for 0)
int mpi_size(const mpi* X);             // byte length of |X|

// ---- conversions -----------------------------------------------------------------

// Radix 2..16, digits of either case; a leading '-' makes the number negative. An
// empty text is 0.
int mpi_read_string(mpi* X, int radix, const char* s, size_t len);
// Writes the digits and a terminating NUL into `s`, whose size is *slen. Radix 16
// writes two upper-case digits per byte from the most significant non-zero byte (0 is
// "00"). A negative number gets a leading '-'. When the buffer may be too small the
// size to provide is stored in *slen and MPI_ERR_BUFFER_TOO_SMALL returned; on success
// *slen is the text length without the NUL.
int mpi_write_string(const mpi* X, int radix, char* s, size_t* slen);
int mpi_read_binary(mpi* X, const uint8_t* buf, size_t len);   // big-endian, unsigned
// |X| big-endian into exactly `len` bytes, left-filled with zeros.
int mpi_write_binary(const mpi* X, uint8_t* buf, size_t len);

// ---- arithmetic ---------------------------------------------------------------------

int mpi_shift_l(mpi* X, int count);     // the sign is kept; count >= 0
int mpi_shift_r(mpi* X, int count);     // shifts |X|: truncates toward zero

int mpi_cmp_abs(const mpi* X, const mpi* Y);   // -1, 0 or 1
int mpi_cmp_mpi(const mpi* X, const mpi* Y);
int mpi_cmp_int(const mpi* X, int32_t z);

int mpi_add_abs(mpi* X, const mpi* A, const mpi* B);   // |A| + |B|
int mpi_sub_abs(mpi* X, const mpi* A, const mpi* B);   // |A| - |B|, MPI_ERR_NEGATIVE_VALUE if < 0
int mpi_add_mpi(mpi* X, const mpi* A, const mpi* B);
int mpi_sub_mpi(mpi* X, const mpi* A, const mpi* B);
int mpi_add_int(mpi* X, const mpi* A, int32_t b);
int mpi_sub_int(mpi* X, const mpi* A, int32_t b);
int mpi_mul_mpi(mpi* X, const mpi* A, const mpi* B);
int mpi_mul_int(mpi* X, const mpi* A, uint32_t b);

// A = Q * B + R, truncating: Q has the sign of A * B, R the sign of A. Q or R may be
// nullptr. Q and R must be different numbers.
int mpi_div_mpi(mpi* Q, mpi* R, const mpi* A, const mpi* B);
int mpi_div_int(mpi* Q, mpi* R, const mpi* A, int32_t b);
// 0 <= R < B; a negative B gives MPI_ERR_NEGATIVE_VALUE.
int mpi_mod_mpi(mpi* R, const mpi* A, const mpi* B);
int mpi_mod_int(uint32_t* r, const mpi* A, int32_t b);

// X = A^E mod N for N positive and odd and E >= 0 (else MPI_ERR_BAD_INPUT); X is in
// 0..N-1. RR, when not null, caches R^2 mod N with R = 2^(32 x significant limbs of
// N): an RR holding no limbs is filled, one holding a value is used as it is, so it
// must only be passed again with the same N.
int mpi_exp_mod(mpi* X, const mpi* A, const mpi* E, const mpi* N, mpi* RR);

int mpi_gcd(mpi* G, const mpi* A, const mpi* B);       // of |A| and |B|, >= 0
// X = A^-1 mod N in 0..N-1. N <= 1 gives MPI_ERR_BAD_INPUT, gcd(A, N) != 1
// MPI_ERR_NOT_ACCEPTABLE.
int mpi_inv_mod(mpi* X, const mpi* A, const mpi* N);

// 0 when |X| is probably prime, MPI_ERR_NOT_ACCEPTABLE when composite (0, 1 and
// even numbers are composite), or the error of the random source.
int mpi_is_prime(const mpi* X, mpi_rng f_rng, void* p_rng);
// A random probable prime of `nbits` bits (at least 3; one more when the search
// crosses a power of two). With `dh_flag`, (X - 1) / 2 is prime as well.
int mpi_gen_prime(mpi* X, int nbits, int dh_flag, mpi_rng f_rng, void* p_rng);
