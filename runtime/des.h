// DES (FIPS 46-3) and three-key triple-DES (EDE, SP 800-67). Parity bits are ignored.
#pragma once

#include <cstdint>

struct des_key {
  uint32_t sk[32];  // 16 rounds, two subkey words each
};

// Encryption schedule of one 8-byte key.
void des_key_schedule(des_key* out, const uint8_t key[8]);
// The decryption schedule of an encryption schedule (and back).
void des_reverse_key(des_key* out, const des_key* in);
// One single-DES block under a schedule: enciphers under an encryption schedule,
// deciphers under its reverse.
void des_crypt_block(const des_key* k, const uint8_t in[8], uint8_t out[8]);

struct tdes_ctx {
  uint32_t enc[96];  // E(K1) D(K2) E(K3)
  uint32_t dec[96];  // D(K3) E(K2) D(K1)
};

// Builds both halves from three 8-byte keys. Single DES is K1 = K2 = K3.
// Returns 0, or -1 when a pointer is null.
int tdes_set_3keys(tdes_ctx* ctx, const uint8_t k1[8], const uint8_t k2[8], const uint8_t k3[8]);
void tdes_encrypt_block(const tdes_ctx* ctx, const uint8_t in[8], uint8_t out[8]);
void tdes_decrypt_block(const tdes_ctx* ctx, const uint8_t in[8], uint8_t out[8]);

// Overwrites a context.
void tdes_wipe(tdes_ctx* ctx);
