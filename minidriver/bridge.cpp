/*
 * Makes, calls and closes the Lua state that answers for one card, and turns Lua results and
 * errors into DWORD codes. A state is created by running the script, wrapping the host's two
 * handles and calling `initialize`; a Card call then goes begin, call, end under the block's lock.
 * isScardValid compares the stored handles with the record's and makes new wrappers when the host
 * has changed them. Teardown calls `finalize`, closes the state, and only then returns the block
 * to the host's allocator.
 */
#include "minidriver/bridge.h"

#include <lua.hpp>

#include <new>

#include "crypto/flags.h"
#include "runtime/log.h"
#include "runtime/script_state.h"
#include "slots/pcsc_lib.h"
#include "minidriver/pcsc_calls.h"

namespace md {
namespace {

// Carries arguments in and the status out of Lua's protected calls as a light userdata; it lives
// on the caller's stack, so it is valid only during the call.
struct CreateArgs {
  const char* file;
  SCARDCONTEXT ctx;
  SCARDHANDLE card;
  int status;
};

int run_setup(lua_State* L) {
  auto* a = static_cast<CreateArgs*>(lua_touserdata(L, 1));
  ScriptSetup rec;
  rec.file = a->file;
  lua_settop(L, 0);
  run_script_setup(L, &rec, front_info(Front::cardmod));
  a->status = rec.status;
  return 0;
}

// Pushes the SCARDCONTEXT and SCARDHANDLE wrappers of the host's handles and anchors
// both in the registry.
int push_wrappers(lua_State* L) {
  auto* a = static_cast<CreateArgs*>(lua_touserdata(L, 1));
  PcscContext* c = new_scardcontext(L);
  c->hContext = a->ctx;
  c->undisposable = 1;
  // luaL_ref pops what it stores, so a copy is stored and the wrapper itself stays on the stack as
  // a result.
  lua_pushvalue(L, -1);
  const int ctx_ref = luaL_ref(L, LUA_REGISTRYINDEX);
  PcscHandle* h = new_scardhandle(L);
  h->hCard = a->card;
  lua_rawgeti(L, LUA_REGISTRYINDEX, ctx_ref);
  h->context_ref = luaL_ref(L, LUA_REGISTRYINDEX);
  h->protocol = 3;
  h->share = 2;
  h->dontUseTransactions = 1;
  h->dontDisconnect = 1;
  lua_pushvalue(L, -1);
  // The reference number is dropped, so the handle wrapper stays anchored until the state is
  // closed.
  luaL_ref(L, LUA_REGISTRYINDEX);
  return 2;
}

// Leaves the two wrappers on the stack; false on a memory error (reported).
bool make_wrappers(lua_State* L, SCARDCONTEXT ctx, SCARDHANDLE card) {
  CreateArgs a{nullptr, ctx, card, 0};
  lua_pushcfunction(L, push_wrappers);
  lua_pushlightuserdata(L, &a);
  if (lua_pcall(L, 1, 2, 0) != 0) {
    report_script_status(L, 1);
    return false;
  }
  return true;
}

}  // namespace

void push_flags(lua_State* L, DWORD v) { *new_flags(L) = v; }

void push_bytes(lua_State* L, const void* p, size_t n) {
  if (p == nullptr)
    lua_pushnil(L);
  else
    lua_pushlstring(L, static_cast<const char*>(p), n);
}

// Fractions are cut off. Negative, too large and NaN values give 0, the last because the negated
// comparison is true for NaN.
DWORD to_dword(lua_State* L, int idx) {
  if (lua_type(L, idx) != LUA_TNUMBER) return 0;
  const lua_Number n = lua_tonumber(L, idx);
  if (!(n >= 0 && n <= 4294967295.0)) return 0;
  return static_cast<DWORD>(n);
}

lua_State* cardmod_lua_create(const char* script_file, SCARDCONTEXT ctx, SCARDHANDLE card, bool read_only) {
  lua_State* L = luaL_newstate();
  if (!L) return nullptr;
  CreateArgs a{script_file, ctx, card, 0};
  // lua_cpcall turns an error raised during setup into a return code instead of a panic. The
  // setup's own status arrives separately in a.status, so both are checked.
  const int rc = lua_cpcall(L, run_setup, &a);
  if (report_script_status(L, rc) != 0 || a.status != 0) {
    lua_close(L);
    return nullptr;
  }
  if (!make_wrappers(L, ctx, card)) {
    lua_close(L);
    return nullptr;
  }
  // Together with the two wrappers these make the 4 arguments of `initialize`: context, handle,
  // false, read-only.
  lua_pushboolean(L, 0);
  lua_pushboolean(L, read_only);
  if (cardmod_call_global_fn(L, "initialize", 4, 1) != SCARD_S_SUCCESS) {
    lua_close(L);
    return nullptr;
  }
  return L;
}

DWORD cardmod_get_rv(lua_State* L) {
  DWORD rv = SCARD_E_UNEXPECTED;
  if (lua_type(L, -1) != LUA_TNUMBER) {
    cardmod_log("ERROR: RV not a LUA_TNUMBER\n");
  } else {
    const lua_Number n = lua_tonumber(L, -1);
    // The range test comes first so that the integer conversion is defined. The comparison then
    // rejects fractions: 1.5 becomes 1, which differs. 2148532255 passes and becomes 0x8010001F.
    if (n >= 0 && n <= 4294967295.0 && n == static_cast<lua_Number>(static_cast<uint64_t>(n)))
      rv = static_cast<DWORD>(n);
    else
      cardmod_log("ERROR: RV not in the [0;4294967295] range\n");
  }
  lua_pop(L, 1);
  return rv;
}

DWORD cardmod_call_global_fn(lua_State* L, const char* name, int nargs, int nres) {
  lua_getglobal(L, "cardmod");
  if (!lua_istable(L, -1)) {
    lua_pop(L, 1 + nargs);
    cardmod_log("ERROR: cardmod_call_global_fn(%s, %d, %d) -- cardmod is not a table.\n", name, nargs, nres);
    return SCARD_E_UNEXPECTED;
  }
  lua_getfield(L, -1, name);
  lua_remove(L, -2);
  if (!lua_isfunction(L, -1)) {
    lua_pop(L, 1 + nargs);
    cardmod_log("ERROR: cardmod_call_global_fn(%s, %d, %d) -- is not a function.\n", name, nargs, nres);
    return SCARD_E_UNEXPECTED;
  }
  // Moves the function below its arguments, the order lua_pcall needs.
  lua_insert(L, -1 - nargs);
  if (lua_pcall(L, nargs, nres, 0) != 0) {
    const char* msg = lua_tostring(L, -1);
    cardmod_log("ERROR: cardmod_call_global_fn(%s, %d, %d) -- %s\n", name, nargs, nres, msg ? msg : "(error object)");
    lua_pop(L, 1);
    return SCARD_E_UNEXPECTED;
  }
  // the first result sits below the other nres - 1: bring it to the top
  lua_pushvalue(L, -nres);
  // For nres = 3 the results r1 r2 r3 have become r1 r2 r3 r1; removing index -4 gives r2 r3 r1.
  // cardmod_get_rv then pops r1, and the caller finds r2 r3.
  lua_remove(L, -nres - 1);
  const DWORD rv = cardmod_get_rv(L);
  if (rv != SCARD_S_SUCCESS) {
    cardmod_log("ERROR: cardmod_call_global_fn(%s, %d, %d) -- failed with rv=%d\n", name, nargs, nres,
                static_cast<int>(rv));
    lua_pop(L, nres - 1);
    return rv;
  }
  cardmod_log("OK: cardmod_call_global_fn(%s, %d, %d) -- SUCCESS!\n", name, nargs, nres);
  return SCARD_S_SUCCESS;
}

// Returns with the block's lock held; it needs a matching cardmod_call_end on the same thread,
// which releases it.
void cardmod_call_begin(VendorBlock* vb, const char* name) {
  vb->lock.lock();
  cardmod_log("ENTER: %s\n", name);
  if (cardmod_call_global_fn(vb->state, "_call_on_begin", 0, 1) != 0) {
    // the code is ignored
  }
}

DWORD cardmod_call_end(VendorBlock* vb, DWORD rv, const char* name) {
  const int top = lua_gettop(vb->state);
  cardmod_call_global_fn(vb->state, "_call_on_end", 0, 1);
  lua_settop(vb->state, top);
  vb->lock.unlock();
  cardmod_log("*CARDMOD: %s: EXIT: %x\n", name, rv);
  log_flush();
  return rv;
}

DWORD cardmod_lua_recycle(lua_State* L, SCARDCONTEXT ctx, SCARDHANDLE card) {
  if (!make_wrappers(L, ctx, card)) return SCARD_E_UNEXPECTED;
  return cardmod_call_global_fn(L, "recycled_initialize", 2, 1);
}

void cardmod_lua_destroy(lua_State* L) {
  cardmod_log("cardmod_lua_destroy: lua context: %lx...\n", reinterpret_cast<unsigned long>(L));
  cardmod_call_global_fn(L, "finalize", 0, 1);
  cardmod_log("cardmod_lua_destroy: lua context: %lx, DONE!\n", reinterpret_cast<unsigned long>(L));
  cardmod_log("cardmod_lua_destroy: closing the state\n");
  lua_close(L);
  cardmod_log("cardmod_lua_destroy: state closed\n");
}

VendorBlock* vendor_block(CARD_DATA* cd) {
  auto* vb = static_cast<VendorBlock*>(cd->pvVendorSpecific);
  if (vb == nullptr || vb->state == nullptr) return nullptr;
  return vb;
}

void free_vendor_block(CARD_DATA* cd, VendorBlock* vb) {
  if (vb->state) cardmod_lua_destroy(vb->state);
  // The block was built by placement new in host memory, so its destructor is called by hand
  // before the host's free function takes the memory. Clearing pvVendorSpecific lets later calls
  // see that no block is left.
  vb->state = nullptr;
  vb->~VendorBlock();
  cd->pfnCspFree(vb);
  cd->pvVendorSpecific = nullptr;
}

bool isScardValid(CARD_DATA* cd) {
  auto* vb = static_cast<VendorBlock*>(cd->pvVendorSpecific);
  if (vb == nullptr) return false;
  if (vb->hScard != cd->hScard || vb->hSCardCtx != cd->hSCardCtx) {
    // the script state is only touched under the per-card lock
    std::unique_lock<std::recursive_mutex> l(vb->lock);
    // Compared again under the lock, since another thread may have re-bound the record while this
    // one waited.
    if (vb->hScard != cd->hScard || vb->hSCardCtx != cd->hSCardCtx) {
      cardmod_log("*CARDMOD: isScardValid: pCardData has been recycled: hScard %lx -> %lx, hSCardCtx %lx -> %lx\n",
                  static_cast<unsigned long>(vb->hScard), static_cast<unsigned long>(cd->hScard),
                  static_cast<unsigned long>(vb->hSCardCtx), static_cast<unsigned long>(cd->hSCardCtx));
      cardmod_log("*CARDMOD: isScardValid: new handle status: %s\n", card_status_ok(cd->hScard) ? "ok" : "failed");
      vb->hScard = cd->hScard;
      vb->hSCardCtx = cd->hSCardCtx;
      if (!card_status_ok(cd->hScard) ||
          cardmod_lua_recycle(vb->state, cd->hSCardCtx, cd->hScard) != SCARD_S_SUCCESS) {
        cardmod_log("*CARDMOD: isScardValid: unable to rebuild a lua environment with new handles\n");
        // The mutex is part of the block, so it must be released before the block is destroyed.
        l.unlock();
        free_vendor_block(cd, vb);
        return false;
      }
    }
  }
  const bool ok = card_status_ok(cd->hScard);
  cardmod_log("*CARDMOD: isScardValid: %s\n", ok ? "true" : "false");
  return ok;
}

}  // namespace md
