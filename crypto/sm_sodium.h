// The libsodium functions of the `sm` script library (X25519, Ed25519, HSalsa20,
// crypto box, random bytes), registered by luaopen_sm after its own functions.
#pragma once

#include <lua.hpp>

extern const luaL_Reg sm_sodium_funcs[];
