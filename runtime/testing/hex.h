// Hex texts of byte strings for tests: lower-case out, pairs of digits in.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The bytes of `h`, two hex digits each; a trailing odd digit is ignored.
inline std::vector<uint8_t> hex_bytes(const std::string& h) {
  std::vector<uint8_t> v;
  for (size_t i = 0; i + 1 < h.size(); i += 2) v.push_back(uint8_t(std::stoul(h.substr(i, 2), nullptr, 16)));
  return v;
}

// `hex_bytes` as a byte string.
inline std::string hex_string(const std::string& h) {
  auto v = hex_bytes(h);
  return std::string(v.begin(), v.end());
}

inline std::string bytes_hex(const uint8_t* p, size_t n) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

inline std::string bytes_hex(const std::string& b) {
  return bytes_hex(reinterpret_cast<const uint8_t*>(b.data()), b.size());
}
