// AES, table-driven: each round column is four look-ups in word tables that merge
// SubBytes, ShiftRows and MixColumns. Decryption uses the equivalent inverse cipher
// (FIPS-197 section 5.3.5), so it runs the same round structure over tables that
// merge the inverse steps and a schedule with InvMixColumns folded in.
// All tables are computed at compile time from the field arithmetic.
#include "crypto/aes.h"
#include "runtime/byteorder.h"

#include <array>
#include <cstring>

namespace {

constexpr uint8_t xtime(uint8_t x) { return uint8_t((x << 1) ^ ((x & 0x80) ? 0x1b : 0)); }

constexpr uint8_t gmul(uint8_t a, uint8_t b) {
  uint8_t r = 0;
  while (b) {
    if (b & 1) r ^= a;
    a = xtime(a);
    b >>= 1;
  }
  return r;
}

constexpr uint8_t rotl8(uint8_t x, int n) { return uint8_t((x << n) | (x >> (8 - n))); }

// FIPS-197 section 5.1.1: multiplicative inverse, then the affine transformation.
// The inverse comes from powers of the generator 3 (x^-1 = 3^(255 - log3 x)), so the
// table takes a few thousand steps to evaluate, within every compiler's constexpr limit.
constexpr std::array<uint8_t, 256> make_sbox() {
  std::array<uint8_t, 256> exp{}, log{};
  uint8_t p = 1;
  for (int i = 0; i < 255; ++i) {
    exp[i] = p;
    log[p] = uint8_t(i);
    p = uint8_t(p ^ xtime(p));  // p * 3
  }
  std::array<uint8_t, 256> s{};
  for (int x = 0; x < 256; ++x) {
    uint8_t inv = x ? exp[(255 - log[x]) % 255] : 0;
    s[x] = uint8_t(inv ^ rotl8(inv, 1) ^ rotl8(inv, 2) ^ rotl8(inv, 3) ^ rotl8(inv, 4) ^ 0x63);
  }
  return s;
}

constexpr auto kSbox = make_sbox();

constexpr std::array<uint8_t, 256> make_inv_sbox() {
  std::array<uint8_t, 256> s{};
  for (int x = 0; x < 256; ++x) s[kSbox[x]] = uint8_t(x);
  return s;
}

constexpr auto kInvSbox = make_inv_sbox();

constexpr uint32_t word(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return uint32_t(a) << 24 | uint32_t(b) << 16 | uint32_t(c) << 8 | d;
}

constexpr uint32_t rotr(uint32_t x, int n) { return n ? (x >> n) | (x << (32 - n)) : x; }

using Tables = std::array<std::array<uint32_t, 256>, 4>;

// te[0][x] is the MixColumns column (2, 1, 1, 3) times S(x); te[i] is te[0] rotated
// by i bytes, one table per row of the state.
constexpr Tables make_te() {
  Tables t{};
  for (int x = 0; x < 256; ++x) {
    uint8_t s = kSbox[x];
    uint32_t w = word(gmul(s, 2), s, s, gmul(s, 3));
    for (int i = 0; i < 4; ++i) t[i][x] = rotr(w, 8 * i);
  }
  return t;
}

// td[0][x] is the InvMixColumns column (e, 9, d, b) times InvS(x).
constexpr Tables make_td() {
  Tables t{};
  for (int x = 0; x < 256; ++x) {
    uint8_t s = kInvSbox[x];
    uint32_t w = word(gmul(s, 14), gmul(s, 9), gmul(s, 13), gmul(s, 11));
    for (int i = 0; i < 4; ++i) t[i][x] = rotr(w, 8 * i);
  }
  return t;
}

constexpr Tables kTe = make_te();
constexpr Tables kTd = make_td();

inline uint32_t sub_word(uint32_t w) {
  return word(kSbox[w >> 24], kSbox[(w >> 16) & 255], kSbox[(w >> 8) & 255], kSbox[w & 255]);
}

// InvMixColumns of one round-key word: Td undoes the S-box it expects, so feed it S(x).
inline uint32_t inv_mix_word(uint32_t w) {
  return kTd[0][kSbox[w >> 24]] ^ kTd[1][kSbox[(w >> 16) & 255]] ^ kTd[2][kSbox[(w >> 8) & 255]] ^
         kTd[3][kSbox[w & 255]];
}

int rounds_for(int bits) {
  switch (bits) {
    case 128: return 10;
    case 192: return 12;
    case 256: return 14;
    default: return 0;
  }
}

// FIPS-197 section 5.2.
void expand_key(const uint8_t* key, int nk, int rounds, uint32_t* rk) {
  const int total = 4 * (rounds + 1);
  uint8_t rcon = 1;
  for (int i = 0; i < nk; ++i) rk[i] = load_be32(key + 4 * i);
  for (int i = nk; i < total; ++i) {
    uint32_t t = rk[i - 1];
    if (i % nk == 0) {
      t = sub_word((t << 8) | (t >> 24)) ^ (uint32_t(rcon) << 24);
      rcon = xtime(rcon);
    } else if (nk > 6 && i % nk == 4) {
      t = sub_word(t);
    }
    rk[i] = rk[i - nk] ^ t;
  }
}

void wipe(void* p, size_t n) {
  volatile uint8_t* v = static_cast<volatile uint8_t*>(p);
  while (n--) *v++ = 0;
}

inline void xor16(uint8_t* dst, const uint8_t* a, const uint8_t* b) {
  for (int i = 0; i < 16; ++i) dst[i] = uint8_t(a[i] ^ b[i]);
}

}  // namespace

