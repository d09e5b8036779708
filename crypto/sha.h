// SHA-1, SHA-224, SHA-256, SHA-384 and SHA-512 (FIPS 180-4) with the unified
// "USHA" interface of RFC 4634, HMAC-SHA1 (RFC 2104) and PBKDF2-HMAC-SHA1
// (RFC 2898). The functions return the RFC 4634 codes and never raise.
#pragma once

#include <cstddef>
#include <cstdint>

enum sha_code {
  sha_success = 0,
  sha_null = 1,            // null pointer argument
  sha_input_too_long = 2,  // message length counter overflow
  sha_state_error = 3,     // input after the result was computed
  sha_bad_param = 4,       // unknown algorithm
};

enum sha_which : uint32_t { sha_1 = 0, sha_224 = 1, sha_256 = 2, sha_384 = 3, sha_512 = 4 };

constexpr int sha1_hash_size = 20;
constexpr int sha224_hash_size = 28;
constexpr int sha256_hash_size = 32;
constexpr int sha384_hash_size = 48;
constexpr int sha512_hash_size = 64;
constexpr int usha_max_hash_size = sha512_hash_size;

struct sha1_ctx {
  uint32_t hash[5];
  uint64_t length;  // message length in bits
  int16_t index;                     // bytes waiting in block
  uint8_t block[64];
  int computed;
  int corrupted;
};

// SHA-224 uses this context with its own initial values and output length.
struct sha256_ctx {
  uint32_t hash[8];
  uint64_t length;
  int16_t index;
  uint8_t block[64];
  int computed;
  int corrupted;
};

// SHA-384 uses this context with its own initial values and output length.
struct sha512_ctx {
  uint64_t hash[8];
  uint64_t length_high, length_low;
  int16_t index;
  uint8_t block[128];
  int computed;
  int corrupted;
};

struct usha_ctx {
  uint32_t which;  // sha_which
  union {
    sha1_ctx s1;
    sha256_ctx s256;
    sha512_ctx s512;
  } ctx;
};

int sha1_reset(sha1_ctx* c);
int sha1_input(sha1_ctx* c, const uint8_t* bytes, size_t length);
int sha1_result(sha1_ctx* c, uint8_t digest[sha1_hash_size]);

int sha224_reset(sha256_ctx* c);
int sha224_input(sha256_ctx* c, const uint8_t* bytes, size_t length);
int sha224_result(sha256_ctx* c, uint8_t digest[sha224_hash_size]);

int sha256_reset(sha256_ctx* c);
int sha256_input(sha256_ctx* c, const uint8_t* bytes, size_t length);
int sha256_result(sha256_ctx* c, uint8_t digest[sha256_hash_size]);

int sha384_reset(sha512_ctx* c);
int sha384_input(sha512_ctx* c, const uint8_t* bytes, size_t length);
int sha384_result(sha512_ctx* c, uint8_t digest[sha384_hash_size]);

int sha512_reset(sha512_ctx* c);
int sha512_input(sha512_ctx* c, const uint8_t* bytes, size_t length);
int sha512_result(sha512_ctx* c, uint8_t digest[sha512_hash_size]);

// Unified forms: `which` is a sha_which; usha_result writes usha_hash_size(which) bytes.
int usha_reset(usha_ctx* c, uint32_t which);
int usha_input(usha_ctx* c, const uint8_t* bytes, size_t length);
int usha_result(usha_ctx* c, uint8_t* digest);
// Digest length in bytes, 0 for an unknown algorithm.
int usha_hash_size(uint32_t which);

// One-shot digest of `length` bytes into `digest` (usha_hash_size(which) bytes).
int usha_digest(uint32_t which, const uint8_t* bytes, size_t length, uint8_t* digest);

// HMAC-SHA1: keys longer than 64 bytes are replaced by their SHA-1.
void hmac_sha1(const uint8_t* key, size_t key_len, const uint8_t* data, size_t data_len,
               uint8_t mac[sha1_hash_size]);

// Test hook: run the rounds compiled for any x86-64 even where BMI2 is present.
// Not thread-safe; tests only.
void sha_force_portable_rounds(bool on);

// PBKDF2 with HMAC-SHA1 as the pseudo-random function; fills `dk` with `dk_len` bytes.
// Returns 0, or -1 for zero iterations, a zero or too large dk_len (above
// (2^32 - 1) * 20), an empty salt or a null pointer. Intermediate values are wiped.
int pkcs5_pbkdf2(const uint8_t* password, size_t password_len, const uint8_t* salt,
                 size_t salt_len, uint64_t iterations, uint8_t* dk, size_t dk_len);
