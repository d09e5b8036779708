// DES and three-key triple-DES.
//
// The eight S-boxes are folded with the P permutation into combined SP tables,
// built at compile time from the FIPS 46-3 tables so that the figures in this file
// are the standard's own. Inside the engine both halves are kept rotated left by
// one bit: the expansion E then becomes two rotations, and the six S-box inputs sit
// at byte boundaries of those rotations (subkeys are laid out to match).
#include "runtime/des.h"
#include "runtime/byteorder.h"

#include <array>
#include <cstddef>

namespace {

// FIPS 46-3 tables; bit numbers count from 1 at the most significant bit.
constexpr uint8_t kSbox[8][64] = {
    {
        14, 4, 13, 1, 2, 15, 11, 8, 3, 10, 6, 12, 5, 9, 0, 7,
        0, 15, 7, 4, 14, 2, 13, 1, 10, 6, 12, 11, 9, 5, 3, 8,
        4, 1, 14, 8, 13, 6, 2, 11, 15, 12, 9, 7, 3, 10, 5, 0,
        15, 12, 8, 2, 4, 9, 1, 7, 5, 11, 3, 14, 10, 0, 6, 13,
    },
    {
        15, 1, 8, 14, 6, 11, 3, 4, 9, 7, 2, 13, 12, 0, 5, 10,
        3, 13, 4, 7, 15, 2, 8, 14, 12, 0, 1, 10, 6, 9, 11, 5,
        0, 14, 7, 11, 10, 4, 13, 1, 5, 8, 12, 6, 9, 3, 2, 15,
        13, 8, 10, 1, 3, 15, 4, 2, 11, 6, 7, 12, 0, 5, 14, 9,
    },
    {
        10, 0, 9, 14, 6, 3, 15, 5, 1, 13, 12, 7, 11, 4, 2, 8,
        13, 7, 0, 9, 3, 4, 6, 10, 2, 8, 5, 14, 12, 11, 15, 1,
        13, 6, 4, 9, 8, 15, 3, 0, 11, 1, 2, 12, 5, 10, 14, 7,
        1, 10, 13, 0, 6, 9, 8, 7, 4, 15, 14, 3, 11, 5, 2, 12,
    },
    {
        7, 13, 14, 3, 0, 6, 9, 10, 1, 2, 8, 5, 11, 12, 4, 15,
        13, 8, 11, 5, 6, 15, 0, 3, 4, 7, 2, 12, 1, 10, 14, 9,
        10, 6, 9, 0, 12, 11, 7, 13, 15, 1, 3, 14, 5, 2, 8, 4,
        3, 15, 0, 6, 10, 1, 13, 8, 9, 4, 5, 11, 12, 7, 2, 14,
    },
    {
        2, 12, 4, 1, 7, 10, 11, 6, 8, 5, 3, 15, 13, 0, 14, 9,
        14, 11, 2, 12, 4, 7, 13, 1, 5, 0, 15, 10, 3, 9, 8, 6,
        4, 2, 1, 11, 10, 13, 7, 8, 15, 9, 12, 5, 6, 3, 0, 14,
        11, 8, 12, 7, 1, 14, 2, 13, 6, 15, 0, 9, 10, 4, 5, 3,
    },
    {
        12, 1, 10, 15, 9, 2, 6, 8, 0, 13, 3, 4, 14, 7, 5, 11,
        10, 15, 4, 2, 7, 12, 9, 5, 6, 1, 13, 14, 0, 11, 3, 8,
        9, 14, 15, 5, 2, 8, 12, 3, 7, 0, 4, 10, 1, 13, 11, 6,
        4, 3, 2, 12, 9, 5, 15, 10, 11, 14, 1, 7, 6, 0, 8, 13,
    },
    {
        4, 11, 2, 14, 15, 0, 8, 13, 3, 12, 9, 7, 5, 10, 6, 1,
        13, 0, 11, 7, 4, 9, 1, 10, 14, 3, 5, 12, 2, 15, 8, 6,
        1, 4, 11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5, 9, 2,
        6, 11, 13, 8, 1, 4, 10, 7, 9, 5, 0, 15, 14, 2, 3, 12,
    },
    {
        13, 2, 8, 4, 6, 15, 11, 1, 10, 9, 3, 14, 5, 0, 12, 7,
        1, 15, 13, 8, 10, 3, 7, 4, 12, 5, 6, 11, 0, 14, 9, 2,
        7, 11, 4, 1, 9, 12, 14, 2, 0, 6, 10, 13, 15, 3, 5, 8,
        2, 1, 14, 7, 4, 10, 8, 13, 15, 12, 9, 0, 3, 5, 6, 11,
    },
};

constexpr uint8_t kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                            2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};

