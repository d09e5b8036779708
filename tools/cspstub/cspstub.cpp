/*
 * Drives a minidriver library the way a smart-card host would. Host::open loads the library,
 * connects the card, fills the card data record and acquires a context; the later Host calls then
 * go through the function pointers the library left in that record, inside a transaction. Buffers
 * the library returns come from host_alloc, so the wrappers copy them into strings and release
 * them with host_free, which is what lets live_allocations fall back to zero. RSA numbers are
 * little-endian at the card interface and big-endian in the strings callers see, so the blob
 * decoder, the padding callback, sign and decrypt each reverse bytes.
 */
#include "tools/cspstub/cspstub.h"

#include <dlfcn.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <zlib.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace csp {
namespace {

using namespace md;

// Goes up on each new block and down on each non-null free, so zero means that everything was
// given back. It is atomic because a library may call the callbacks from several threads.
std::atomic<int> g_live{0};

void* host_alloc(size_t n) {
  void* p = std::malloc(n);
  if (p) ++g_live;
  return p;
}
void* host_realloc(void* p, size_t n) {
  void* q = std::realloc(p, n);
  // Only a null `p` makes this a new block. Resizing or moving an existing one leaves the count
  // alone, and after a failed resize the old block is still live and still counted.
  if (!p && q) ++g_live;
  return q;
}
void host_free(void* p) {
  // Null is accepted and not counted; container_key relies on this when a container has no
  // signature key.
  if (p) {
    --g_live;
    std::free(p);
  }
}

// The top byte is widened before the shift because a promoted int would overflow for values from
// 0x80 up. Bytes 00 08 00 00 give 0x800, that is 2048.
uint32_t le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }

// The explicit lengths are needed because the prefixes contain zero bytes, which would end a plain
// C string early. Any other algorithm gives an empty prefix.
std::string digest_info(ALG_ID alg) {
  if (alg == CALG_SHA1) return std::string("\x30\x21\x30\x09\x06\x05\x2b\x0e\x03\x02\x1a\x05\x00\x04\x14", 15);
  if (alg == CALG_SHA_256)
    return std::string("\x30\x31\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01\x05\x00\x04\x20", 19);
  return std::string();
}

// MGF1 with SHA-256.
std::string mgf1(const std::string& seed, size_t len) {
  std::string out;
  // Each round adds 32 bytes, so the loop may overshoot and the tail is cut at the end: 223 bytes
  // take 7 rounds, 224 bytes, and lose one.
  for (uint32_t c = 0; out.size() < len; ++c) {
    // The counter is hashed big-endian after the seed, as MGF1 defines it; another byte order
    // would give a mask no verifier can undo.
    const unsigned char cnt[4] = {static_cast<unsigned char>(c >> 24), static_cast<unsigned char>(c >> 16),
                                  static_cast<unsigned char>(c >> 8), static_cast<unsigned char>(c)};
    unsigned char md[32];
    unsigned int n = 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    EVP_DigestUpdate(ctx, seed.data(), seed.size());
    EVP_DigestUpdate(ctx, cnt, 4);
    EVP_DigestFinal_ex(ctx, md, &n);
    EVP_MD_CTX_free(ctx);
    out.append(reinterpret_cast<char*>(md), n);
  }
  return out.substr(0, len);
}

std::string sha256(const std::string& s) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), n);
}

// EMSA-PSS (RFC 8017 9.1.1) for a modulus of `k` bytes whose top byte is non-zero.
std::string pss_encode(const std::string& hash, size_t k) {
  const size_t em_len = k, s_len = 32;
  std::string salt(s_len, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(&salt[0]), s_len);
  const std::string h = sha256(std::string(8, '\0') + hash + salt);
  // Zero fill, a 01 separator and the salt take what the hash and the trailer byte leave over. For
  // k = 256 that is 190 + 1 + 32 = 223 bytes, and 223 + 32 + 1 makes 256 again.
  std::string db = std::string(em_len - s_len - 32 - 2, '\0') + '\x01' + salt;
  const std::string mask = mgf1(h, db.size());
  for (size_t i = 0; i < db.size(); ++i) db[i] ^= mask[i];
  db[0] &= 0x7F;  // emBits = 8k - 1
  return db + h + '\xbc';
}

}  // namespace

int live_allocations() { return g_live.load(); }

