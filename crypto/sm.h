// Symmetric card cryptography shared by the `sm` script library and other native
// code: ISO 9797-1 padding, the retail MAC, triple-DES CBC from a zero IV, and the
// simple TLV search of secure-messaging responses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace sm {

// ISO 9797-1 padding method 1: zero bytes up to a multiple of `block`; aligned
// data (and empty data) gets nothing.
std::string pad_method1(std::string_view data, size_t block = 8);
// ISO 9797-1 padding method 2: 0x80, then zeros up to a multiple of `block`;
// always adds 1 to `block` bytes.
std::string pad_method2(std::string_view data, size_t block = 8);
// Length of the data once method-2 padding is removed. Lenient on purpose: the
// data ends before the last 0x80 byte whatever follows it; without any 0x80 the
// whole buffer is data.
size_t unpad_method2_length(std::string_view data);

// Triple-DES CBC (E(K1) D(K2) E(K3)) from an all-zero IV under a 24-byte key.
// `len` must be a multiple of 8; false otherwise. `in` and `out` may be the same.
bool des3_cbc(const uint8_t key[24], const uint8_t* in, uint8_t* out, size_t len, bool encrypt);

// ISO 9797-1 MAC algorithm 3 with three keys (retail MAC): data zero-padded
// (method 1), single-DES CBC under K1, last block deciphered under K2 and
// enciphered under K3. False for empty data, which cannot be MACed.
bool retail_mac(const uint8_t key[24], const uint8_t* data, size_t len, uint8_t mac[8]);

// One object found by tlv_find: one tag byte, a length byte (0xFF escapes to a
// two-byte big-endian length), the value.
struct Tlv {
  uint8_t tag;
  size_t header;       // 2, or 4 with the 0xFF escape
  size_t length;       // of the value
  const uint8_t* value;
};

// Walks the objects from the start and returns the first with `tag`. An object
// running past the end is an invalid structure and ends the search with false.
bool tlv_find(const uint8_t* data, size_t len, uint8_t tag, Tlv* out);

// Overwrites memory that held keys or plain text; the compiler may not drop it.
void wipe(void* p, size_t n);

}  // namespace sm
