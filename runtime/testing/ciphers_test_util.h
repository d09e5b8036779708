// Small helpers shared by the cipher tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/testing/hex.h"

// Deterministic filler so a failing differential case can be replayed.
struct TestRng {
  uint64_t s;
  explicit TestRng(uint64_t seed) : s(seed) {}
  uint8_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return uint8_t(s >> 24);
  }
  void fill(uint8_t* p, size_t n) {
    while (n--) *p++ = next();
  }
};
