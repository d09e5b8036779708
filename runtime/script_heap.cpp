// Slab heap for the fronts' script states.
#include "runtime/script_heap.h"

#include <lua.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define TAVO_HEAP_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAVO_HEAP_SANITIZED 1
#endif
#endif

namespace {

constexpr size_t kGrain = 16;       // block sizes are multiples of this, and so is every block's address
constexpr size_t kMaxSmall = 512;   // larger blocks are malloc blocks
constexpr size_t kClasses = kMaxSmall / kGrain;
constexpr size_t kSlab = size_t{256} << 10;
constexpr size_t kMaxBlock = size_t{1} << 39;  // 512 GiB: beyond any machine this runs on

struct FreeBlock {
  FreeBlock* next;
};

// A slab starts with its link, padded to one grain; its blocks follow.
struct Slab {
  Slab* next;
};
static_assert(sizeof(Slab) <= kGrain);

struct Heap {
  FreeBlock* free[kClasses] = {};
  Slab* slabs = nullptr;
  char* cur = nullptr;  // the unused rest of the newest slab
  char* end = nullptr;
  size_t slab_bytes = 0;
};

size_t class_of(size_t n) { return (n - 1) / kGrain; }  // n in 1 .. kMaxSmall

void* small_alloc(Heap* h, size_t c) {
  if (FreeBlock* b = h->free[c]) {
    h->free[c] = b->next;
    return b;
  }
  const size_t size = (c + 1) * kGrain;
  if (static_cast<size_t>(h->end - h->cur) < size) {
    auto* s = static_cast<Slab*>(std::malloc(kSlab));
    if (s == nullptr) return nullptr;
    s->next = h->slabs;
    h->slabs = s;
    h->cur = reinterpret_cast<char*>(s) + kGrain;
    h->end = reinterpret_cast<char*>(s) + kSlab;
    h->slab_bytes += kSlab;
  }
  void* b = h->cur;
  h->cur += size;
  return b;
}

void small_free(Heap* h, void* p, size_t c) {
  auto* b = static_cast<FreeBlock*>(p);
  b->next = h->free[c];
  h->free[c] = b;
}

// The engine tells the size of every block it frees or resizes (osize), so blocks
// carry no header: a block of osize <= kMaxSmall is a slab block.
void* heap_realloc(Heap* h, void* ptr, size_t osize, size_t nsize) {
  const bool old_small = ptr != nullptr && osize <= kMaxSmall;
  if (nsize == 0) {
    if (old_small)
      small_free(h, ptr, class_of(osize));
    else
      std::free(ptr);
    return nullptr;
  }
  if (nsize > kMaxSmall && !old_small) return std::realloc(ptr, nsize);
  if (old_small && nsize <= kMaxSmall && class_of(osize) == class_of(nsize)) return ptr;
  void* n = nsize <= kMaxSmall ? small_alloc(h, class_of(nsize)) : std::malloc(nsize);
  if (n == nullptr) return nullptr;  // the engine raises its memory error
  if (ptr != nullptr) {
    std::memcpy(n, ptr, osize < nsize ? osize : nsize);
    if (old_small)
      small_free(h, ptr, class_of(osize));
    else
      std::free(ptr);
  }
  return n;
}

int panic(lua_State* L) {
  std::fprintf(stderr, "PANIC: unprotected error in call to Lua API (%s)\n", lua_tostring(L, -1));
  return 0;
}

}  // namespace

void* script_heap_create() { return new (std::nothrow) Heap; }

void script_heap_destroy(void* ud) {
  auto* h = static_cast<Heap*>(ud);
  if (h == nullptr) return;
  for (Slab* s = h->slabs; s != nullptr;) {
    Slab* next = s->next;
    std::free(s);
    s = next;
  }
  delete h;
}

size_t script_heap_slab_bytes(void* ud) { return static_cast<Heap*>(ud)->slab_bytes; }

void* script_heap_alloc(void* ud, void* ptr, size_t osize, size_t nsize) {
  // A size read from damaged byte code gets the engine's memory error instead of an
  // attempt to map it.
  if (nsize > kMaxBlock) return nullptr;
#ifdef TAVO_HEAP_SANITIZED
  (void)ud;
  (void)osize;
  if (nsize == 0) {
    std::free(ptr);
    return nullptr;
  }
  return std::realloc(ptr, nsize);
#else
  return heap_realloc(static_cast<Heap*>(ud), ptr, osize, nsize);
#endif
}

lua_State* new_script_state() {
  void* heap = script_heap_create();
  if (heap == nullptr) return nullptr;
  lua_State* L = lua_newstate(script_heap_alloc, heap);
  if (L == nullptr) {
    script_heap_destroy(heap);
    return nullptr;
  }
  lua_atpanic(L, panic);
  return L;
}

void close_script_state(lua_State* L) {
  if (L == nullptr) return;
  void* heap = nullptr;
  lua_getallocf(L, &heap);
  lua_close(L);
  script_heap_destroy(heap);
}
