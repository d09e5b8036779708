// The fuzz input read as a stream of fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz {

// The input as fields; reads past the end give zeros and empty strings, so every
// input means something.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : p_(data), left_(size) {}
  size_t left() const { return left_; }
  uint8_t byte() {
    if (left_ == 0) return 0;
    --left_;
    return *p_++;
  }
  uint32_t u32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | byte();
    return v;
  }
  // At most `max` bytes, the count taken from the input.
  std::string bytes(size_t max) {
    size_t n = byte();
    if (max < 255) n %= max + 1;
    return take(n);
  }
  std::string take(size_t n) {
    if (n > left_) n = left_;
    std::string s(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    left_ -= n;
    return s;
  }
  std::string rest() { return take(left_); }

 private:
  const uint8_t* p_;
  size_t left_;
};

}  // namespace fuzz