// The block is built big-endian and reversed only while it is copied out. The result comes from
// host_alloc and passes to the library, so it counts as live until the library frees it through
// the record's callback.
DWORD pad_data(CARD_SIGNING_INFO* info, DWORD width, DWORD* len, BYTE** out) {
  const std::string hash(reinterpret_cast<const char*>(info->pbData), info->cbData);
  std::string block;
  if (info->dwPaddingType == CARD_PADDING_PSS) {
    block = pss_encode(hash, width);
  } else {
    // Every padding type other than PSS ends up here. The digest prefix is added only for PKCS1
    // with an algorithm id of SHA256 or SHA1; otherwise the caller's bytes are padded as they are.
    std::string t = hash;
    if (info->dwPaddingType == CARD_PADDING_PKCS1 && info->pPaddingInfo) {
      const char16_t* id = static_cast<PKCS1_PADDING_INFO*>(info->pPaddingInfo)->pszAlgId;
      if (id && std::u16string(id) == u"SHA256") t = digest_info(CALG_SHA_256) + hash;
      if (id && std::u16string(id) == u"SHA1") t = digest_info(CALG_SHA1) + hash;
    }
    // The 11 bytes are the three framing bytes plus at least eight of FF. With width 256 and a
    // prefixed SHA-256 hash, t has 19 + 32 = 51 bytes and 202 bytes of FF fill the gap.
    if (t.size() + 11 > width) return SCARD_E_INVALID_PARAMETER;
    block = std::string("\x00\x01", 2) + std::string(width - 3 - t.size(), '\xff') + '\0' + t;
  }
  BYTE* p = static_cast<BYTE*>(host_alloc(block.size()));
  if (!p) return ERROR_NOT_ENOUGH_MEMORY;
  // the host's blocks are little-endian
  for (size_t i = 0; i < block.size(); ++i) p[i] = static_cast<BYTE>(block[block.size() - 1 - i]);
  *out = p;
  *len = static_cast<DWORD>(block.size());
  return SCARD_S_SUCCESS;
}

bool decode_public_blob(const uint8_t* b, size_t len, PublicKey* out) {
  // The RSA form is tried first because it has a magic number to recognise; the EC form below is
  // accepted on its length alone.
  if (len >= 20 && b[0] == PUBLICKEYBLOB && b[1] == CUR_BLOB_VERSION && le32(b + 8) == RSA1_MAGIC) {
    const uint32_t bits = le32(b + 12);
    // The length must match the stated key size exactly: 2048 bits mean 20 + 256 = 276 bytes.
    if (bits % 8 || 20 + bits / 8 != len) return false;
    out->rsa = true;
    out->exponent = le32(b + 16);
    out->modulus.assign(b + 20, b + len);
    // Turns the modulus big-endian. Assigning a string from its own reversed range works because
    // the range is first built into a temporary.
    out->modulus.assign(out->modulus.rbegin(), out->modulus.rend());
    return true;
  }
  if (len >= 8) {
    const uint32_t cb = le32(b + 4);
    // The header's size field covers one coordinate and the blob holds two, so a size of 32 needs
    // 8 + 64 = 72 bytes. Widening to size_t keeps a huge size from wrapping round to a matching
    // length.
    if (8 + 2 * static_cast<size_t>(cb) == len) {
      out->rsa = false;
      out->point.assign(b + 8, b + len);
      return true;
    }
  }
  return false;
}

bool decode_certificate_file(const std::string& file, std::string* der) {
  // A plain DER certificate starts with 0x30, so the 01 00 mark cannot be mistaken for one.
  if (file.size() >= 4 && file[0] == 1 && file[1] == 0) {
    // The inflated length is little-endian: bytes 00 05 mean 1280. It is also the output capacity,
    // so data that inflates to more makes uncompress fail.
    uLongf n = static_cast<uint8_t>(file[2]) | (static_cast<uint8_t>(file[3]) << 8);
    der->assign(n, '\0');
    if (uncompress(reinterpret_cast<Bytef*>(&(*der)[0]), &n, reinterpret_cast<const Bytef*>(file.data() + 4),
                   file.size() - 4) != Z_OK)
      return false;
    // uncompress has replaced `n` with the number of bytes it really wrote, which may be less than
    // the header stated.
    der->resize(n);
    return true;
  }
  *der = file;
  return true;
}

