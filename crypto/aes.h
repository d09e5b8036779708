// AES (FIPS-197) block cipher with 128, 192 and 256-bit keys, and CBC.
#pragma once

#include <cstddef>
#include <cstdint>

struct aes_key {
  uint32_t rk[60];  // round keys
  int rounds;       // 10, 12 or 14
};

// 0 on success, -1 when a pointer is null, -2 when bits is not 128, 192 or 256.
int aes_set_encrypt_key(const uint8_t* key, int bits, aes_key* out);
// The decryption schedule in the equivalent-inverse-cipher layout.
int aes_set_decrypt_key(const uint8_t* key, int bits, aes_key* out);

void aes_encrypt_block(const uint8_t in[16], uint8_t out[16], const aes_key* key);
void aes_decrypt_block(const uint8_t in[16], uint8_t out[16], const aes_key* key);

// CBC over `len` bytes; `iv` (16 bytes) is updated to the last cryptogram block.
// encrypt = 1: a final partial block is padded with the running IV's bytes and
// written whole, so `out` must hold len rounded up to 16.
// encrypt = 0: `len` must be a multiple of 16 (a partial cryptogram block cannot
// be deciphered). In-place operation (in == out) is allowed.
// Returns 0, or -1 for a null pointer, -3 for a partial block when deciphering.
int aes_cbc(const uint8_t* in, uint8_t* out, size_t len, const aes_key* key, uint8_t iv[16], int encrypt);

// Overwrites a key schedule.
void aes_wipe(aes_key* key);
