// The heap of a front's script state: small blocks come from large slabs through
// per-size free lists, so that building a state (some 60,000 objects) and closing it
// cost a few instructions per object instead of a general allocator's, and the slabs
// go back at once when the state is closed. Under a sanitizer every block is a
// malloc block of its own, so that the sanitizer still sees each one.
#pragma once

#include <cstddef>

struct lua_State;

// A new state on a heap of its own (nullptr when out of memory); the engine's panic
// handler is set as luaL_newstate sets it.
lua_State* new_script_state();

// Closes a state made by new_script_state and frees its heap.
void close_script_state(lua_State* L);

// The engine's allocation function over one heap (`ud` from script_heap_create).
void* script_heap_alloc(void* ud, void* ptr, size_t osize, size_t nsize);
void* script_heap_create();
void script_heap_destroy(void* ud);
// Bytes of slabs the heap holds (0 under a sanitizer).
size_t script_heap_slab_bytes(void* ud);
