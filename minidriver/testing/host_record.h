// A card data record as a host of a given interface version allocates it, with
// counting allocator callbacks and guard bytes after the record, for the unit tests.
#pragma once

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "minidriver/cardmod_abi.h"

namespace mdtest {

inline std::atomic<int>& live_allocations() {
  static std::atomic<int> n{0};
  return n;
}
inline void* count_alloc(size_t n) {
  ++live_allocations();
  return std::malloc(n);
}
inline void* count_realloc(void* p, size_t n) {
  if (!p) ++live_allocations();
  return std::realloc(p, n);
}
inline void count_free(void* p) {
  if (p) {
    --live_allocations();
    std::free(p);
  }
}

constexpr unsigned char kGuard = 0xA5;
constexpr size_t kGuardBytes = 64;

class HostRecord {
 public:
  explicit HostRecord(size_t record_size = md::kCardDataSizeV7, md::DWORD version = 7)
      : size_(record_size), mem_(record_size + kGuardBytes, kGuard) {
    std::memset(mem_.data(), 0, record_size);
    cd()->dwVersion = version;
    cd()->pbAtr = atr_;
    cd()->cbAtr = sizeof atr_;
    cd()->pwszCardName = name_;
    cd()->pfnCspAlloc = count_alloc;
    cd()->pfnCspReAlloc = count_realloc;
    cd()->pfnCspFree = count_free;
    cd()->hSCardCtx = 0x1111;
    cd()->hScard = 0x2222;
  }
  md::CARD_DATA* cd() { return reinterpret_cast<md::CARD_DATA*>(mem_.data()); }
  // Nothing was written past the record the host allocated.
  bool guard_intact() const {
    for (size_t i = size_; i < mem_.size(); ++i)
      if (mem_[i] != kGuard) return false;
    return true;
  }
  unsigned char atr_[11] = {0x3B, 0xFF, 0x18, 0x00, 0xFF, 0x81, 0x31, 0xFE, 0x45, 0x65, 0x63};

 private:
  size_t size_;
  std::vector<unsigned char> mem_;  // malloc alignment suits the record
  char16_t name_[10] = u"Test card";
};

}  // namespace mdtest
