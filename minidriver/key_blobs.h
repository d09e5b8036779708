// The key blobs of the interface and the byte strings of the script: import parsing
// (every length checked before anything is copied), public blobs, the DigestInfo
// prefixes and the padding strip of the signing road.
#pragma once

#include <cstddef>
#include <string>

#include "minidriver/cardmod_abi.h"

namespace md {

constexpr DWORD kMaxImportRsaBits = 4096;
constexpr DWORD kMaxEccKeyBytes = 66;

// Big-endian byte strings of an RSA private-key import.
struct RsaImport {
  std::string modulus, prime1, prime2, exponent1, exponent2, coefficient, privateExponent, publicExponent;
  DWORD magic = 0, bitlen = 0;
  ~RsaImport();  // wipes the key material
};
struct EccImport {
  std::string point, value;  // X||Y and d, big-endian
  DWORD magic = 0;
  ~EccImport();
};

// The checks in order: version (SCARD_E_INVALID_PARAMETER), type (NTE_BAD_TYPE),
// algorithm (NTE_BAD_ALGID), then the size: bitlen from 16 to 4096 and divisible by
// 16, else SCARD_E_INVALID_PARAMETER. The blob is read by its own bitlen.
DWORD parse_rsa_private_blob(const BYTE* blob, RsaImport* out);
// cbKey from 1 to 66, else SCARD_E_INVALID_PARAMETER.
DWORD parse_ecc_private_blob(const BYTE* blob, EccImport* out);

// PUBLICKEYBLOB of a big-endian modulus and exponent (exponent of at most 4 bytes
// without its leading zeros, else empty).
std::string rsa_public_blob(const std::string& modulus, const std::string& pubexp, ALG_ID alg);
// ECC public blob of X||Y: empty unless the coordinate length is 32, 48, 65 or 66.
std::string ecc_public_blob(const std::string& point, bool key_exchange);

// The DigestInfo prefix for a hash algorithm whose digest is `len` bytes long; empty
// when the algorithm is not one of MD5, SHA-1, SHA-256, SHA-384, SHA-512 or the
// length does not match.
std::string digest_info_prefix(ALG_ID alg, size_t len);
// Drops the two first bytes of a padded block and everything up to and including
// the next zero byte; false when there is no zero byte after them.
bool strip_padding(const std::string& block, std::string* rest);

// Signature length of a public blob (RSA: bitlen / 8; ECC: twice the coordinate
// length); false when the blob is no key this front makes.
bool signature_length(const BYTE* blob, size_t len, bool* rsa, DWORD* siglen);

}  // namespace md