Host::~Host() {
  // The order matters: deleting the context runs library code that may still use the card, so the
  // card is disconnected after it and the library unloaded last.
  close();
  pcsc_disconnect(&card_);
  if (lib_) dlclose(lib_);
}

// An early return undoes nothing here; the destructor releases whatever was opened by then.
DWORD Host::open(const std::string& library, const std::string& reader, DWORD version, std::string* err) {
  lib_ = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib_) {
    *err = dlerror();
    return ~0u;
  }
  acquire_ = reinterpret_cast<PFN_CARD_ACQUIRE_CONTEXT>(dlsym(lib_, "CardAcquireContext"));
  if (!acquire_) {
    *err = "no CardAcquireContext";
    return ~0u;
  }
  if (!pcsc_connect(reader, &card_, err)) return ~0u;
  // The record keeps a raw pointer to the ATR, so the bytes live in a member that lasts as long as
  // the record. The card name is static for the same reason.
  atr_ = card_.atr;
  static char16_t name[] = u"Card";
  cd_ = CARD_DATA{};
  cd_.dwVersion = version;
  cd_.pbAtr = atr_.data();
  cd_.cbAtr = static_cast<DWORD>(atr_.size());
  cd_.pwszCardName = name;
  cd_.pfnCspAlloc = host_alloc;
  cd_.pfnCspReAlloc = host_realloc;
  cd_.pfnCspFree = host_free;
  cd_.pfnCspPadData = pad_data;
  cd_.hSCardCtx = card_.ctx;
  cd_.hScard = card_.card;
  const DWORD rv = in_transaction([&](CARD_DATA* cd) { return acquire_(cd, 0); });
  // Remembered so that close never deletes a context that was not acquired.
  open_ = rv == SCARD_S_SUCCESS;
  return rv;
}

// Needs a successful open first, since it borrows that ATR, card name and card connection. The
// caller must delete the new context through the record's own pfnCardDeleteContext while the
// library is still loaded.
DWORD Host::acquire_extra(CARD_DATA* record) {
  *record = CARD_DATA{};
  record->dwVersion = 7;
  record->pbAtr = atr_.data();
  record->cbAtr = cd_.cbAtr;
  record->pwszCardName = cd_.pwszCardName;
  record->pfnCspAlloc = host_alloc;
  record->pfnCspReAlloc = host_realloc;
  record->pfnCspFree = host_free;
  record->pfnCspPadData = pad_data;
  record->hSCardCtx = card_.ctx;
  record->hScard = card_.card;
  // The lambda ignores the host's own record; only the transaction is shared.
  return in_transaction([&](CARD_DATA*) { return acquire_(record, 0); });
}

void Host::close() {
  if (open_ && cd_.pfnCardDeleteContext) cd_.pfnCardDeleteContext(&cd_);
  // Makes a second call do nothing, which the destructor counts on after an explicit close.
  open_ = false;
}

bool Host::recycle(std::string* err) {
  // When reconnecting fails, the record keeps its former handles. On success only the two handles
  // change and the context itself stays.
  if (!pcsc_reconnect(&card_, err)) return false;
  cd_.hSCardCtx = card_.ctx;
  cd_.hScard = card_.card;
  return true;
}

DWORD Host::read_file(const char* dir, const char* file, std::string* out) {
  BYTE* data = nullptr;
  DWORD n = 0;
  // Copies, because the Card call takes non-const names. A null `dir` stays null in the call and
  // is not turned into an empty name.
  std::string d = dir ? dir : "", f = file;
  const DWORD rv = in_transaction([&](CARD_DATA* cd) {
    return cd->pfnCardReadFile(cd, dir ? &d[0] : nullptr, &f[0], 0, &data, &n);
  });
  if (rv == SCARD_S_SUCCESS) {
    out->assign(reinterpret_cast<char*>(data), n);
    host_free(data);
  }
  return rv;
}

