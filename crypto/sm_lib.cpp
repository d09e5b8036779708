// Script library `sm`: triple-DES and AES with ISO 9797 padding, the retail MAC,
// DO87/DO8E secure messaging of command and response APDUs, random bytes and the
// installation's fixed triple-DES keys; the libsodium functions are in sm_sodium.cpp.
#include <lua.hpp>
#include <sodium.h>

#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/aes.h"
#include "crypto/sm.h"
#include "crypto/sm_sodium.h"
#include "platform/platform.h"
#include "runtime/log.h"
#include "runtime/native_libs.h"
#include "runtime/settings.h"

namespace {

// A byte buffer that may hold keys or plain text: wiped when it goes, on every
// path (script errors unwind it as C++ exceptions).
struct Secret {
  std::string s;
  Secret() = default;
  explicit Secret(std::string v) : s(std::move(v)) {}
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { sm::wipe(s.data(), s.size()); }
  uint8_t* bytes() { return reinterpret_cast<uint8_t*>(s.data()); }
};

const uint8_t* u8(const char* p) { return reinterpret_cast<const uint8_t*>(p); }

std::string_view check_bytes(lua_State* L, int idx) {
  size_t n;
  const char* p = luaL_checklstring(L, idx, &n);
  return {p, n};
}

void push_bytes(lua_State* L, const std::string& s) { lua_pushlstring(L, s.data(), s.size()); }

// Sizes a buffer for `n` bytes; false when the memory is not there.
bool reserve(std::string* s, size_t n) {
  try {
    s->resize(n);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
}

// ---- triple-DES -----------------------------------------------------------

std::string_view check_des3_key(lua_State* L, int idx) {
  std::string_view k = check_bytes(L, idx);
  if (k.size() != 24) luaL_error(L, "des3 key MUST be 24 bytes!");
  return k;
}

int sm_des3_mac(lua_State* L) {
  std::string_view key = check_des3_key(L, 1);
  std::string_view data = check_bytes(L, 2);
  uint8_t mac[8];
  if (!sm::retail_mac(u8(key.data()), u8(data.data()), data.size(), mac)) luaL_error(L, "unable to MAC!");
  lua_pushlstring(L, reinterpret_cast<const char*>(mac), 8);
  return 1;
}

int sm_des3_enc(lua_State* L) {
  std::string_view key = check_des3_key(L, 1);
  std::string_view data = check_bytes(L, 2);
  bool nopad = lua_toboolean(L, 3);
  if (nopad && data.size() % 8)
    luaL_error(L, "Plain text must be multiple of 8 if no padding is being applied!");
  Secret buf(nopad ? std::string(data) : sm::pad_method2(data, 8));
  if (!sm::des3_cbc(u8(key.data()), buf.bytes(), buf.bytes(), buf.s.size(), true))
    luaL_error(L, "unable to encrypt!");
  push_bytes(L, buf.s);
  return 1;
}

int sm_des3_dec(lua_State* L) {
  std::string_view key = check_des3_key(L, 1);
  std::string_view data = check_bytes(L, 2);
  bool nopad = lua_toboolean(L, 3);
  if (data.size() % 8) luaL_error(L, "cipher text len must be multiple of 8");
  if (!nopad && data.empty()) luaL_error(L, "unable to decrypt!");
  Secret buf{std::string(data)};
  sm::des3_cbc(u8(key.data()), buf.bytes(), buf.bytes(), buf.s.size(), false);
  size_t n = nopad ? buf.s.size() : sm::unpad_method2_length(buf.s);
  lua_pushlstring(L, buf.s.data(), n);
  return 1;
}

// ---- secure messaging -------------------------------------------------------

uint8_t protected_cla(uint8_t cla) { return static_cast<uint8_t>((cla & 0xFC) | 0x0C); }

// MAC input common to commands and responses: SSC || CLA' INS P1 P2 || 00 00 00 00
// || object, the whole zero-padded (padding method 1).
std::string mac_input(std::string_view ssc, const uint8_t header[4], std::string_view object) {
  std::string in(ssc);
  in.push_back(static_cast<char>(protected_cla(header[0])));
  in.append(reinterpret_cast<const char*>(header + 1), 3);
  in.append(4, '\0');
  in.append(object);
  return sm::pad_method1(in, 8);
}

// Largest command data that fits: Lc' (one byte) = cryptogram + 13 <= 255.
constexpr size_t kMaxCommandData = 239;

// sm_encode(apdu, ssc, kenc [, kmac]): the protected command APDU (DO87, DO8E, Le').
int sm_sm_encode(lua_State* L) {
  std::string_view apdu = check_bytes(L, 1);
  std::string_view ssc = check_bytes(L, 2);
  std::string_view kenc = check_bytes(L, 3);
  std::string_view kmac = lua_isnoneornil(L, 4) ? kenc : check_bytes(L, 4);
  if (apdu.size() < 4) luaL_error(L, "ERROR: APDU len must be >= 4, got %d", static_cast<int>(apdu.size()));
  if (kenc.size() != 24 || kmac.size() != 24 || ssc.size() != 8 || apdu.size() < 5)
    luaL_error(L, "invalid length in a parameter");

  const uint8_t* a = u8(apdu.data());
  size_t lc = 0;
  unsigned le = 0;
  if (apdu.size() == 5) {
    le = a[4];
  } else {
    lc = a[4];
    // An Lc beyond the bytes present is refused, never read past; more data
    // than one-byte lengths can carry would give a corrupt APDU.
    if (lc > apdu.size() - 5 || lc > kMaxCommandData) luaL_error(L, "invalid APDU specified");
    if (apdu.size() == lc + 6) le = a[apdu.size() - 1];
  }

  Secret crypt(sm::pad_method2(apdu.substr(5, lc), 8));
  sm::des3_cbc(u8(kenc.data()), crypt.bytes(), crypt.bytes(), crypt.s.size(), true);
  std::string do87;
  do87.push_back('\x87');
  do87.push_back(static_cast<char>(crypt.s.size() + 1));
  do87.push_back('\x01');
  do87 += crypt.s;

  std::string in = mac_input(ssc, a, do87);
  uint8_t mac[8];
  sm::retail_mac(u8(kmac.data()), u8(in.data()), in.size(), mac);

  std::string out;
  out.push_back(static_cast<char>(protected_cla(a[0])));
  out.append(apdu.substr(1, 3));
  out.push_back(static_cast<char>(do87.size() + 10));
  out += do87;
  out.push_back('\x8E');
  out.push_back('\x08');
  out.append(reinterpret_cast<const char*>(mac), 8);
  out.push_back(static_cast<char>(le == 0 ? 0 : le <= 233 ? le + 21 : 0xFF));
  push_bytes(L, out);
  return 1;
}

struct Object {
  uint8_t tag;
  size_t start, header, length;
};

// Header size and value length of the object at `pos` read as the card format
// writes it (one length byte; 0xFF then two bytes big-endian) or, with `ber`, a
// BER long form (0x81 x, 0x82 x x). False when that reading does not apply or
// the object would run past the end.
bool read_header(const uint8_t* d, size_t n, size_t pos, bool ber, size_t* header, size_t* length) {
  if (n - pos < 2) return false;
  uint8_t l = d[pos + 1];
  size_t extra;
  if (!ber) extra = l == 0xFF ? 2 : 0;
  else if (l == 0x81 || l == 0x82) extra = l - 0x80u;
  else return false;
  if (n - pos < 2 + extra) return false;
  size_t len = extra == 0 ? l : extra == 1 ? d[pos + 2] : static_cast<size_t>(d[pos + 2]) << 8 | d[pos + 3];
  if (len > n - pos - 2 - extra) return false;
  *header = 2 + extra;
  *length = len;
  return true;
}

// Splits a response body into its objects; false when it is no valid sequence.
// The card format is preferred at every object; where it cannot complete the
// sequence, 0x81/0x82 are read as BER long forms (cards that write those).
// Deciding from the end keeps this linear: ok[p] tells whether a valid sequence
// starts at p, and the walk from the front takes the card-format reading
// whenever it can still complete. Only one BER object also reads validly the card
// way: a value of exactly 128 bytes behind 81 80 or 82 00 80 (possible for DO81,
// never for DO87, whose values are 8k + 1 bytes); the card reading wins there.
bool split_objects(const uint8_t* d, size_t n, std::vector<Object>* out) {
  std::vector<int8_t> choice(n + 1, -1);  // -1 none, 0 card format, 1 BER
  std::vector<bool> ok(n + 1, false);
  ok[n] = true;
  for (size_t p = n; p-- > 0;) {
    for (int ber = 0; ber <= 1 && choice[p] < 0; ++ber) {
      size_t h, l;
      if (read_header(d, n, p, ber, &h, &l) && ok[p + h + l]) choice[p] = static_cast<int8_t>(ber);
    }
    ok[p] = choice[p] >= 0;
  }
  if (!ok[0]) return false;
  for (size_t p = 0; p < n;) {
    size_t h, l;
    read_header(d, n, p, choice[p] == 1, &h, &l);
    out->push_back(Object{d[p], p, h, l});
    p += h + l;
  }
  return true;
}

const Object* first_object(const std::vector<Object>& objs, uint8_t tag) {
  for (const auto& o : objs)
    if (o.tag == tag) return &o;
  return nullptr;
}

// The tags of a response's objects, for the log ("87 8E 99").
std::string tag_list(const std::vector<Object>& objs) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (const auto& o : objs) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(digits[o.tag >> 4]);
    out.push_back(digits[o.tag & 15]);
  }
  return out;
}

