// Waiting in tests on a condition instead of sleeping a fixed time.
#pragma once

#include <chrono>
#include <thread>

namespace testwait {

// True as soon as `cond` holds; false once `limit` has passed without it. For something
// that must not happen, EXPECT_FALSE(until(it_happened, span)) fails at the moment it does.
template <class Cond>
bool until(Cond cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= end) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace testwait