// The map is an array of 86-byte records and the container index is the record's position, so
// deleted entries are listed too. A trailing partial record is ignored: 180 bytes give two
// containers.
DWORD Host::containers(std::vector<Container>* out) {
  std::string map;
  const DWORD rv = read_file("mscp", "cmapfile", &map);
  if (rv != SCARD_S_SUCCESS) return rv;
  out->clear();
  for (size_t at = 0; at + 86 <= map.size(); at += 86) {
    Container c;
    c.index = static_cast<int>(at / 86);
    // The name is 40 two-byte characters; only the low bytes are kept, and zero ones are skipped.
    for (size_t i = 0; i < 80; i += 2)
      if (map[at + i]) c.name.push_back(map[at + i]);
    c.flags = static_cast<uint8_t>(map[at + 80]);
    // Key sizes are little-endian, so bytes 00 08 read as 2048 bits.
    c.sig_bits = static_cast<uint8_t>(map[at + 82]) | (static_cast<uint8_t>(map[at + 83]) << 8);
    c.kx_bits = static_cast<uint8_t>(map[at + 84]) | (static_cast<uint8_t>(map[at + 85]) << 8);
    out->push_back(c);
  }
  return SCARD_S_SUCCESS;
}

DWORD Host::certificate(int index, std::string* der) {
  char name[8];
  // The index is written as two hex digits, so container 10 reads ksc0a. The mask keeps the name
  // at five characters, within the buffer.
  snprintf(name, sizeof name, "ksc%02x", index & 0xFF);
  std::string file;
  const DWORD rv = read_file("mscp", name, &file);
  if (rv != SCARD_S_SUCCESS) return rv;
  return decode_certificate_file(file, der) ? SCARD_S_SUCCESS : SCARD_E_UNEXPECTED;
}

DWORD Host::container_key(int index, PublicKey* kx, PublicKey* sig, bool* has_sig) {
  CONTAINER_INFO ci{};
  ci.dwVersion = 1;
  const DWORD rv = in_transaction(
      [&](CARD_DATA* cd) { return cd->pfnCardGetContainerInfo(cd, static_cast<BYTE>(index), 0, &ci); });
  if (rv != SCARD_S_SUCCESS) return rv;
  // Decoding errors are collected rather than returned at once, so that both blobs are freed on
  // every path. A missing key-exchange key is an error; a missing signature key only clears
  // `has_sig`.
  DWORD r = SCARD_S_SUCCESS;
  if (!ci.pbKeyExPublicKey || !decode_public_blob(ci.pbKeyExPublicKey, ci.cbKeyExPublicKey, kx)) r = SCARD_E_UNEXPECTED;
  *has_sig = ci.pbSigPublicKey != nullptr;
  if (*has_sig && !decode_public_blob(ci.pbSigPublicKey, ci.cbSigPublicKey, sig)) r = SCARD_E_UNEXPECTED;
  host_free(ci.pbKeyExPublicKey);
  host_free(ci.pbSigPublicKey);
  return r;
}

DWORD Host::authenticate(const std::string& pin, DWORD* attempts, const char16_t* user) {
  std::u16string u(user);
  // The PIN is passed as a writable copy with its byte length, without counting a terminator.
  std::string p = pin;
  return in_transaction([&](CARD_DATA* cd) {
    return cd->pfnCardAuthenticatePin(cd, &u[0], reinterpret_cast<BYTE*>(&p[0]), static_cast<DWORD>(p.size()),
                                      attempts);
  });
}

DWORD Host::change_pin(const std::string& old_pin, const std::string& new_pin, DWORD* attempts) {
  std::u16string u(u"user");
  std::string o = old_pin, n = new_pin;
  return in_transaction([&](CARD_DATA* cd) {
    return cd->pfnCardChangeAuthenticator(cd, &u[0], reinterpret_cast<BYTE*>(&o[0]), static_cast<DWORD>(o.size()),
                                          reinterpret_cast<BYTE*>(&n[0]), static_cast<DWORD>(n.size()), 0,
                                          PIN_CHANGE_FLAG_CHANGEPIN, attempts);
  });
}

DWORD Host::deauthenticate() {
  return in_transaction([&](CARD_DATA* cd) {
    // The extended call is preferred when the library filled it in; otherwise the user role is
    // logged out by name.
    if (cd->pfnCardDeauthenticateEx) return cd->pfnCardDeauthenticateEx(cd, 2, 0);
    std::u16string u(u"user");
    return cd->pfnCardDeauthenticate(cd, &u[0], 0);
  });
}

