// The PKCS#11 script state, per-call entry and exit, and the call of `C` functions.
#include "pkcs11/bridge.h"

#include <lua.hpp>

#include <atomic>
#include <vector>

#include "runtime/lock_table.h"
#include "runtime/log.h"
#include "runtime/script_heap.h"
#include "runtime/script_state.h"
#include "pkcs11/script_profile.h"

namespace {

// Read and written only under the PKCS#11 lock; atomic so that a reader outside it
// (p11_not_implemented) sees a whole pointer.
std::atomic<lua_State*> g_state{nullptr};

// PKCS#11 calls the thread is in (a call may be made from inside a call).
thread_local int t_calls = 0;

std::atomic<void (*)()> g_call_ended{nullptr};
std::atomic<bool (*)()> g_removal_seen{nullptr};

struct NewThread {
  int ref = LUA_NOREF;
  lua_State* thread = nullptr;
};

// Script threads of finished calls, still anchored in the registry of `owner`, for the
// next calls: a new thread per call costs an allocation the collector then has to
// trace and free. Touched only under the PKCS#11 lock.
struct ThreadPool {
  lua_State* owner = nullptr;
  std::vector<NewThread> free;
};
ThreadPool g_pool;
constexpr size_t kPooledThreads = 8;

ThreadPool& pool_of(lua_State* L) {
  if (g_pool.owner != L) {  // a new state: the old one's references died with it
    g_pool.free.clear();
    g_pool.owner = L;
  }
  return g_pool;
}

// Takes a finished call's thread back when nothing of the call can reach the next one:
// an empty stack, no error status, no hook, the state's own globals.
bool recycle(lua_State* L, int ref) {
  ThreadPool& pool = pool_of(L);
  if (pool.free.size() >= kPooledThreads) return false;
  lua_rawgeti(L, LUA_REGISTRYINDEX, ref);
  lua_State* T = lua_tothread(L, -1);
  lua_pop(L, 1);
  if (!T || T == L || lua_status(T) != 0) return false;
  if (lua_gethook(T) != nullptr && !script_profile_hooked(T)) return false;
  lua_settop(T, 0);
  lua_pushvalue(L, LUA_GLOBALSINDEX);
  lua_xmove(L, T, 1);
  lua_replace(T, LUA_GLOBALSINDEX);
  pool.free.push_back({ref, T});
  return true;
}

// Inside a protected call: a memory error while anchoring must not escape.
int anchor_new_thread(lua_State* L) {
  auto* out = static_cast<NewThread*>(lua_touserdata(L, 1));
  lua_settop(L, 0);
  out->thread = lua_newthread(L);
  out->ref = luaL_ref(L, LUA_REGISTRYINDEX);
  return 0;
}

int publish_lock_id(lua_State* L) {
  const int slot = *static_cast<int*>(lua_touserdata(L, 1));
  lua_pushnumber(L, slot);
  lua_setglobal(L, "global_lock_id");
  return 0;
}

// A call that failed after PC/SC reported its card removed answers as a call made
// after the removal would.
CK_RV removal_or(const char* name, CK_RV rv) {
  if (rv != CKR_GENERAL_ERROR && rv != CKR_DEVICE_ERROR && rv != CKR_FUNCTION_FAILED) return rv;
  auto seen = g_removal_seen.load();
  if (!seen || !seen()) return rv;
  log_printf("ERROR: p11_call_global_fn(%s) -- the card was removed: rv=%d", name, CKR_DEVICE_REMOVED);
  return CKR_DEVICE_REMOVED;
}

const char* error_text(lua_State* L) {
  const char* s = lua_tostring(L, -1);
  return s ? s : "(error object is not a string)";
}

}  // namespace

lua_State* p11_state() { return g_state.load(); }

bool p11_in_call() { return t_calls > 0; }

void p11_set_card_hooks(void (*call_ended)(), bool (*removal_seen)()) {
  g_call_ended.store(call_ended);
  g_removal_seen.store(removal_seen);
}

void p11_set_state_for_tests(lua_State* L) {
  pool_of(nullptr);
  g_state.store(L);
}

