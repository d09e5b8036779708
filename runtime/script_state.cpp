// Script state set-up and the native library list.
#include "runtime/script_state.h"

#include <lua.hpp>


#include "platform/platform.h"
#include "runtime/chunks.h"
#include "runtime/log.h"
#include "runtime/native_libs.h"

namespace {

// The engine's io library no longer opens os: the list keeps one "io" entry for both.
int open_io_and_os(lua_State* L) {
  // Each opener runs in a call of its own with the library name as its one argument and asks for
  // no results. The stack is therefore unchanged between the two, and an error in either passes
  // straight through to the caller.
  lua_pushcfunction(L, luaopen_io);
  lua_pushstring(L, LUA_IOLIBNAME);
  lua_call(L, 1, 0);
  lua_pushcfunction(L, luaopen_os);
  lua_pushstring(L, LUA_OSLIBNAME);
  lua_call(L, 1, 0);
  return 0;
}

// Indexed by the value of Front, so the rows must stay in the order p11, cardmod, tokend. Each
// error_fmt takes exactly one string, the message.
const FrontInfo kFronts[] = {
    {"p11", "P11_MAINLUA", "ERROR: require(\"p11\") => %s."},
    {"cardmod", "CARDMOD_MAINLUA", "ERROR: require(\"cardmod\") => %s."},
    {"tokend", "TOKEND_LUA", "ERROR: require(\"tokend\") => %s."},
};

// The record pointer is read before lua_settop clears the stack it was passed on. It stays valid
// because the record is the caller's own memory, not a Lua object.
int setup_for(lua_State* L, Front front) {
  auto* rec = static_cast<ScriptSetup*>(lua_touserdata(L, 1));
  lua_settop(L, 0);
  run_script_setup(L, rec, front_info(front));
  return 0;
}

}  // namespace

const NativeLib kNativeLibs[] = {
    {"base", luaopen_base},       {"table", luaopen_table},     {"io", open_io_and_os},
    {"string", luaopen_string},   {"math", luaopen_math},       {"debug", luaopen_debug},
    {"loadlib", luaopen_package}, {"pcsc", luaopen_pcsc},       {"log", luaopen_log},
    {"bin", luaopen_bin},         {"der", luaopen_der},         {"p11", luaopen_p11},
    {"sm", luaopen_sm},           {"w32", luaopen_w32},         {"md", luaopen_md},
    {"p11wrap", luaopen_p11wrap}, {"modules", luaopen_modules}, {"bignum", luaopen_bignum},
    {"compression", luaopen_compression}, {"curl", luaopen_curl},
};
// Computed here because the header declares the array without a bound, so sizeof would not work
// for its users.
const size_t kNativeLibCount = sizeof kNativeLibs / sizeof kNativeLibs[0];
static_assert(sizeof kNativeLibs / sizeof kNativeLibs[0] == 20);

void open_native_libs(lua_State* L) {
  const int top = lua_gettop(L);
  for (size_t i = 0; i < kNativeLibCount; ++i) {
    lua_pushcfunction(L, kNativeLibs[i].open);
    lua_pushstring(L, kNativeLibs[i].name);
    lua_call(L, 1, 0);
    lua_settop(L, top);
  }
}

const FrontInfo& front_info(Front front) { return kFronts[static_cast<int>(front)]; }

// Returns the status unchanged, so a caller can log and store it in one step. The message is null
// on an empty stack or when the error value is neither a string nor a number, such as a table. It
// is logged before the pop, while the stack still keeps the string alive.
int report_script_status(lua_State* L, int status) {
  if (status != 0) {
    const char* msg = lua_gettop(L) > 0 ? lua_tostring(L, -1) : nullptr;
    if (msg != nullptr)
      log_printf("LUA: %s", msg);
    else
      log_printf("LUA: (error with no message)");
    if (lua_gettop(L) > 0) lua_pop(L, 1);
  }
  return status;
}

// Works in three stages: open the libraries, load and run the code, then require the entry module.
// The first stage to fail ends the set-up with its code in rec->status; only an error raised by a
// library opener leaves by way of the enclosing protected call.
void run_script_setup(lua_State* L, ScriptSetup* rec, const FrontInfo& front) {
  open_native_libs(L);

  int status;
  if (rec->file != nullptr) {
    log_printf(">>> USING LUA CODE IN FILENAME: %s", rec->file);
    status = luaL_loadfile(L, rec->file);
  } else {
    log_printf(">>> USING EMBEDDED LUA CODE");
    if (rec->image != nullptr)
      status = load_embedded_from_image(L, "EMBEDDED", 8, "EMBEDDED",
                                        reinterpret_cast<const uint8_t*>(rec->image->data()),
                                        rec->image->size());
    else
      status = luaL_loadbufferEx(L, "EMBEDDED", 8, "EMBEDDED");
  }
  // A failed load leaves no function to call, so the set-up has to stop before lua_pcall.
  rec->status = report_script_status(L, status);
  if (rec->status != 0) return;

  // A failing token chunk would leave a front without card drivers: that is a failed set-up.
  rec->status = report_script_status(L, lua_pcall(L, 0, 0, 0));
  if (rec->status != 0 || front.entry == nullptr) return;

  // Looked up only now because the embedded code replaces the global require when it runs.
  lua_getglobal(L, "require");
  lua_pushstring(L, front.entry);
  // One result is asked for and a failure leaves one message, so the single pop at the end
  // balances both outcomes.
  rec->status = lua_pcall(L, 1, 1, 0);
  if (rec->status != 0) {
    const char* msg = lua_tostring(L, -1);
    log_printf(front.error_fmt, msg ? msg : "(error with no message)");
  }
  lua_pop(L, 1);
}

// lua_cpcall takes a bare function and one pointer, which is already used for the record, so each
// front needs a function of its own.
int setup_p11_state(lua_State* L) { return setup_for(L, Front::p11); }
int setup_cardmod_state(lua_State* L) { return setup_for(L, Front::cardmod); }
int setup_tokend_state(lua_State* L) { return setup_for(L, Front::tokend); }

int build_front_state(lua_State* L, Front front) {
  // Same order as Front, like kFronts.
  static const lua_CFunction kSetups[] = {setup_p11_state, setup_cardmod_state, setup_tokend_state};
  ScriptSetup rec;
  rec.file = plat::secure_getenv(front_info(front).env);
  const int rc = lua_cpcall(L, kSetups[static_cast<int>(front)], &rec);
  // An error that escaped the set-up may have left rec.status at 0, so rc is checked first.
  if (rc != 0) return report_script_status(L, rc);
  return rec.status;
}
