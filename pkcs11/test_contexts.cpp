// Script test contexts (a bare state with the native libraries, whose print goes to
// the host's callback) and the vendor calls C_LoadCode and C_LoadTest.
#include <lua.hpp>

#include <cstring>
#include <new>

#include "pkcs11/bridge.h"
#include "runtime/log.h"
#include "runtime/script_state.h"

namespace {

struct TestContext {
  lua_State* L = nullptr;
  T_PrintFn print = nullptr;
  void* user = nullptr;
};

void emit(const TestContext* c, const char* text, int last) {
  if (c->print) c->print(c->user, text, last);
}

// print(...) of a context: each argument, then "\t", as pieces; an empty last piece.
int ctx_print(lua_State* L) {
  auto* c = static_cast<TestContext*>(lua_touserdata(L, lua_upvalueindex(1)));
  if (!c->print) return 0;
  const int n = lua_gettop(L);
  for (int i = 1; i <= n; ++i) {
    switch (lua_type(L, i)) {
      case LUA_TNUMBER:
      case LUA_TSTRING:
        lua_pushvalue(L, i);
        emit(c, lua_tostring(L, -1), 0);  // a copy: tostring must not turn the argument into a string
        lua_pop(L, 1);
        break;
      case LUA_TBOOLEAN:
        emit(c, lua_toboolean(L, i) ? "<true>" : "<false>", 0);
        break;
      case LUA_TNIL:
        emit(c, "<nil>", 0);
        break;
      default: {
        lua_getglobal(L, "tostring");
        lua_pushvalue(L, i);
        lua_call(L, 1, 1);
        const char* s = lua_tostring(L, -1);
        if (!s) return luaL_error(L, "'tostring' must return a string to 'print'");
        emit(c, s, 0);
        lua_pop(L, 1);
      }
    }
    emit(c, "\t", 0);
  }
  emit(c, "", 1);
  return 0;
}

int open_context(lua_State* L) {
  auto* c = static_cast<TestContext*>(lua_touserdata(L, 1));
  lua_settop(L, 0);
  open_native_libs(L);
  lua_settop(L, 0);
  lua_pushlightuserdata(L, c);
  lua_pushcclosure(L, ctx_print, 1);
  lua_setglobal(L, "print");
  return 0;
}

}  // namespace

extern "C" {

CK_RV T_NCtx(T_PrintFn print, void* user, void** ctx) {
  if (!ctx) return CKR_ARGUMENTS_BAD;
  *ctx = nullptr;
  auto* c = new (std::nothrow) TestContext;
  if (!c) return CKR_GENERAL_ERROR;
  c->L = luaL_newstate();
  c->print = print;
  c->user = user;
  if (!c->L || lua_cpcall(c->L, open_context, c) != 0) {
    if (c->L) lua_close(c->L);
    delete c;
    return CKR_GENERAL_ERROR;
  }
  *ctx = c;
  return CKR_OK;
}

CK_RV T_ECtx(void* ctx, const char* code, CK_ULONG len, const char* name) {
  auto* c = static_cast<TestContext*>(ctx);
  if (!c || !code) return CKR_GENERAL_ERROR;
  // 0xFFFFFFFF is the 32-bit callers' "NUL-terminated"; ~0UL the platform's.
  const size_t n = (len == 0xFFFFFFFFu || len == CK_UNAVAILABLE_INFORMATION) ? std::strlen(code) : len;
  lua_State* L = c->L;
  lua_settop(L, 0);  // only the latest result is kept: results piling up would overrun the stack
  int rc = luaL_loadbuffer(L, code, n, name ? name : "<unnamed lua>");
  const char* prefix = "LUA luaL_loadbuffer ERROR: ";
  if (rc == 0) {
    rc = lua_pcall(L, 0, 1, 0);
    prefix = "LUA lua_pcall ERROR: ";
  }
  if (rc == 0) return CKR_OK;  // the result stays on the context's stack
  const char* msg = lua_tostring(L, -1);
  emit(c, prefix, 0);
  emit(c, msg ? msg : "(error object is not a string)", 1);
  lua_pop(L, 1);
  return CKR_GENERAL_ERROR;
}

CK_RV T_FCtx(void* ctx) {
  auto* c = static_cast<TestContext*>(ctx);
  if (!c) return CKR_OK;
  lua_close(c->L);
  delete c;
  return CKR_OK;
}

CK_RV C_LoadCode(void) {
  log_printf("EXIT: %x", CKR_FUNCTION_NOT_SUPPORTED);
  return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV C_LoadTest(void) {
  CK_RV rv = p11_enter("C_LoadTest", nullptr, nullptr);
  return p11_exit(rv == CKR_OK ? CKR_FUNCTION_NOT_SUPPORTED : rv, LUA_NOREF);
}

}  // extern "C"
