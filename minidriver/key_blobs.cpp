/*
 * Translates between the little-endian key blobs of the interface and big-endian byte strings, and
 * supplies the byte work around a signature. The two parsers get no buffer length: they check the
 * fixed header first and then read as many bytes as it declares, so the caller must pass a blob
 * that is complete by its own header. The public blob builders go the other way and return an
 * empty string for input they cannot express. Their output is what signature_length reads back. No
 * state is kept between calls.
 */
#include "minidriver/key_blobs.h"

#include <sodium.h>

#include <cstring>

namespace md {
namespace {

// The top byte is widened to unsigned before the shift, since a value of 0x80 or more shifted by
// 24 would not fit a signed int. The bytes 00 24 00 00 give 0x2400.
uint32_t le32(const BYTE* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }

void put_le32(std::string* s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// n little-endian bytes at *p as a big-endian string; advances p.
std::string take_reversed(const BYTE** p, size_t n) {
  std::string s(reinterpret_cast<const char*>(*p), n);
  // Stopping at n / 2 exchanges each pair once; running on to n would put the bytes back in their
  // old order.
  for (size_t i = 0; i < n / 2; ++i) std::swap(s[i], s[n - 1 - i]);
  *p += n;
  return s;
}

// sodium_memzero is not removed by the optimiser, as a plain memset before destruction may be. It
// covers the current size of the string.
void wipe(std::string* s) {
  if (!s->empty()) sodium_memzero(&(*s)[0], s->size());
}

}  // namespace

RsaImport::~RsaImport() {
  // publicExponent is left out, being no secret. A new secret member has to be added to this list
  // by hand.
  for (std::string* s : {&modulus, &prime1, &prime2, &exponent1, &exponent2, &coefficient, &privateExponent})
    wipe(s);
}

EccImport::~EccImport() { wipe(&value); }

DWORD parse_rsa_private_blob(const BYTE* blob, RsaImport* out) {
  if (blob == nullptr) return SCARD_E_INVALID_PARAMETER;
  BLOBHEADER h;
  // Copying the header out avoids reading a struct through a pointer that may not be aligned for
  // it.
  std::memcpy(&h, blob, sizeof h);
  if (h.bVersion != CUR_BLOB_VERSION) return SCARD_E_INVALID_PARAMETER;
  if (h.bType != PRIVATEKEYBLOB) return NTE_BAD_TYPE;
  // The last two values are key specs, not algorithm ids, and are accepted in this field as well.
  if (h.aiKeyAlg != CALG_RSA_SIGN && h.aiKeyAlg != CALG_RSA_KEYX && h.aiKeyAlg != AT_KEYEXCHANGE &&
      h.aiKeyAlg != AT_SIGNATURE)
    return NTE_BAD_ALGID;
  RSAPUBKEY k;
  std::memcpy(&k, blob + sizeof h, sizeof k);
  // Divisibility by 16 makes both n and n / 2 whole bytes: 1000 bits would be 125 bytes, with no
  // whole half. The upper bound limits the read to 20 + 2304 bytes.
  if (k.bitlen == 0 || k.bitlen > kMaxImportRsaBits || k.bitlen % 16 != 0) return SCARD_E_INVALID_PARAMETER;
  const size_t n = k.bitlen / 8, half = n / 2;
  const BYTE* p = blob + sizeof h + sizeof k;
  out->bitlen = k.bitlen;
  out->magic = k.magic;
  // Each call moves p on, so these statements must stay in blob order. For 2048 bits they take 256
  // + 5 * 128 + 256 = 1152 bytes.
  out->modulus = take_reversed(&p, n);
  out->prime1 = take_reversed(&p, half);
  out->prime2 = take_reversed(&p, half);
  out->exponent1 = take_reversed(&p, half);
  out->exponent2 = take_reversed(&p, half);
  out->coefficient = take_reversed(&p, half);
  out->privateExponent = take_reversed(&p, n);
  std::string e;
  // Walks from the high byte and skips leading zeros, so 65537 becomes 01 00 01; the test for i ==
  // 0 keeps one byte when the exponent is zero.
  for (int i = 3; i >= 0; --i) {
    const char c = static_cast<char>((k.pubexp >> (8 * i)) & 0xFF);
    if (!e.empty() || c != 0 || i == 0) e.push_back(c);
  }
  out->publicExponent = e;
  return SCARD_S_SUCCESS;
}

DWORD parse_ecc_private_blob(const BYTE* blob, EccImport* out) {
  if (blob == nullptr) return SCARD_E_INVALID_PARAMETER;
  ECCKEY_BLOB h;
  std::memcpy(&h, blob, sizeof h);
  // Must come before the products below: 2 * cbKey is 32-bit arithmetic and would wrap for a large
  // value.
  if (h.cbKey == 0 || h.cbKey > kMaxEccKeyBytes) return SCARD_E_INVALID_PARAMETER;
  const char* p = reinterpret_cast<const char*>(blob + sizeof h);
  out->magic = h.dwMagic;
  // Nothing is reversed, as these numbers are big-endian in the blob already. With cbKey 32 the
  // point lies at offset 8 and the value at 72.
  out->point.assign(p, 2 * h.cbKey);
  out->value.assign(p + 2 * h.cbKey, h.cbKey);
  return SCARD_S_SUCCESS;
}

std::string rsa_public_blob(const std::string& modulus, const std::string& pubexp, ALG_ID alg) {
  size_t z = 0;
  while (z < pubexp.size() && pubexp[z] == '\0') ++z;
  // Only the significant bytes count against the 4-byte field, so 00 00 01 00 01 passes.
  if (pubexp.size() - z > 4 || modulus.empty()) return std::string();
  uint32_t e = 0;
  for (size_t i = z; i < pubexp.size(); ++i) e = (e << 8) | static_cast<BYTE>(pubexp[i]);
  std::string b;
  b.push_back(static_cast<char>(PUBLICKEYBLOB));
  b.push_back(static_cast<char>(CUR_BLOB_VERSION));
  b.append(2, '\0');
  put_le32(&b, alg);
  put_le32(&b, RSA1_MAGIC);
  put_le32(&b, static_cast<uint32_t>(8 * modulus.size()));
  put_le32(&b, e);
  b.append(modulus.rbegin(), modulus.rend());
  return b;
}

std::string ecc_public_blob(const std::string& point, bool key_exchange) {
  const size_t len = point.size() / 2;
  uint32_t magic;
  // An odd size is sent to the default case; otherwise 133 bytes would halve to 66 and pass.
  switch (point.size() % 2 ? 0 : len) {
    case 32: magic = key_exchange ? ECK1_MAGIC : ECS1_MAGIC; break;
    case 48: magic = key_exchange ? ECK3_MAGIC : ECS3_MAGIC; break;
    case 65:
    case 66: magic = key_exchange ? ECK5_MAGIC : ECS5_MAGIC; break;
    default: return std::string();
  }
  std::string b;
  put_le32(&b, magic);
  put_le32(&b, static_cast<uint32_t>(len));
  b += point;
  return b;
}

std::string digest_info_prefix(ALG_ID alg, size_t len) {
  static const struct {
    ALG_ID alg;
    size_t len;
    const char* prefix;
    // The length is stored because the prefixes contain zero bytes, where a C string would end.
    size_t plen;
  } kTable[] = {
      {CALG_MD5, 16, "\x30\x20\x30\x0c\x06\x08\x2a\x86\x48\x86\xf7\x0d\x02\x05\x05\x00\x04\x10", 18},
      {CALG_SHA1, 20, "\x30\x21\x30\x09\x06\x05\x2b\x0e\x03\x02\x1a\x05\x00\x04\x14", 15},
      {CALG_SHA_256, 32, "\x30\x31\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01\x05\x00\x04\x20", 19},
      {CALG_SHA_384, 48, "\x30\x41\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x02\x05\x00\x04\x30", 19},
      {CALG_SHA_512, 64, "\x30\x51\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x03\x05\x00\x04\x40", 19},
  };
  for (const auto& r : kTable)
    if (r.alg == alg && r.len == len) return std::string(r.prefix, r.plen);
  return std::string();
}

bool strip_padding(const std::string& block, std::string* rest) {
  if (block.size() < 3) return false;
  // The search starts at index 2 so that a zero among the first two bytes is not taken for the
  // separator.
  const size_t z = block.find('\0', 2);
  if (z == std::string::npos) return false;
  *rest = block.substr(z + 1);
  return true;
}

bool signature_length(const BYTE* blob, size_t len, bool* rsa, DWORD* siglen) {
  // The length test comes first, since the fields read below reach up to byte 15.
  if (len >= sizeof(BLOBHEADER) + sizeof(RSAPUBKEY) && blob[0] == PUBLICKEYBLOB && blob[1] == CUR_BLOB_VERSION) {
    const ALG_ID alg = le32(blob + 4);
    if (alg == CALG_RSA_SIGN || alg == CALG_RSA_KEYX) {
      *rsa = true;
      *siglen = le32(blob + 12) / 8;
      return true;
    }
    if (alg == CALG_ECDSA || alg == CALG_ECDH) {
      *rsa = false;
      *siglen = 2 * le32(blob + 12);
      return true;
    }
  }
  if (len >= sizeof(ECCKEY_BLOB)) {
    const uint32_t magic = le32(blob), cb = le32(blob + 4);
    // The magic is three letters and a digit in memory order: ECK1 reads as 0x314B4345, giving
    // base 0x4B4345 and digit '1'.
    const uint32_t base = magic & 0x00FFFFFF, digit = magic >> 24;
    if ((base == 0x4B4345 || base == 0x534345) && digit >= '1' && digit <= '6' && cb >= 24 && cb <= 66) {
      *rsa = false;
      *siglen = 2 * cb;
      return true;
    }
  }
  *rsa = true;
  // An unknown blob reports RSA and leaves *siglen as it was.
  return false;
}

}  // namespace md