// Decodes a protected response into `data`; false when it holds no usable payload.
// Each step is logged with tags and lengths only: the values are card data.
bool decode_response(std::string_view body, const uint8_t header[4], std::string_view ssc, std::string_view kenc,
                     std::string_view kmac, Secret* data, bool* mac_ok) {
  if (body.size() < 2) {
    log_printf("securemessaging_decode(): no objects: %d bytes before the status word", body.size());
    return false;
  }
  const uint8_t* d = u8(body.data());
  std::vector<Object> objs;
  if (!split_objects(d, body.size(), &objs)) {
    log_printf("securemessaging_decode(): the data block is not a valid TLV structure! (%d bytes)", body.size());
    return false;
  }
  const std::string tags = tag_list(objs);
  const Object* payload = first_object(objs, 0x87);
  if (!payload) payload = first_object(objs, 0x81);
  if (!payload) {
    log_printf("securemessaging_decode(): unable to find payload! objects: %s", tags);
    return false;
  }
  log_printf("securemessaging_decode(): objects %s; payload %x of %d bytes", tags, payload->tag, payload->length);

  // Only the payload object is MACed: DO99 and SW1 SW2 are not covered.
  *mac_ok = false;
  if (const Object* m = first_object(objs, 0x8E); m && m->length == 8) {
    std::string in = mac_input(ssc, header, body.substr(payload->start, payload->header + payload->length));
    uint8_t mac[8];
    sm::retail_mac(u8(kmac.data()), u8(in.data()), in.size(), mac);
    *mac_ok = sodium_memcmp(mac, d + m->start + m->header, 8) == 0;
    log_printf(*mac_ok ? "MAC: verifying MAC over %d bytes: valid" : "MAC: verifying MAC over %d bytes: NOT VALID",
               in.size());
  } else if (m) {
    log_printf("MAC: the MAC object has %d bytes, not 8: not verified", m->length);
  } else {
    log_printf("MAC: the response carries no MAC object");
  }

  std::string_view value = body.substr(payload->start + payload->header, payload->length);
  if (payload->tag == 0x81) {
    data->s.assign(value);
    return true;
  }
  if (value.empty()) {
    log_printf("securemessaging_decode(): the payload has no padding indicator");
    return false;
  }
  value.remove_prefix(1);  // padding indicator
  if (value.empty() || value.size() % 8) {
    log_printf("securemessaging_decode(): cryptogram of %d bytes is not a non-zero multiple of 8", value.size());
    return false;
  }
  data->s.assign(value);
  sm::des3_cbc(u8(kenc.data()), data->bytes(), data->bytes(), data->s.size(), false);
  data->s.resize(sm::unpad_method2_length(data->s));
  log_printf("securemessaging_decode(): %d data bytes deciphered", data->s.size());
  return true;
}

