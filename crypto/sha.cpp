/*
 * Computes SHA-1 and SHA-2 digests, and builds HMAC-SHA1 and PBKDF2 on top of them. A context goes
 * through reset, any number of inputs, then result: input counts bits and buffers a partial block,
 * whole blocks go to the round functions, and result pads once and writes out the hash words.
 * Templates hold that logic for the three context types, while small overloads supply what differs
 * between them. The round functions are reached through one process-wide table, chosen from the
 * CPU's features on first use.
 */
#include "crypto/sha.h"
#include "runtime/byteorder.h"

#include <cstring>

namespace {

// ---- helpers ---------------------------------------------------------------

inline uint32_t rotl32(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
// n must lie in 1..31: a count of 0 would make the other shift a full 32 bits, which is undefined.
inline uint32_t rotr32(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
// Same rule for 64 bits: n in 1..63.
inline uint64_t rotr64(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

// Not optimised away, unlike a memset of memory that is about to die.
void wipe(void* p, size_t n) {
  // Volatile stores count as observable behaviour, so the compiler has to keep them.
  volatile uint8_t* v = static_cast<volatile uint8_t*>(p);
  while (n--) *v++ = 0;
}

// Bitwise select: where x has a 1 the result is y's bit, otherwise z's. With x = 1, z ^ (y ^ z)
// leaves y; with x = 0 the mask clears the term and leaves z.
inline uint32_t ch(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }
// Bitwise majority: for x = 1, y = 0, z = 1 the first term is 0 and the second is 1 & 1, giving 1.
inline uint32_t maj(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (z & (x | y)); }
inline uint64_t ch(uint64_t x, uint64_t y, uint64_t z) { return z ^ (x & (y ^ z)); }

// ---- SHA-1 compression -------------------------------------------------------

// Rounds are written out with constant indices so the schedule and the variable
// rotation cost no moves; W holds the last 16 schedule words.
#define SHA1_W(i)                                                                        \
  ((i) < 16 ? W[(i)&15]                                                                  \
            : (W[(i)&15] = rotl32(W[((i)-3) & 15] ^ W[((i)-8) & 15] ^ W[((i)-14) & 15] ^ \
                                      W[(i)&15],                                         \
                                  1)))
// No values move between variables: e receives what the standard calls the new a, and b is rotated
// in place to serve as the next c. SHA1_W overwrites its slot from round 16 on, so each index must
// be expanded once and in ascending order.
#define SHA1_R(a, b, c, d, e, f, k, i)           \
  e += rotl32(a, 5) + f(b, c, d) + k + SHA1_W(i); \
  b = rotl32(b, 30)
// Each round passes the names shifted by one place, so the variable just written as e is read as a
// next. After five rounds the names line up again and the next group can start from a, b, c, d, e.
#define SHA1_R5(f, k, i)              \
  SHA1_R(a, b, c, d, e, f, k, i);     \
  SHA1_R(e, a, b, c, d, f, k, i + 1); \
  SHA1_R(d, e, a, b, c, f, k, i + 2); \
  SHA1_R(c, d, e, a, b, f, k, i + 3); \
  SHA1_R(b, c, d, e, a, f, k, i + 4)

// The three round functions share one signature so that SHA1_R5 can take any of them as f.
inline uint32_t f_ch(uint32_t x, uint32_t y, uint32_t z) { return ch(x, y, z); }
inline uint32_t f_parity(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t f_maj(uint32_t x, uint32_t y, uint32_t z) { return maj(x, y, z); }

// Forced inlining matters for the dispatch below: the body has to be compiled inside each wrapper
// to pick up that wrapper's target instructions. A separate shared copy would use the baseline
// set.
#define ALWAYS_INLINE inline __attribute__((always_inline))

// Updates h in place from blocks * 64 bytes at p. Zero blocks leave h unchanged.
ALWAYS_INLINE void sha1_body(uint32_t h[5], const uint8_t* p, size_t blocks) {
  for (; blocks; --blocks, p += 64) {
    uint32_t W[16];
    // The standard reads message words big-endian: bytes 61 62 63 80 become 0x61626380 on any
    // host.
    for (int i = 0; i < 16; ++i) W[i] = load_be32(p + 4 * i);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    // Function and constant change together every 20 rounds: choice for 0-19, parity for 20-39,
    // majority for 40-59, parity again for 60-79.
    SHA1_R5(f_ch, 0x5A827999u, 0);
    SHA1_R5(f_ch, 0x5A827999u, 5);
    SHA1_R5(f_ch, 0x5A827999u, 10);
    SHA1_R5(f_ch, 0x5A827999u, 15);
    SHA1_R5(f_parity, 0x6ED9EBA1u, 20);
    SHA1_R5(f_parity, 0x6ED9EBA1u, 25);
    SHA1_R5(f_parity, 0x6ED9EBA1u, 30);
    SHA1_R5(f_parity, 0x6ED9EBA1u, 35);
    SHA1_R5(f_maj, 0x8F1BBCDCu, 40);
    SHA1_R5(f_maj, 0x8F1BBCDCu, 45);
    SHA1_R5(f_maj, 0x8F1BBCDCu, 50);
    SHA1_R5(f_maj, 0x8F1BBCDCu, 55);
    SHA1_R5(f_parity, 0xCA62C1D6u, 60);
    SHA1_R5(f_parity, 0xCA62C1D6u, 65);
    SHA1_R5(f_parity, 0xCA62C1D6u, 70);
    SHA1_R5(f_parity, 0xCA62C1D6u, 75);
    // Adding the old state back, modulo 2^32, chains this block to the next; without it the rounds
    // could be run backwards.
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
  }
}

// ---- SHA-256 compression -----------------------------------------------------

constexpr uint32_t K256[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// The capital-S functions mix the working variables a and e; the small-s ones below expand the
// message schedule.
inline uint32_t S0_256(uint32_t x) { return rotr32(x, 2) ^ rotr32(x, 13) ^ rotr32(x, 22); }
inline uint32_t S1_256(uint32_t x) { return rotr32(x, 6) ^ rotr32(x, 11) ^ rotr32(x, 25); }
// The last term is a plain shift, not a rotation, so its low bits are dropped.
inline uint32_t s0_256(uint32_t x) { return rotr32(x, 7) ^ rotr32(x, 18) ^ (x >> 3); }
inline uint32_t s1_256(uint32_t x) { return rotr32(x, 17) ^ rotr32(x, 19) ^ (x >> 10); }

// Slot i & 15 still holds the word from 16 rounds back, which is why += completes the recurrence.
// For i = 16 it is W[0] += s1(W[14]) + W[9] + s0(W[1]). As in SHA-1, every index must be expanded
// once and in order.
#define SHA2_W(i, s0, s1) \
  ((i) < 16 ? W[(i)&15]   \
            : (W[(i)&15] += s1(W[((i)-2) & 15]) + W[((i)-7) & 15] + s0(W[((i)-15) & 15])))
// Maj(a, b, c) = b ^ ((a ^ b) & (b ^ c)), and this round's a ^ b is the next
// round's b ^ c: one operation fewer per round.
#define SHA2_R(a, b, c, d, e, f, g, h, i, K, S0, S1, s0, s1)  \
  t = h + S1(e) + ch(e, f, g) + K[i] + SHA2_W(i, s0, s1);   \
  ab = a ^ b;                                               \
  d += t;                                                   \
  h = t + S0(a) + (b ^ (ab & bc));                          \
  bc = ab
// Eight rounds bring the rotated names back to their starting places. The macro expects a to h, t,
// ab, bc and W in the enclosing scope, and bc must equal b ^ c on entry; each round leaves it
// right for the next.
#define SHA2_R8(i, K, S0, S1, s0, s1)                           \
  SHA2_R(a, b, c, d, e, f, g, h, i, K, S0, S1, s0, s1);         \
  SHA2_R(h, a, b, c, d, e, f, g, i + 1, K, S0, S1, s0, s1);     \
  SHA2_R(g, h, a, b, c, d, e, f, i + 2, K, S0, S1, s0, s1);     \
  SHA2_R(f, g, h, a, b, c, d, e, i + 3, K, S0, S1, s0, s1);     \
  SHA2_R(e, f, g, h, a, b, c, d, i + 4, K, S0, S1, s0, s1);     \
  SHA2_R(d, e, f, g, h, a, b, c, i + 5, K, S0, S1, s0, s1);     \
  SHA2_R(c, d, e, f, g, h, a, b, i + 6, K, S0, S1, s0, s1);     \
  SHA2_R(b, c, d, e, f, g, h, a, i + 7, K, S0, S1, s0, s1)
#define SHA256_R8(i) SHA2_R8(i, K256, S0_256, S1_256, s0_256, s1_256)

// Serves SHA-224 as well, which differs in initial state and digest length but not in rounds.
ALWAYS_INLINE void sha256_body(uint32_t hs[8], const uint8_t* p, size_t blocks) {
  for (; blocks; --blocks, p += 64) {
    uint32_t W[16];
    for (int i = 0; i < 16; ++i) W[i] = load_be32(p + 4 * i);
    // bc is seeded by hand because round 0 has no earlier round to leave it a ^ b.
    uint32_t a = hs[0], b = hs[1], c = hs[2], d = hs[3], e = hs[4], f = hs[5], g = hs[6],
             h = hs[7], t, ab, bc = b ^ c;
    SHA256_R8(0);
    SHA256_R8(8);
    SHA256_R8(16);
    SHA256_R8(24);
    SHA256_R8(32);
    SHA256_R8(40);
    SHA256_R8(48);
    SHA256_R8(56);
    hs[0] += a;
    hs[1] += b;
    hs[2] += c;
    hs[3] += d;
    hs[4] += e;
    hs[5] += f;
    hs[6] += g;
    hs[7] += h;
  }
}

// ---- SHA-512 compression -----------------------------------------------------

constexpr uint64_t K512[80] = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc,
    0x3956c25bf348b538, 0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118,
    0xd807aa98a3030242, 0x12835b0145706fbe, 0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2,
    0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235, 0xc19bf174cf692694,
    0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5,
    0x983e5152ee66dfab, 0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4,
    0xc6e00bf33da88fc2, 0xd5a79147930aa725, 0x06ca6351e003826f, 0x142929670a0e6e70,
    0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed, 0x53380d139d95b3df,
    0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30,
    0xd192e819d6ef5218, 0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8,
    0x19a4c116b8d2d0c8, 0x1e376c085141ab53, 0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8,
    0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373, 0x682e6ff3d6b2b8a3,
    0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b,
    0xca273eceea26619c, 0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178,
    0x06f067aa72176fba, 0x0a637dc5a2c898a6, 0x113f9804bef90dae, 0x1b710b35131c471b,
    0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc, 0x431d67c49c100d4c,
    0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817,
};

inline uint64_t S0_512(uint64_t x) { return rotr64(x, 28) ^ rotr64(x, 34) ^ rotr64(x, 39); }
inline uint64_t S1_512(uint64_t x) { return rotr64(x, 14) ^ rotr64(x, 18) ^ rotr64(x, 41); }
inline uint64_t s0_512(uint64_t x) { return rotr64(x, 1) ^ rotr64(x, 8) ^ (x >> 7); }
inline uint64_t s1_512(uint64_t x) { return rotr64(x, 19) ^ rotr64(x, 61) ^ (x >> 6); }

#define SHA512_R8(i) SHA2_R8(i, K512, S0_512, S1_512, s0_512, s1_512)

// Same structure as the 256-bit body, with 128-byte blocks, 64-bit words and 80 rounds; SHA-384
// shares it.
ALWAYS_INLINE void sha512_body(uint64_t hs[8], const uint8_t* p, size_t blocks) {
  for (; blocks; --blocks, p += 128) {
    uint64_t W[16];
    for (int i = 0; i < 16; ++i) W[i] = load_be64(p + 8 * i);
    // The 64-bit variables also select the 64-bit ch overload inside the shared round macro.
    uint64_t a = hs[0], b = hs[1], c = hs[2], d = hs[3], e = hs[4], f = hs[5], g = hs[6],
             h = hs[7], t, ab, bc = b ^ c;
    SHA512_R8(0);
    SHA512_R8(8);
    SHA512_R8(16);
    SHA512_R8(24);
    SHA512_R8(32);
    SHA512_R8(40);
    SHA512_R8(48);
    SHA512_R8(56);
    SHA512_R8(64);
    SHA512_R8(72);
    hs[0] += a;
    hs[1] += b;
    hs[2] += c;
    hs[3] += d;
    hs[4] += e;
    hs[5] += f;
    hs[6] += g;
    hs[7] += h;
  }
}

// ---- dispatch ------------------------------------------------------------------

// The same rounds compiled twice: with BMI2 the rotations become three-operand
// rorx, which shortens the round's dependency chain by about a fifth.
struct block_fns {
  // In all three pointers the last argument counts blocks, not bytes.
  void (*sha1)(uint32_t*, const uint8_t*, size_t);
  void (*sha256)(uint32_t*, const uint8_t*, size_t);
  void (*sha512)(uint64_t*, const uint8_t*, size_t);
};

// These wrappers give the inlined bodies an address for the table, built for the file's default
// target.
void sha1_plain(uint32_t* h, const uint8_t* p, size_t n) { sha1_body(h, p, n); }
void sha256_plain(uint32_t* h, const uint8_t* p, size_t n) { sha256_body(h, p, n); }
void sha512_plain(uint64_t* h, const uint8_t* p, size_t n) { sha512_body(h, p, n); }

#if defined(__x86_64__) && defined(__GNUC__)
// The target attribute and the CPU builtins used below are GNU extensions, and BMI is an x86
// feature, hence the double condition.
#define HAVE_BMI2_PATH 1
// The attribute covers this function alone, so the rest of the file keeps the baseline instruction
// set. Calling it on a CPU without BMI and BMI2 would fault, so it is reached only through
// pick_block_fns.
__attribute__((target("bmi,bmi2"))) void sha1_bmi2(uint32_t* h, const uint8_t* p, size_t n) {
  sha1_body(h, p, n);
}
__attribute__((target("bmi,bmi2"))) void sha256_bmi2(uint32_t* h, const uint8_t* p, size_t n) {
  sha256_body(h, p, n);
}
__attribute__((target("bmi,bmi2"))) void sha512_bmi2(uint64_t* h, const uint8_t* p, size_t n) {
  sha512_body(h, p, n);
}
#endif

block_fns pick_block_fns() {
#ifdef HAVE_BMI2_PATH
  // Needed when a digest is computed during static initialisation, before the runtime's own CPU
  // detection may have run.
  __builtin_cpu_init();
  // Both features are tested because the wrappers enable both and the compiler may emit either.
  if (__builtin_cpu_supports("bmi2") && __builtin_cpu_supports("bmi"))
    return {sha1_bmi2, sha256_bmi2, sha512_bmi2};
#endif
  return {sha1_plain, sha256_plain, sha512_plain};
}

// The local static is filled on first use, and C++ makes concurrent first calls wait for it. It is
// returned by reference so that sha_force_portable_rounds can replace the entries.
block_fns& fns() {
  static block_fns f = pick_block_fns();
  return f;
}

void sha1_blocks(uint32_t h[5], const uint8_t* p, size_t n) { fns().sha1(h, p, n); }
void sha256_blocks(uint32_t h[8], const uint8_t* p, size_t n) { fns().sha256(h, p, n); }
void sha512_blocks(uint64_t h[8], const uint8_t* p, size_t n) { fns().sha512(h, p, n); }

// ---- shared context logic (RFC 4634 semantics) -------------------------------

// Adds `length` bytes to the bit counter; false when it overflows.
bool add_length(sha1_ctx* c, size_t length) {
  // The first test keeps length * 8 from wrapping; the second compares with the room left, so the
  // sum cannot wrap either. With the counter at 2^64 - 8, one more byte needs 8 bits where 7
  // remain, and the counter stays as it was.
  if (length > UINT64_MAX / 8 || uint64_t(length) * 8 > UINT64_MAX - c->length) return false;
  c->length += uint64_t(length) * 8;
  return true;
}
bool add_length(sha256_ctx* c, size_t length) {
  if (length > UINT64_MAX / 8 || uint64_t(length) * 8 > UINT64_MAX - c->length) return false;
  c->length += uint64_t(length) * 8;
  return true;
}
bool add_length(sha512_ctx* c, size_t length) {
  // Multiplying by 8 pushes the top three bits of length into the high half.
  uint64_t lo = uint64_t(length) << 3, hi = uint64_t(length) >> 61;
  uint64_t new_lo = c->length_low + lo;
  // An unsigned sum smaller than an addend has wrapped, so this adds the carry. A low half of 2^64
  // - 8 plus 16 bits gives 8, which is below 16, and carries 1.
  hi += new_lo < lo;
  // Nothing has been stored yet, so a refused length leaves both halves intact.
  if (hi > UINT64_MAX - c->length_high) return false;
  c->length_low = new_lo;
  c->length_high += hi;
  return true;
}

void put_length(sha1_ctx* c, uint8_t* p) { store_be64(p, c->length); }
void put_length(sha256_ctx* c, uint8_t* p) { store_be64(p, c->length); }
// High half first, since the 128-bit length is big-endian as a whole.
void put_length(sha512_ctx* c, uint8_t* p) {
  store_be64(p, c->length_high);
  store_be64(p + 8, c->length_low);
}
void clear_length(sha1_ctx* c) { c->length = 0; }
void clear_length(sha256_ctx* c) { c->length = 0; }
void clear_length(sha512_ctx* c) { c->length_high = c->length_low = 0; }

// These overloads let the templates below pick the compression function from the context type.
void blocks(sha1_ctx* c, const uint8_t* p, size_t n) { sha1_blocks(c->hash, p, n); }
void blocks(sha256_ctx* c, const uint8_t* p, size_t n) { sha256_blocks(c->hash, p, n); }
void blocks(sha512_ctx* c, const uint8_t* p, size_t n) { sha512_blocks(c->hash, p, n); }

template <class Ctx>
int input(Ctx* c, const uint8_t* bytes, size_t length) {
  constexpr size_t B = sizeof c->block;
  // Comes before the null checks, so an empty input succeeds even with a null pointer;
  // hmac_sha1_mac passes nullptr with length 0.
  if (!length) return sha_success;
  if (!c || !bytes) return sha_null;
  // Adding data after the digest was produced is an error that sticks: later inputs with data and
  // later results fail until the next reset.
  if (c->computed) return c->corrupted = sha_state_error;
  if (c->corrupted) return c->corrupted;
  if (!add_length(c, length)) return c->corrupted = sha_input_too_long;
  // Tops up a partial block first. With 60 bytes held, a 64-byte block and 10 arriving, 4 complete
  // the block, it is compressed, and 6 carry on below.
  if (c->index) {
    size_t take = B - size_t(c->index);
    if (take > length) take = length;
    memcpy(c->block + c->index, bytes, take);
    c->index = int16_t(c->index + take);
    bytes += take;
    length -= take;
    // Returning here, or compressing a full block, keeps index below B between calls, which
    // finalize relies on.
    if (size_t(c->index) < B) return sha_success;
    blocks(c, c->block, 1);
    c->index = 0;
  }
  if (length >= B) {  // whole blocks straight from the caller's bytes
    size_t n = length / B;
    blocks(c, bytes, n);
    bytes += n * B;
    length -= n * B;
  }
  // Fewer than B bytes remain, possibly none, and the buffer is empty at this point.
  memcpy(c->block, bytes, length);
  c->index = int16_t(length);
  return sha_success;
}

// Pads with 0x80, zeros and the big-endian bit length, then clears the message
// state: the block may hold secret bytes.
template <class Ctx>
void finalize(Ctx* c) {
  constexpr size_t B = sizeof c->block, L = B / 8;  // length field: 8 or 16 bytes
  size_t i = size_t(c->index);
  // There is room for this byte because input never leaves a full block behind.
  c->block[i++] = 0x80;
  // The length field needs the last L bytes. For 64-byte blocks, 55 buffered bytes give i = 56 and
  // just fit; 56 give i = 57, so this block is zero-filled and compressed and the length goes into
  // another one.
  if (i > B - L) {
    memset(c->block + i, 0, B - i);
    blocks(c, c->block, 1);
    i = 0;
  }
  memset(c->block + i, 0, B - L - i);
  // Must precede clear_length, which zeroes the counter.
  put_length(c, c->block + B - L);
  blocks(c, c->block, 1);
  wipe(c->block, B);
  clear_length(c);
  c->index = 0;
  // The hash words are kept, so result can be called again without padding twice.
  c->computed = 1;
}

template <class Ctx>
int result(Ctx* c, uint8_t* digest, int size) {
  if (!c || !digest) return sha_null;
  if (c->corrupted) return c->corrupted;
  // Padding happens on the first call; repeated calls write the same digest.
  if (!c->computed) finalize(c);
  // Bytes leave each word from its most significant end. For 4-byte words, digest[5] is from word
  // 1 shifted right by 8 * (3 - 1) = 16. A size below the full hash just stops early, which is how
  // SHA-224 and SHA-384 are truncated.
  constexpr size_t W = sizeof c->hash[0];
  for (int i = 0; i < size; ++i)
    digest[i] = uint8_t(c->hash[i / W] >> (8 * (W - 1 - i % W)));
  return sha_success;
}

template <class Ctx, class H>
int reset(Ctx* c, const H* initial) {
  if (!c) return sha_null;
  // Also clears the computed and corrupted marks, making reset the way to reuse a finished or
  // failed context.
  memset(c, 0, sizeof *c);
  // The copy length is that of the context's hash, so initial must hold as many words.
  memcpy(c->hash, initial, sizeof c->hash);
  return sha_success;
}

constexpr uint32_t H1[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
// A distinct initial state keeps SHA-224 from being a mere prefix of SHA-256; likewise for SHA-384
// and SHA-512.
constexpr uint32_t H224[8] = {0xc1059ed8, 0x367cd507, 0x3070dd17, 0xf70e5939,
                              0xffc00b31, 0x68581511, 0x64f98fa7, 0xbefa4fa4};
constexpr uint32_t H256[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                              0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
constexpr uint64_t H384[8] = {0xcbbb9d5dc1059ed8, 0x629a292a367cd507, 0x9159015a3070dd17,
                              0x152fecd8f70e5939, 0x67332667ffc00b31, 0x8eb44a8768581511,
                              0xdb0c2e0d64f98fa7, 0x47b5481dbefa4fa4};
constexpr uint64_t H512[8] = {0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b,
                              0xa54ff53a5f1d36f1, 0x510e527fade682d1, 0x9b05688c2b3e6c1f,
                              0x1f83d9abfb41bd6b, 0x5be0cd19137e2179};

}  // namespace

// ---- per-algorithm entry points ---------------------------------------------

void sha_force_portable_rounds(bool on) {
  // Affects the whole process, including messages in progress; both sets compute the same rounds,
  // so digests do not change. Passing false runs the CPU detection again.
  fns() = on ? block_fns{sha1_plain, sha256_plain, sha512_plain} : pick_block_fns();
}

int sha1_reset(sha1_ctx* c) { return reset(c, H1); }
int sha1_input(sha1_ctx* c, const uint8_t* b, size_t n) { return input(c, b, n); }
int sha1_result(sha1_ctx* c, uint8_t* d) { return result(c, d, sha1_hash_size); }

// SHA-224 uses the SHA-256 context, and the digest length comes from the function called, so reset
// and result must belong to the same algorithm.
int sha224_reset(sha256_ctx* c) { return reset(c, H224); }
int sha224_input(sha256_ctx* c, const uint8_t* b, size_t n) { return input(c, b, n); }
int sha224_result(sha256_ctx* c, uint8_t* d) { return result(c, d, sha224_hash_size); }

int sha256_reset(sha256_ctx* c) { return reset(c, H256); }
int sha256_input(sha256_ctx* c, const uint8_t* b, size_t n) { return input(c, b, n); }
int sha256_result(sha256_ctx* c, uint8_t* d) { return result(c, d, sha256_hash_size); }

int sha384_reset(sha512_ctx* c) { return reset(c, H384); }
int sha384_input(sha512_ctx* c, const uint8_t* b, size_t n) { return input(c, b, n); }
int sha384_result(sha512_ctx* c, uint8_t* d) { return result(c, d, sha384_hash_size); }

int sha512_reset(sha512_ctx* c) { return reset(c, H512); }
int sha512_input(sha512_ctx* c, const uint8_t* b, size_t n) { return input(c, b, n); }
int sha512_result(sha512_ctx* c, uint8_t* d) { return result(c, d, sha512_hash_size); }

// ---- unified interface --------------------------------------------------------

int usha_reset(usha_ctx* c, uint32_t which) {
  if (!c) return sha_null;
  // Stored even when unknown, so later input and result calls on this context also return
  // sha_bad_param.
  c->which = which;
  switch (which) {
    case sha_1: return sha1_reset(&c->ctx.s1);
    case sha_224: return sha224_reset(&c->ctx.s256);
    case sha_256: return sha256_reset(&c->ctx.s256);
    case sha_384: return sha384_reset(&c->ctx.s512);
    case sha_512: return sha512_reset(&c->ctx.s512);
    default: return sha_bad_param;
  }
}

int usha_input(usha_ctx* c, const uint8_t* bytes, size_t length) {
  if (!c) return sha_null;
  switch (c->which) {
    case sha_1: return input(&c->ctx.s1, bytes, length);
    case sha_224:
    case sha_256: return input(&c->ctx.s256, bytes, length);
    case sha_384:
    case sha_512: return input(&c->ctx.s512, bytes, length);
    default: return sha_bad_param;
  }
}

int usha_result(usha_ctx* c, uint8_t* digest) {
  if (!c) return sha_null;
  // Zero for an unknown algorithm, but the switch then returns an error before using it.
  int size = usha_hash_size(c->which);
  switch (c->which) {
    case sha_1: return result(&c->ctx.s1, digest, size);
    case sha_224:
    case sha_256: return result(&c->ctx.s256, digest, size);
    case sha_384:
    case sha_512: return result(&c->ctx.s512, digest, size);
    default: return sha_bad_param;
  }
}

int usha_hash_size(uint32_t which) {
  switch (which) {
    case sha_1: return sha1_hash_size;
    case sha_224: return sha224_hash_size;
    case sha_256: return sha256_hash_size;
    case sha_384: return sha384_hash_size;
    case sha_512: return sha512_hash_size;
    default: return 0;
  }
}

// digest must have room for usha_hash_size(which) bytes. The first failing step ends the work, and
// the context is wiped on that path too.
int usha_digest(uint32_t which, const uint8_t* bytes, size_t length, uint8_t* digest) {
  usha_ctx c;
  int rc = usha_reset(&c, which);
  if (rc == sha_success) rc = usha_input(&c, bytes, length);
  if (rc == sha_success) rc = usha_result(&c, digest);
  wipe(&c, sizeof c);
  return rc;
}

// ---- HMAC-SHA1 and PBKDF2 -------------------------------------------------------

namespace {

// RFC 2104 with B = 64: the inner and outer contexts after the padded key, so
// that PBKDF2 pays for the key once rather than per iteration.
struct hmac_sha1_keyed {
  // Treated as read-only once keyed: hmac_sha1_mac works on copies, so one key serves many
  // messages.
  sha1_ctx inner, outer;
};

void hmac_sha1_key(hmac_sha1_keyed* k, const uint8_t* key, size_t key_len) {
  // Zero-filled so that a shorter key is padded to the block size.
  uint8_t pad[64] = {};
  // A key over 64 bytes is replaced by its 20-byte digest followed by 44 zeros; one of exactly 64
  // is used as it stands.
  if (key_len > sizeof pad) {
    usha_digest(sha_1, key, key_len, pad);
  } else if (key_len) {
    memcpy(pad, key, key_len);
  }
  for (uint8_t& b : pad) b ^= 0x36;
  sha1_reset(&k->inner);
  sha1_input(&k->inner, pad, sizeof pad);
  // Undoes the inner mask and applies the outer one in a single step: a zero key byte is 0x36 here
  // and becomes 0x36 ^ 0x6A = 0x5C.
  for (uint8_t& b : pad) b ^= 0x36 ^ 0x5C;
  sha1_reset(&k->outer);
  sha1_input(&k->outer, pad, sizeof pad);
  wipe(pad, sizeof pad);
}

// mac = HMAC(key, a || b)
void hmac_sha1_mac(const hmac_sha1_keyed* k, const uint8_t* a, size_t a_len, const uint8_t* b,
                   size_t b_len, uint8_t mac[sha1_hash_size]) {
  // Starts from the saved state, so the key block is not compressed again.
  sha1_ctx c = k->inner;
  sha1_input(&c, a, a_len);
  sha1_input(&c, b, b_len);
  sha1_result(&c, mac);
  // mac now holds the inner digest and feeds the outer hash. Since a and b were consumed before
  // mac was written, either may be the same buffer as mac, as the PBKDF2 loop requires.
  c = k->outer;
  sha1_input(&c, mac, sha1_hash_size);
  sha1_result(&c, mac);
  wipe(&c, sizeof c);
}

}  // namespace

void hmac_sha1(const uint8_t* key, size_t key_len, const uint8_t* data, size_t data_len,
               uint8_t mac[sha1_hash_size]) {
  hmac_sha1_keyed k;
  hmac_sha1_key(&k, key, key_len);
  hmac_sha1_mac(&k, data, data_len, nullptr, 0, mac);
  wipe(&k, sizeof k);
}

// Each 20-byte output block is the XOR of a chain of HMACs: the first covers salt and block
// number, the others the previous HMAC. Bad arguments return -1 before dk is touched; an empty
// password is accepted, an empty salt is not. The size test rounds the block count up, so the
// 32-bit block number cannot wrap.
int pkcs5_pbkdf2(const uint8_t* password, size_t password_len, const uint8_t* salt,
                 size_t salt_len, uint64_t iterations, uint8_t* dk, size_t dk_len) {
  // RFC 2898 5.2: dkLen above (2^32 - 1) * hLen is "derived key too long".
  if (!iterations || !dk_len || !salt_len || !salt || !dk || (!password && password_len) ||
      dk_len / sha1_hash_size > 0xFFFFFFFFu - (dk_len % sha1_hash_size != 0))
    return -1;
  hmac_sha1_keyed k;
  hmac_sha1_key(&k, password, password_len);
  uint8_t u[sha1_hash_size], t[sha1_hash_size], block_no[4];
  // Block numbers start at 1. A dk_len of 50 takes three blocks, contributing 20, 20 and 10 bytes.
  for (uint32_t i = 1; dk_len; ++i) {
    store_be32(block_no, i);
    hmac_sha1_mac(&k, salt, salt_len, block_no, 4, u);
    memcpy(t, u, sizeof t);
    // Starts at 1 because t already holds the first HMAC; with one iteration the loop does not
    // run.
    for (uint64_t j = 1; j < iterations; ++j) {
      // Costs two compressions, one inner and one outer, because the padded key is already
      // absorbed.
      hmac_sha1_mac(&k, u, sizeof u, nullptr, 0, u);
      for (int b = 0; b < sha1_hash_size; ++b) t[b] ^= u[b];
    }
    // The last block may be cut short; the rest of t is discarded.
    size_t n = dk_len < sizeof t ? dk_len : sizeof t;
    memcpy(dk, t, n);
    dk += n;
    dk_len -= n;
  }
  // k, u and t all derive from the password, and t may hold key bytes the caller did not ask for.
  wipe(&k, sizeof k);
  wipe(u, sizeof u);
  wipe(t, sizeof t);
  return 0;
}
