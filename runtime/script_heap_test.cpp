// Script state heap: block contents across every kind of resize, and states on it.
#include "runtime/script_heap.h"

#include <gtest/gtest.h>
#include <lua.hpp>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

struct HeapCloser {
  void operator()(void* h) const { script_heap_destroy(h); }
};
using Heap = std::unique_ptr<void, HeapCloser>;

void fill(void* p, size_t n, int seed) {
  for (size_t i = 0; i < n; ++i) static_cast<unsigned char*>(p)[i] = static_cast<unsigned char>(seed + i * 7);
}

bool holds(const void* p, size_t n, int seed) {
  for (size_t i = 0; i < n; ++i)
    if (static_cast<const unsigned char*>(p)[i] != static_cast<unsigned char>(seed + i * 7)) return false;
  return true;
}

// Grow and shrink within a size class, across classes, and between slab and malloc
// blocks: the bytes both sizes share survive, and every block stays its own.
TEST(ScriptHeap, ResizesKeepContents) {
  Heap h(script_heap_create());
  ASSERT_TRUE(h);
  const struct {
    size_t from, to;
  } cases[] = {{1, 16}, {17, 30}, {16, 17}, {100, 40}, {512, 513}, {513, 512}, {40, 5000},
               {5000, 8},  {600, 9000}, {9000, 700}, {3, 511}};
  std::vector<std::pair<void*, size_t>> live;
  int seed = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
    void* p = script_heap_alloc(h.get(), nullptr, 0, c.from);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
    fill(p, c.from, seed);
    void* q = script_heap_alloc(h.get(), p, c.from, c.to);
    ASSERT_NE(q, nullptr);
    EXPECT_TRUE(holds(q, c.from < c.to ? c.from : c.to, seed));
    fill(q, c.to, seed + 100);
    live.push_back({q, c.to});
    ++seed;
  }
  seed = 101;
  for (auto [p, n] : live) EXPECT_TRUE(holds(p, n, seed++));  // no block overlaps another
  for (auto [p, n] : live) EXPECT_EQ(script_heap_alloc(h.get(), p, n, 0), nullptr);
}

// Freed blocks are used again: a state that makes and drops the same garbage over and
// over does not keep taking slabs.
TEST(ScriptHeap, StateReusesFreedBlocks) {
  lua_State* L = new_script_state();
  ASSERT_NE(L, nullptr);
  luaL_openlibs(L);
  void* heap = nullptr;
  lua_getallocf(L, &heap);
  const char* churn =
      "local t = {} for i = 1, 20000 do t[i] = { tostring(i) .. 'x', i } end t = nil collectgarbage()";
  for (int i = 0; i < 2; ++i) ASSERT_EQ(luaL_dostring(L, churn), 0);
  const size_t settled = script_heap_slab_bytes(heap);
  for (int i = 0; i < 8; ++i) ASSERT_EQ(luaL_dostring(L, churn), 0);
  EXPECT_EQ(script_heap_slab_bytes(heap), settled);
  ASSERT_EQ(luaL_dostring(L, "s = string.rep('ab', 100000) return #s"), 0);
  EXPECT_EQ(lua_tointeger(L, -1), 200000);
  // A block beyond any script's need is refused, and the heap goes on serving.
  EXPECT_EQ(script_heap_alloc(heap, nullptr, 0, (size_t{1} << 39) + 1), nullptr);
  ASSERT_EQ(luaL_dostring(L, "return #(s .. s)"), 0);
  EXPECT_EQ(lua_tointeger(L, -1), 400000);
  close_script_state(L);
  close_script_state(nullptr);
}

}  // namespace