// sm_decode(response, command, ssc, kenc [, kmac]) -> data, decoded, mac_ok.
// Never raises for a bad response: it answers (response, false, false). The data
// come back even when the MAC does not match, so every caller must check the
// third result and refuse the answer when it is false.
int sm_sm_decode(lua_State* L) {
  std::string_view resp = check_bytes(L, 1);
  std::string_view cmd = check_bytes(L, 2);
  std::string_view ssc = check_bytes(L, 3);
  std::string_view kenc = check_bytes(L, 4);
  std::string_view kmac = lua_isnoneornil(L, 5) ? kenc : check_bytes(L, 5);
  if (kenc.size() != 24 || kmac.size() != 24 || ssc.size() != 8 || cmd.size() < 4)
    luaL_error(L, "invalid length in a parameter");

  Secret data;
  bool mac_ok = false;
  if (resp.size() >= 2 &&
      decode_response(resp.substr(0, resp.size() - 2), u8(cmd.data()), ssc, kenc, kmac, &data, &mac_ok)) {
    push_bytes(L, data.s);
    lua_pushboolean(L, 1);
    lua_pushboolean(L, mac_ok);
  } else {
    lua_pushvalue(L, 1);
    lua_pushboolean(L, 0);
    lua_pushboolean(L, 0);
  }
  return 3;
}