constexpr uint8_t kPc1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                              10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                              63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                              14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

constexpr uint8_t kPc2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                              26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                              51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

constexpr uint8_t kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

constexpr uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
constexpr uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// sp[j][v]: S-box j+1 applied to the 6-bit input v, its 4 output bits permuted by P
// and rotated left by one bit (the engine's representation of a half).
constexpr std::array<std::array<uint32_t, 64>, 8> make_sp() {
  std::array<std::array<uint32_t, 64>, 8> sp{};
  for (int j = 0; j < 8; ++j) {
    for (int v = 0; v < 64; ++v) {
      int row = ((v >> 4) & 2) | (v & 1);
      int col = (v >> 1) & 15;
      uint32_t s = uint32_t(kSbox[j][row * 16 + col]) << (28 - 4 * j);
      uint32_t p = 0;
      for (int i = 0; i < 32; ++i)
        if (s & (0x80000000u >> (kP[i] - 1))) p |= 0x80000000u >> i;
      sp[j][v] = rotl(p, 1);
    }
  }
  return sp;
}

constexpr auto kSp = make_sp();

// kPc1Bytes[j][v]: the bits of C and D (C in bits 55..28) that key byte j with value v
// gives through PC1.
constexpr std::array<std::array<uint64_t, 256>, 8> make_pc1_bytes() {
  std::array<std::array<uint64_t, 256>, 8> t{};
  for (int j = 0; j < 8; ++j)
    for (int v = 0; v < 256; ++v)
      for (int i = 0; i < 56; ++i) {
        const int bit = kPc1[i] - 1;  // from the key's most significant bit
        if (bit / 8 == j && (v >> (7 - bit % 8)) & 1) t[j][v] |= uint64_t{1} << (55 - i);
      }
  return t;
}

// kPc2Groups[g][v]: the two subkey words that bits 7g..7g+6 of C and D (C in bits
// 55..28) with value v give through PC2, in the engine's layout: six-bit groups 1, 3,
// 5, 7 in the bytes of the first word, 2, 4, 6, 8 in those of the second.
constexpr std::array<std::array<std::array<uint32_t, 2>, 128>, 8> make_pc2_groups() {
  std::array<std::array<std::array<uint32_t, 2>, 128>, 8> t{};
  for (int g = 0; g < 8; ++g)
    for (int v = 0; v < 128; ++v)
      for (int i = 0; i < 48; ++i) {
        const int src = 56 - kPc2[i];
        if (src / 7 != g || !((v >> (src % 7)) & 1)) continue;
        const int chunk = i / 6;
        t[g][v][chunk & 1] |= uint32_t{1} << (24 - 8 * (chunk / 2) + 5 - i % 6);
      }
  return t;
}

constexpr auto kPc1Bytes = make_pc1_bytes();
constexpr auto kPc2Groups = make_pc2_groups();

// Initial permutation as a sequence of bit-group swaps; leaves both halves
// rotated left by one bit.
inline void initial_perm(uint32_t& l, uint32_t& r) {
  uint32_t t;
  t = ((l >> 4) ^ r) & 0x0f0f0f0fu; r ^= t; l ^= t << 4;
  t = ((l >> 16) ^ r) & 0x0000ffffu; r ^= t; l ^= t << 16;
  t = ((r >> 2) ^ l) & 0x33333333u; l ^= t; r ^= t << 2;
  t = ((r >> 8) ^ l) & 0x00ff00ffu; l ^= t; r ^= t << 8;
  r = rotl(r, 1);
  t = (l ^ r) & 0xaaaaaaaau; l ^= t; r ^= t;
  l = rotl(l, 1);
}

// Inverse of initial_perm.
inline void final_perm(uint32_t& l, uint32_t& r) {
  uint32_t t;
  l = rotr(l, 1);
  t = (l ^ r) & 0xaaaaaaaau; l ^= t; r ^= t;
  r = rotr(r, 1);
  t = ((r >> 8) ^ l) & 0x00ff00ffu; l ^= t; r ^= t << 8;
  t = ((r >> 2) ^ l) & 0x33333333u; l ^= t; r ^= t << 2;
  t = ((l >> 16) ^ r) & 0x0000ffffu; r ^= t; l ^= t << 16;
  t = ((l >> 4) ^ r) & 0x0f0f0f0fu; r ^= t; l ^= t << 4;
}

