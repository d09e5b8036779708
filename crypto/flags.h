// The shared `flags` userdata (a 32-bit bit set) of the bin library.
#pragma once

#include <cstdint>

struct lua_State;

// Pushes a new `flags` value holding 0 and returns its integer for the caller to fill.
uint32_t* new_flags(lua_State* L);
// The `flags` at stack index `idx`; raises "bad flags" for anything else.
uint32_t* check_flags(lua_State* L, int idx);