// ---- random bytes and fixed keys ----------------------------------------------

int sm_gen_random(lua_State* L) {
  lua_Integer n = luaL_optinteger(L, 1, 1);
  luaL_argcheck(L, n >= 0, 1, "count must not be negative");
  Secret buf;
  if (!reserve(&buf.s, static_cast<size_t>(n))) luaL_error(L, "malloc error");
  if (!plat::random_bytes(buf.s.data(), buf.s.size())) luaL_error(L, "random generator failed");
  push_bytes(L, buf.s);
  return 1;
}

// The triple-DES keys drivers ask for by id are installation settings.
const char* fixed_key_setting(lua_Integer id) {
  switch (id) {
    case 20: return "sm_key_20";
    case 21: return "sm_key_21";
    case 10: return "sm_key_10";
    default: return "sm_key_default";
  }
}

int sm_sm_ask_keys(lua_State* L) {
  lua_Integer id = luaL_optinteger(L, 1, 0);
  const char* name = fixed_key_setting(id);
  Secret key;
  if (!settings::get(name, &key.s))
    luaL_error(L, "sm_ask_keys: key %d is not configured (installation setting %s)", static_cast<int>(id), name);
  push_bytes(L, key.s);
  return 1;
}

// ---- AES ----------------------------------------------------------------------

// Key schedule for `key`, wiped when it goes.
struct AesKey {
  aes_key ks;
  ~AesKey() { aes_wipe(&ks); }
};

void check_aes_key(lua_State* L, int idx, AesKey* k, bool decrypt) {
  std::string_view key = check_bytes(L, idx);
  if (key.size() != 16 && key.size() != 24 && key.size() != 32) luaL_error(L, "AES key MUST be 16, 24 or 32 bytes!");
  int bits = static_cast<int>(key.size() * 8);
  if (decrypt) aes_set_decrypt_key(u8(key.data()), bits, &k->ks);
  else aes_set_encrypt_key(u8(key.data()), bits, &k->ks);
}

