// The bridge between one card data record and its script state: state creation, the
// call of a `cardmod` function with its return-code rule, the per-card lock around
// each Card call, the check that the host's handles still work (and the re-binding
// of a recycled record), destruction.
#pragma once

#include <mutex>

#include "minidriver/cardmod_abi.h"

struct lua_State;

namespace md {

// pvVendorSpecific: allocated with the host's allocator, fields in this order.
struct VendorBlock {
  lua_State* state;
  SCARDHANDLE hScard;
  SCARDCONTEXT hSCardCtx;
  std::recursive_mutex lock;
  bool read_only;  // the read-only mode this state was made with
};

// A new state running cardmod.initialize over the host's handles, or nullptr.
lua_State* cardmod_lua_create(const char* script_file, SCARDCONTEXT ctx, SCARDHANDLE card, bool read_only);
// Calls cardmod[name] on the nargs values on top of the stack. 0 leaves the nres - 1
// further results on the stack; any other code leaves nothing of the call.
DWORD cardmod_call_global_fn(lua_State* L, const char* name, int nargs, int nres);
// The first result at the top of the stack, removed: 0..4294967295, else SCARD_E_UNEXPECTED.
DWORD cardmod_get_rv(lua_State* L);
void cardmod_call_begin(VendorBlock* vb, const char* name);
DWORD cardmod_call_end(VendorBlock* vb, DWORD rv, const char* name);
// Re-binds a recycled record, then asks the card. False: the handle cannot be used
// (or the vendor block is gone when re-binding failed).
bool isScardValid(CARD_DATA* cd);
DWORD cardmod_lua_recycle(lua_State* L, SCARDCONTEXT ctx, SCARDHANDLE card);
void cardmod_lua_destroy(lua_State* L);
// The vendor block of a record with a state, or nullptr.
VendorBlock* vendor_block(CARD_DATA* cd);
// Frees a vendor block: state closed, lock destroyed, memory back to the host.
void free_vendor_block(CARD_DATA* cd, VendorBlock* vb);

// Pushers for the script arguments.
void push_flags(lua_State* L, DWORD v);
void push_bytes(lua_State* L, const void* p, size_t n);  // nil for a null pointer
// A result at `idx` as a number (0 when missing or not a number).
DWORD to_dword(lua_State* L, int idx);

// Runs fn under the per-card lock with the begin and end hooks; fn returns the code.
template <class F>
DWORD bracketed(VendorBlock* vb, const char* begin_name, const char* end_name, F fn) {
  cardmod_call_begin(vb, begin_name);
  DWORD rv;
  try {
    rv = fn(vb->state);
  } catch (...) {
    rv = SCARD_E_UNEXPECTED;
  }
  return cardmod_call_end(vb, rv, end_name);
}

}  // namespace md