DWORD Host::sign(int index, DWORD key_spec, ALG_ID alg, const std::string& data, DWORD flags, DWORD version,
                 void* padding, DWORD padding_type, std::string* signature) {
  std::string d = data;
  CARD_SIGNING_INFO si{};
  si.dwVersion = version;
  si.bContainerIndex = static_cast<BYTE>(index);
  si.dwKeySpec = key_spec;
  si.dwSigningFlags = flags;
  si.aiHashAlg = alg;
  si.pbData = reinterpret_cast<BYTE*>(&d[0]);
  si.cbData = static_cast<DWORD>(d.size());
  si.pPaddingInfo = padding;
  si.dwPaddingType = padding_type;
  const DWORD rv = in_transaction([&](CARD_DATA* cd) { return cd->pfnCardSignData(cd, &si); });
  // Success has two forms: with a buffer, the signature is copied and freed; without one, the
  // library reported only a length.
  if (rv == SCARD_S_SUCCESS && si.pbSignedData) {
    std::string s(reinterpret_cast<char*>(si.pbSignedData), si.cbSignedData);
    // The key spec decides the byte order: the two RSA specs are reversed to big-endian, and any
    // other keeps the library's order.
    if (key_spec == AT_KEYEXCHANGE || key_spec == AT_SIGNATURE) s.assign(s.rbegin(), s.rend());
    *signature = s;
    host_free(si.pbSignedData);
  } else if (rv == SCARD_S_SUCCESS) {
    // Callers can read the size from the string's length; the zero bytes are only filler.
    signature->assign(si.cbSignedData, '\0');  // size only
  }
  return rv;
}

DWORD Host::decrypt(int index, DWORD key_spec, const std::string& cipher, std::string* block) {
  // The ciphertext goes in little-endian, and the library writes its result over the same buffer.
  std::string d(cipher.rbegin(), cipher.rend());
  CARD_RSA_DECRYPT_INFO di{};
  di.dwVersion = 1;
  di.bContainerIndex = static_cast<BYTE>(index);
  di.dwKeySpec = key_spec;
  di.pbData = reinterpret_cast<BYTE*>(&d[0]);
  di.cbData = static_cast<DWORD>(d.size());
  const DWORD rv = in_transaction([&](CARD_DATA* cd) { return cd->pfnCardRSADecrypt(cd, &di); });
  // Takes the first cbData bytes of the buffer in reverse, which gives a big-endian block. Its
  // padding is still there for the caller to strip.
  if (rv == SCARD_S_SUCCESS) block->assign(d.rend() - di.cbData, d.rend());
  return rv;
}

DWORD Host::free_space(CARD_FREE_SPACE_INFO* info) {
  info->dwVersion = 1;
  return in_transaction([&](CARD_DATA* cd) { return cd->pfnCardQueryFreeSpace(cd, 0, info); });
}

DWORD Host::key_sizes(DWORD key_spec, CARD_KEY_SIZES* sizes) {
  sizes->dwVersion = 1;
  return in_transaction([&](CARD_DATA* cd) { return cd->pfnCardQueryKeySizes(cd, key_spec, 0, sizes); });
}

// `buffer` is the capacity offered to the library. `out` is replaced only on success, with the
// length the library reported.
DWORD Host::get_property(const char16_t* name, DWORD flags, std::string* out, DWORD buffer) {
  std::string buf(buffer, '\0');
  DWORD len = 0;
  const DWORD rv = in_transaction([&](CARD_DATA* cd) {
    return cd->pfnCardGetProperty(cd, name, reinterpret_cast<BYTE*>(&buf[0]), buffer, &len, flags);
  });
  if (rv == SCARD_S_SUCCESS) out->assign(buf.data(), len);
  return rv;
}

DWORD Host::set_property(const char16_t* name, const std::string& value, DWORD flags) {
  std::string v = value;
  return in_transaction([&](CARD_DATA* cd) {
    // An empty value is passed as null with length zero.
    return cd->pfnCardSetProperty(cd, name, v.empty() ? nullptr : reinterpret_cast<BYTE*>(&v[0]),
                                  static_cast<DWORD>(v.size()), flags);
  });
}

DWORD Host::create_container(int index, DWORD flags, DWORD key_spec, DWORD bits, const std::string& blob) {
  std::string b = blob;
  return in_transaction([&](CARD_DATA* cd) {
    // No blob length is passed, so the library has to find the extent from the blob itself. An
    // empty blob becomes null.
    return cd->pfnCardCreateContainer(cd, static_cast<BYTE>(index), flags, key_spec, bits,
                                      b.empty() ? nullptr : reinterpret_cast<BYTE*>(&b[0]));
  });
}

}  // namespace csp