inline uint32_t feistel(uint32_t r, const uint32_t* k) {
  uint32_t a = rotr(r, 4) ^ k[0];  // S-boxes 1, 3, 5, 7
  uint32_t b = r ^ k[1];           // S-boxes 2, 4, 6, 8
  return kSp[0][(a >> 24) & 63] ^ kSp[2][(a >> 16) & 63] ^ kSp[4][(a >> 8) & 63] ^
         kSp[6][a & 63] ^ kSp[1][(b >> 24) & 63] ^ kSp[3][(b >> 16) & 63] ^
         kSp[5][(b >> 8) & 63] ^ kSp[7][b & 63];
}

// DES passes over one block with 32 subkey words each; the permutations between
// passes cancel and are left out.
void des_crypt(const uint32_t* sk, int passes, const uint8_t in[8], uint8_t out[8]) {
  uint32_t l = load_be32(in), r = load_be32(in + 4);
  initial_perm(l, r);
  for (int pass = 0; pass < passes; ++pass) {
    for (int i = 0; i < 8; ++i, sk += 4) {
      l ^= feistel(r, sk);
      r ^= feistel(l, sk + 2);
    }
    uint32_t t = l; l = r; r = t;  // the swap a DES pass ends without
  }
  final_perm(l, r);
  store_be32(out, l);
  store_be32(out + 4, r);
}

// Copies a schedule with the rounds in reverse order: the decryption schedule.
void reverse_rounds(uint32_t* dst, const uint32_t* src) {
  for (int i = 0; i < 16; ++i) {
    dst[2 * i] = src[30 - 2 * i];
    dst[2 * i + 1] = src[31 - 2 * i];
  }
}

void wipe(void* p, size_t n) {
  volatile uint8_t* v = static_cast<volatile uint8_t*>(p);
  while (n--) *v++ = 0;
}

}  // namespace

void des_key_schedule(des_key* out, const uint8_t key[8]) {
  uint64_t cd = 0;  // C in bits 55..28, D in bits 27..0
  for (int j = 0; j < 8; ++j) cd |= kPc1Bytes[j][key[j]];
  uint32_t c = uint32_t(cd >> 28), d = uint32_t(cd & 0x0fffffff);
  for (int round = 0; round < 16; ++round) {
    const int n = kShifts[round];
    c = ((c << n) | (c >> (28 - n))) & 0x0fffffff;
    d = ((d << n) | (d >> (28 - n))) & 0x0fffffff;
    const uint64_t both = uint64_t(c) << 28 | d;
    uint32_t k0 = 0, k1 = 0;
    for (int g = 0; g < 8; ++g) {
      const auto& e = kPc2Groups[g][(both >> (7 * g)) & 0x7f];
      k0 |= e[0];
      k1 |= e[1];
    }
    out->sk[2 * round] = k0;
    out->sk[2 * round + 1] = k1;
  }
  cd = 0;
  c = d = 0;
}

void des_reverse_key(des_key* out, const des_key* in) { reverse_rounds(out->sk, in->sk); }

void des_crypt_block(const des_key* k, const uint8_t in[8], uint8_t out[8]) { des_crypt(k->sk, 1, in, out); }

int tdes_set_3keys(tdes_ctx* ctx, const uint8_t k1[8], const uint8_t k2[8], const uint8_t k3[8]) {
  if (!ctx || !k1 || !k2 || !k3) return -1;
  des_key s1, s2, s3;
  des_key_schedule(&s1, k1);
  des_key_schedule(&s2, k2);
  des_key_schedule(&s3, k3);
  for (int i = 0; i < 32; ++i) {
    ctx->enc[i] = s1.sk[i];
    ctx->enc[64 + i] = s3.sk[i];
    ctx->dec[32 + i] = s2.sk[i];
  }
  reverse_rounds(ctx->enc + 32, s2.sk);
  reverse_rounds(ctx->dec, s3.sk);
  reverse_rounds(ctx->dec + 64, s1.sk);
  wipe(&s1, sizeof s1);
  wipe(&s2, sizeof s2);
  wipe(&s3, sizeof s3);
  return 0;
}

void tdes_encrypt_block(const tdes_ctx* ctx, const uint8_t in[8], uint8_t out[8]) {
  des_crypt(ctx->enc, 3, in, out);
}

void tdes_decrypt_block(const tdes_ctx* ctx, const uint8_t in[8], uint8_t out[8]) {
  des_crypt(ctx->dec, 3, in, out);
}

void tdes_wipe(tdes_ctx* ctx) {
  if (ctx) wipe(ctx, sizeof *ctx);
}