CK_RV p11_enter(const char* name, lua_State** thread, int* ref) {
  p11_mutex_create();
  p11_global_lock(1);
  ++t_calls;
  if (name) log_printf("ENTER: %s", name);
  if (thread) *thread = nullptr;
  if (ref) *ref = LUA_NOREF;
  lua_State* L = g_state.load();
  if (!L) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (!thread) script_profile_attach(L, name);  // a call on the state itself (C_Finalize)
  if (thread) {
    NewThread t;
    ThreadPool& pool = pool_of(L);
    if (!pool.free.empty()) {
      t = pool.free.back();
      pool.free.pop_back();
    } else if (lua_cpcall(L, anchor_new_thread, &t) != 0) {
      log_printf("ERROR: p11_enter -- no script thread: %s", error_text(L));
      lua_pop(L, 1);
      return CKR_HOST_MEMORY;
    }
    script_profile_attach(t.thread, name);
    *thread = t.thread;
    if (ref) *ref = t.ref;
  }
  return CKR_OK;
}

CK_RV p11_exit(CK_RV rv, int ref) {
  lua_State* L = g_state.load();
  if (L && ref > 0 && !recycle(L, ref)) luaL_unref(L, LUA_REGISTRYINDEX, ref);
  if (rv != 0xFFFFFFFFu) log_printf("EXIT: %x", rv);
  log_flush();  // a call's lines are in the file when it returns
  if (t_calls > 0 && --t_calls == 0) {
    if (auto ended = g_call_ended.load()) ended();  // the call's cards go to waiting threads
  }
  p11_global_lock(0);
  return rv;
}

CK_RV p11_pop_exit(lua_State* thread, int ref, int n, CK_RV rv) {
  if (thread && n > 0) lua_pop(thread, n);
  return p11_exit(rv, ref);
}

CK_RV p11_call_global_fn(lua_State* L, const char* name, int nargs, int nresults) {
  if (nresults < 1) nresults = 1;  // the CK_RV is always asked for
  lua_getglobal(L, "C");
  if (!lua_istable(L, -1)) {
    lua_pop(L, 1 + nargs);
    log_printf("ERROR: p11_call_global_fn(%s, %d, %d) -- C is not a table.", name, nargs, nresults);
    return CKR_GENERAL_ERROR;
  }
  lua_pushstring(L, name);
  lua_rawget(L, -2);
  if (!lua_isfunction(L, -1)) {
    lua_pop(L, 2 + nargs);
    log_printf("ERROR: p11_call_global_fn(%s, %d, %d) -- is not a function.", name, nargs, nresults);
    return CKR_GENERAL_ERROR;
  }
  lua_remove(L, -2);            // C
  lua_insert(L, -(nargs + 1));  // the function below its arguments
  if (lua_pcall(L, nargs, nresults, 0) != 0) {
    log_printf("ERROR: p11_call_global_fn(%s, %d, %d) -- %s", name, nargs, nresults, error_text(L));
    lua_pop(L, 1);
    return removal_or(name, CKR_GENERAL_ERROR);
  }
  CK_RV rv = p11_check_CK_RV(L, -nresults);
  if (rv == CKR_OK) {
    log_printf("OK: p11_call_global_fn(%s, %d, %d) -- SUCCESS!", name, nargs, nresults);
    return CKR_OK;
  }
  log_printf("ERROR: p11_call_global_fn(%s, %d, %d) -- failed with rv=%d", name, nargs, nresults, rv);
  lua_pop(L, nresults - 1);
  return removal_or(name, rv);
}

CK_RV p11_lua_create(const char* file, bool multi_threaded) {
  lua_State* L = new_script_state();
  if (!L) return CKR_HOST_MEMORY;
  ScriptSetup rec;
  rec.file = file;
  int rc = lua_cpcall(L, setup_p11_state, &rec);
  report_script_status(L, rc);
  if (rc != 0 || rec.status != 0) {
    close_script_state(L);
    return CKR_GENERAL_ERROR;
  }
  if (multi_threaded) {
    int slot = register_global_lock(p11_lock_routine);
    if (slot >= 0 && lua_cpcall(L, publish_lock_id, &slot) != 0) {
      report_script_status(L, 1);
      close_script_state(L);
      return CKR_HOST_MEMORY;
    }
  }
  g_state.store(L);
  return CKR_OK;
}

CK_RV p11_lua_close() {
  lua_State* L = g_state.exchange(nullptr);
  pool_of(nullptr);
  if (L) close_script_state(L);
  return CKR_OK;
}

CK_RV p11_not_implemented(const char* name) {
  log_printf("NOT IMPLEMENTED: %s", name);
  log_flush();
  return g_state.load() ? CKR_FUNCTION_NOT_SUPPORTED : CKR_CRYPTOKI_NOT_INITIALIZED;
}