int aes_set_encrypt_key(const uint8_t* key, int bits, aes_key* out) {
  if (!key || !out) return -1;
  int rounds = rounds_for(bits);
  if (!rounds) return -2;
  expand_key(key, bits / 32, rounds, out->rk);
  out->rounds = rounds;
  return 0;
}

int aes_set_decrypt_key(const uint8_t* key, int bits, aes_key* out) {
  int rc = aes_set_encrypt_key(key, bits, out);
  if (rc) return rc;
  uint32_t* rk = out->rk;
  const int rounds = out->rounds;
  // Round keys in reverse order...
  for (int i = 0, j = 4 * rounds; i < j; i += 4, j -= 4)
    for (int k = 0; k < 4; ++k) {
      uint32_t t = rk[i + k];
      rk[i + k] = rk[j + k];
      rk[j + k] = t;
    }
  // ...and InvMixColumns on all but the first and last.
  for (int i = 4; i < 4 * rounds; ++i) rk[i] = inv_mix_word(rk[i]);
  return 0;
}

void aes_encrypt_block(const uint8_t in[16], uint8_t out[16], const aes_key* key) {
  const uint32_t* rk = key->rk;
  uint32_t s0 = load_be32(in) ^ rk[0], s1 = load_be32(in + 4) ^ rk[1];
  uint32_t s2 = load_be32(in + 8) ^ rk[2], s3 = load_be32(in + 12) ^ rk[3];
  for (int r = 1; r < key->rounds; ++r) {
    rk += 4;
    uint32_t t0 = kTe[0][s0 >> 24] ^ kTe[1][(s1 >> 16) & 255] ^ kTe[2][(s2 >> 8) & 255] ^ kTe[3][s3 & 255] ^ rk[0];
    uint32_t t1 = kTe[0][s1 >> 24] ^ kTe[1][(s2 >> 16) & 255] ^ kTe[2][(s3 >> 8) & 255] ^ kTe[3][s0 & 255] ^ rk[1];
    uint32_t t2 = kTe[0][s2 >> 24] ^ kTe[1][(s3 >> 16) & 255] ^ kTe[2][(s0 >> 8) & 255] ^ kTe[3][s1 & 255] ^ rk[2];
    uint32_t t3 = kTe[0][s3 >> 24] ^ kTe[1][(s0 >> 16) & 255] ^ kTe[2][(s1 >> 8) & 255] ^ kTe[3][s2 & 255] ^ rk[3];
    s0 = t0; s1 = t1; s2 = t2; s3 = t3;
  }
  rk += 4;
  // Last round: no MixColumns, plain S-box bytes.
  store_be32(out, word(kSbox[s0 >> 24], kSbox[(s1 >> 16) & 255], kSbox[(s2 >> 8) & 255], kSbox[s3 & 255]) ^ rk[0]);
  store_be32(out + 4, word(kSbox[s1 >> 24], kSbox[(s2 >> 16) & 255], kSbox[(s3 >> 8) & 255], kSbox[s0 & 255]) ^ rk[1]);
  store_be32(out + 8, word(kSbox[s2 >> 24], kSbox[(s3 >> 16) & 255], kSbox[(s0 >> 8) & 255], kSbox[s1 & 255]) ^ rk[2]);
  store_be32(out + 12, word(kSbox[s3 >> 24], kSbox[(s0 >> 16) & 255], kSbox[(s1 >> 8) & 255], kSbox[s2 & 255]) ^ rk[3]);
}

