// The CSP stand-in: a host that plays the smart-card CSP towards a minidriver
// library. It loads the library, fills the card data record with its allocator
// callbacks (counted) and its padding callback, connects the card through pcsc-lite,
// holds the PC/SC transaction around every Card call, and reads containers and
// certificates as the CSP does (cardcf, cmapfile, kscNN/kxcNN, compressed certificates).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "minidriver/cardmod_abi.h"
#include "tools/cspstub/pcsc_host.h"

namespace csp {

// Buffers the library handed over and not yet freed (process-wide).
int live_allocations();

struct Container {
  int index = 0;
  std::string name;
  int flags = 0;  // 0 deleted, 1 valid, 3 valid and default
  int sig_bits = 0, kx_bits = 0;
};

// A public key out of a container-info blob: RSA (big-endian modulus, exponent) or EC (X||Y).
struct PublicKey {
  bool rsa = true;
  std::string modulus;
  uint32_t exponent = 0;
  std::string point;
};

// Decodes a PUBLICKEYBLOB or an ECC public blob; false when it is neither.
bool decode_public_blob(const uint8_t* blob, size_t len, PublicKey* out);
// A certificate file as the CSP reads it: compressed ones (01 00, length, zlib) inflated.
bool decode_certificate_file(const std::string& file, std::string* der);

class Host {
 public:
  Host() = default;
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Loads `library`, connects the card, acquires a card context of `version`.
  // Returns the CardAcquireContext code (or ~0u with `err` when loading failed).
  md::DWORD open(const std::string& library, const std::string& reader, md::DWORD version, std::string* err);
  // Deletes the card context; the library stays loaded until destruction.
  void close();
  // A further card context on the same card, in a record of its own (for measurements).
  md::DWORD acquire_extra(md::CARD_DATA* record);
  md::CARD_DATA* cd() { return &cd_; }
  const PcscCard& card() const { return card_; }
  // Reconnects the card and recycles the record with the new handles (the CSP's way).
  bool recycle(std::string* err);

  // Each runs the Card function inside the host's transaction.
  md::DWORD read_file(const char* dir, const char* file, std::string* out);
  md::DWORD containers(std::vector<Container>* out);
  md::DWORD certificate(int index, std::string* der);
  md::DWORD container_key(int index, PublicKey* kx, PublicKey* sig, bool* has_sig);
  md::DWORD authenticate(const std::string& pin, md::DWORD* attempts, const char16_t* user = u"user");
  md::DWORD change_pin(const std::string& old_pin, const std::string& new_pin, md::DWORD* attempts);
  md::DWORD deauthenticate();
  // Signs `data` (a hash or raw data, as the flags say); the signature comes back
  // big-endian for RSA, r||s for EC.
  md::DWORD sign(int index, md::DWORD key_spec, md::ALG_ID alg, const std::string& data, md::DWORD flags,
                 md::DWORD version, void* padding, md::DWORD padding_type, std::string* signature);
  // Decrypts a big-endian ciphertext; `plain` is the type-2 block's message.
  md::DWORD decrypt(int index, md::DWORD key_spec, const std::string& cipher, std::string* block);
  md::DWORD free_space(md::CARD_FREE_SPACE_INFO* info);
  md::DWORD key_sizes(md::DWORD key_spec, md::CARD_KEY_SIZES* sizes);
  md::DWORD get_property(const char16_t* name, md::DWORD flags, std::string* out, md::DWORD buffer = 256);
  md::DWORD set_property(const char16_t* name, const std::string& value, md::DWORD flags);
  md::DWORD create_container(int index, md::DWORD flags, md::DWORD key_spec, md::DWORD bits, const std::string& blob);

  // Runs fn(cd) inside the transaction.
  template <class F>
  md::DWORD in_transaction(F fn) {
    const bool held = pcsc_begin(card_);
    const md::DWORD rv = fn(&cd_);
    if (held) pcsc_end(card_);
    return rv;
  }

 private:
  void* lib_ = nullptr;
  md::PFN_CARD_ACQUIRE_CONTEXT acquire_ = nullptr;
  md::CARD_DATA cd_{};
  PcscCard card_;
  std::vector<uint8_t> atr_;
  bool open_ = false;
};

// PKCS #1 v1.5 type-1 or PSS (SHA-256, salt 32) block of `width` bytes around a
// hash, as the CSP's padding callback returns it (little-endian).
md::DWORD pad_data(md::CARD_SIGNING_INFO* info, md::DWORD width, md::DWORD* len, md::BYTE** out);

}  // namespace csp