void check_aes_iv(lua_State* L, int idx, uint8_t iv[16]) {
  std::memset(iv, 0, 16);
  if (lua_isnoneornil(L, idx)) return;
  std::string_view v = check_bytes(L, idx);
  if (v.size() != 16) luaL_error(L, "AES IV MUST be 16 bytes!");
  std::memcpy(iv, v.data(), 16);
}

int sm_aes_enc_block(lua_State* L) {
  AesKey k;
  check_aes_key(L, 1, &k, false);
  std::string_view in = check_bytes(L, 2);
  if (in.size() != 16) luaL_error(L, "AES Plain Text block MUST be 16 bytes!");
  uint8_t out[16];
  aes_encrypt_block(u8(in.data()), out, &k.ks);
  lua_pushlstring(L, reinterpret_cast<const char*>(out), 16);
  return 1;
}

int sm_aes_dec_block(lua_State* L) {
  AesKey k;
  check_aes_key(L, 1, &k, true);
  std::string_view in = check_bytes(L, 2);
  if (in.size() != 16) luaL_error(L, "AES Cipher Text block MUST be 16 bytes!");
  uint8_t out[16];
  aes_decrypt_block(u8(in.data()), out, &k.ks);
  lua_pushlstring(L, reinterpret_cast<const char*>(out), 16);
  sm::wipe(out, sizeof out);
  return 1;
}

int sm_aes_enc_cbc(lua_State* L) {
  AesKey k;
  check_aes_key(L, 1, &k, false);
  std::string_view data = check_bytes(L, 2);
  uint8_t iv[16];
  check_aes_iv(L, 3, iv);
  bool nopad = lua_toboolean(L, 4);
  if (nopad && data.size() % 16)
    luaL_error(L, "Plain text must be multiple of 16 if no padding is being applied!");
  Secret buf(nopad ? std::string(data) : sm::pad_method2(data, 16));
  if (aes_cbc(buf.bytes(), buf.bytes(), buf.s.size(), &k.ks, iv, 1) != 0) luaL_error(L, "unable to encrypt!");
  push_bytes(L, buf.s);
  return 1;
}

int sm_aes_dec_cbc(lua_State* L) {
  AesKey k;
  check_aes_key(L, 1, &k, true);
  std::string_view data = check_bytes(L, 2);
  uint8_t iv[16];
  check_aes_iv(L, 3, iv);
  bool nopad = lua_toboolean(L, 4);
  if (data.size() % 16) luaL_error(L, "AES Cipher Text block MUST multiple of 16 bytes!");
  if (!nopad && data.empty()) luaL_error(L, "AES decrypt error (padding)!");
  Secret buf{std::string(data)};
  if (aes_cbc(buf.bytes(), buf.bytes(), buf.s.size(), &k.ks, iv, 0) != 0) luaL_error(L, "unable to decrypt!");
  size_t n = nopad ? buf.s.size() : sm::unpad_method2_length(buf.s);
  lua_pushlstring(L, buf.s.data(), n);
  return 1;
}

// Registered in the order scripts have always seen them, not sorted.
const luaL_Reg sm_funcs[] = {
    {"des3_mac", sm_des3_mac},
    {"des3_enc", sm_des3_enc},
    {"des3_dec", sm_des3_dec},
    {"sm_encode", sm_sm_encode},
    {"sm_decode", sm_sm_decode},
    {"gen_random", sm_gen_random},
    {"sm_ask_keys", sm_sm_ask_keys},
    {"aes_enc_block", sm_aes_enc_block},
    {"aes_dec_block", sm_aes_dec_block},
    {"aes_enc_cbc", sm_aes_enc_cbc},
    {"aes_dec_cbc", sm_aes_dec_cbc},
    {nullptr, nullptr},
};

}  // namespace

int luaopen_sm(lua_State* L) {
  // Its result is not needed: random bytes come from the platform generator.
  [[maybe_unused]] int rc = sodium_init();
  luaL_register(L, "sm", sm_funcs);
  luaL_register(L, nullptr, sm_sodium_funcs);
  return 1;
}