void aes_decrypt_block(const uint8_t in[16], uint8_t out[16], const aes_key* key) {
  const uint32_t* rk = key->rk;
  uint32_t s0 = load_be32(in) ^ rk[0], s1 = load_be32(in + 4) ^ rk[1];
  uint32_t s2 = load_be32(in + 8) ^ rk[2], s3 = load_be32(in + 12) ^ rk[3];
  for (int r = 1; r < key->rounds; ++r) {
    rk += 4;
    uint32_t t0 = kTd[0][s0 >> 24] ^ kTd[1][(s3 >> 16) & 255] ^ kTd[2][(s2 >> 8) & 255] ^ kTd[3][s1 & 255] ^ rk[0];
    uint32_t t1 = kTd[0][s1 >> 24] ^ kTd[1][(s0 >> 16) & 255] ^ kTd[2][(s3 >> 8) & 255] ^ kTd[3][s2 & 255] ^ rk[1];
    uint32_t t2 = kTd[0][s2 >> 24] ^ kTd[1][(s1 >> 16) & 255] ^ kTd[2][(s0 >> 8) & 255] ^ kTd[3][s3 & 255] ^ rk[2];
    uint32_t t3 = kTd[0][s3 >> 24] ^ kTd[1][(s2 >> 16) & 255] ^ kTd[2][(s1 >> 8) & 255] ^ kTd[3][s0 & 255] ^ rk[3];
    s0 = t0; s1 = t1; s2 = t2; s3 = t3;
  }
  rk += 4;
  store_be32(out, word(kInvSbox[s0 >> 24], kInvSbox[(s3 >> 16) & 255], kInvSbox[(s2 >> 8) & 255], kInvSbox[s1 & 255]) ^ rk[0]);
  store_be32(out + 4, word(kInvSbox[s1 >> 24], kInvSbox[(s0 >> 16) & 255], kInvSbox[(s3 >> 8) & 255], kInvSbox[s2 & 255]) ^ rk[1]);
  store_be32(out + 8, word(kInvSbox[s2 >> 24], kInvSbox[(s1 >> 16) & 255], kInvSbox[(s0 >> 8) & 255], kInvSbox[s3 & 255]) ^ rk[2]);
  store_be32(out + 12, word(kInvSbox[s3 >> 24], kInvSbox[(s2 >> 16) & 255], kInvSbox[(s1 >> 8) & 255], kInvSbox[s0 & 255]) ^ rk[3]);
}

int aes_cbc(const uint8_t* in, uint8_t* out, size_t len, const aes_key* key, uint8_t iv[16], int encrypt) {
  if (!in || !out || !key || !iv) return -1;
  // Deciphering needs whole cryptogram blocks; refuse before writing anything.
  if (!encrypt && len % 16) return -3;
  uint8_t block[16];
  if (encrypt) {
    for (size_t off = 0; off < len; off += 16) {
      size_t n = len - off < 16 ? len - off : 16;
      // A short final block keeps the running IV's bytes beyond its end.
      std::memcpy(block, iv, 16);
      for (size_t i = 0; i < n; ++i) block[i] ^= in[off + i];
      aes_encrypt_block(block, iv, key);
      std::memcpy(out + off, iv, 16);
    }
  } else {
    uint8_t saved[16];
    for (size_t off = 0; off < len; off += 16) {
      std::memcpy(saved, in + off, 16);  // out may be in
      aes_decrypt_block(saved, block, key);
      xor16(out + off, block, iv);
      std::memcpy(iv, saved, 16);
    }
    wipe(saved, sizeof saved);
  }
  wipe(block, sizeof block);
  return 0;
}

void aes_wipe(aes_key* key) {
  if (key) wipe(key, sizeof *key);
}
