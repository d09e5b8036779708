/*
 * Pads, encrypts, MACs and searches byte buffers for card messages. The functions keep no state
 * between calls: the two ciphers expand their keys on the stack, carry an 8-byte chain block from
 * step to step, and clear the key schedules before a successful return. Padding is separate from
 * des3_cbc, which refuses partial blocks, while retail_mac zero-fills its own tail. tlv_find hands
 * back a pointer into the caller's buffer, so that buffer must outlive the result.
 */
#include "crypto/sm.h"

#include <sodium.h>

#include <cstring>

#include "runtime/des.h"
#include "runtime/log.h"

namespace sm {

void wipe(void* p, size_t n) {
  if (p && n) sodium_memzero(p, n);
}

std::string pad_method1(std::string_view data, size_t block) {
  std::string out(data);
  // The outer modulo turns a full block into nothing: 5 bytes get 3 zeros, 8 get none. block must
  // not be 0.
  out.append((block - data.size() % block) % block, '\0');
  return out;
}

std::string pad_method2(std::string_view data, size_t block) {
  std::string out(data);
  out.push_back('\x80');
  out.append((block - out.size() % block) % block, '\0');
  return out;
}

size_t unpad_method2_length(std::string_view data) {
  size_t i = data.size();
  while (i > 0) {
    --i;
    // A hit gives an index below data.size(), so a return equal to the size means no marker was
    // found.
    if (static_cast<uint8_t>(data[i]) == 0x80) return i;
  }
  log_printf("ISO9797 unpad: padding indicator (0x80) not found in %d bytes, all kept", data.size());
  return data.size();
}

bool des3_cbc(const uint8_t key[24], const uint8_t* in, uint8_t* out, size_t len, bool encrypt) {
  if (len % 8) return false;
  tdes_ctx ctx;
  tdes_set_3keys(&ctx, key, key + 8, key + 16);
  uint8_t chain[8] = {0};
  uint8_t block[8];
  for (size_t off = 0; off < len; off += 8) {
    if (encrypt) {
      for (int i = 0; i < 8; ++i) block[i] = in[off + i] ^ chain[i];
      tdes_encrypt_block(&ctx, block, out + off);
      std::memcpy(chain, out + off, 8);
    } else {
      uint8_t cipher[8];
      std::memcpy(cipher, in + off, 8);  // in may be out
      tdes_decrypt_block(&ctx, cipher, block);
      for (int i = 0; i < 8; ++i) out[off + i] = block[i] ^ chain[i];
      std::memcpy(chain, cipher, 8);
    }
  }
  tdes_wipe(&ctx);
  wipe(block, sizeof block);
  return true;
}

bool retail_mac(const uint8_t key[24], const uint8_t* data, size_t len, uint8_t mac[8]) {
  if (len == 0) return false;
  // Single-DES CBC under K1, then the last result deciphered under K2 and
  // enciphered under K3.
  des_key k1, k2, k2_dec, k3;
  des_key_schedule(&k1, key);
  uint8_t chain[8] = {0};
  size_t blocks = (len + 7) / 8;
  for (size_t b = 0; b < blocks; ++b) {
    uint8_t x[8] = {0};
    // The last block takes what is left: 13 bytes make 2 blocks, the second with 13 - 8 = 5; 16
    // bytes give it the full 8.
    size_t n = (b + 1 < blocks) ? 8 : len - b * 8;
    std::memcpy(x, data + b * 8, n);  // zero-padded tail (method 1)
    for (int i = 0; i < 8; ++i) x[i] ^= chain[i];
    des_crypt_block(&k1, x, chain);
    wipe(x, sizeof x);
  }
  des_key_schedule(&k2, key + 8);
  des_reverse_key(&k2_dec, &k2);
  des_key_schedule(&k3, key + 16);
  des_crypt_block(&k2_dec, chain, chain);
  des_crypt_block(&k3, chain, mac);
  wipe(chain, sizeof chain);
  wipe(&k1, sizeof k1);
  wipe(&k2, sizeof k2);
  wipe(&k2_dec, sizeof k2_dec);
  wipe(&k3, sizeof k3);
  return true;
}

namespace {

bool invalid_structure(size_t pos, size_t len) {
  log_printf("TLV_Extract(): invalid structure: object at offset %d runs past the end of %d bytes", pos, len);
  return false;
}

}  // namespace

bool tlv_find(const uint8_t* data, size_t len, uint8_t tag, Tlv* out) {
  size_t pos = 0;
  while (pos < len) {
    if (len - pos < 2) return invalid_structure(pos, len);
    size_t header = 2, length = data[pos + 1];
    if (length == 0xFF) {
      if (len - pos < 4) return invalid_structure(pos, len);
      header = 4;
      length = static_cast<size_t>(data[pos + 2]) << 8 | data[pos + 3];
    }
    // Subtracting from len keeps the test free of overflow, since the checks above ensure that pos
    // + header is within len. It comes before the tag test, so a match lies wholly inside the
    // buffer.
    if (length > len - pos - header) return invalid_structure(pos, len);
    if (data[pos] == tag) {
      *out = Tlv{tag, header, length, data + pos + header};
      return true;
    }
    pos += header + length;
  }
  return false;
}

}  // namespace sm
