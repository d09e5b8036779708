// Script states: the native library list every state opens, and the set-up that
// loads the embedded modules (or a replacement script file) and requires the
// front's entry module.
#pragma once

#include <cstddef>
#include <string>

struct lua_State;
typedef int (*lua_CFunction)(lua_State* L);

struct NativeLib {
  const char* name;
  lua_CFunction open;
};

// The 20 libraries in the order they are opened ("io" also opens os, "loadlib"
// is the package library).
extern const NativeLib kNativeLibs[];
extern const size_t kNativeLibCount;

// Opens the library list, each opener through lua_call (errors propagate).
void open_native_libs(lua_State* L);

// Set-up record, owned by the caller.
struct ScriptSetup {
  int status = 0;
  const char* file = nullptr;         // replacement script file, or none
  const std::string* image = nullptr;  // file bytes to take the parts from; none: this library's file
};

enum class Front { p11, cardmod, tokend };

struct FrontInfo {
  const char* entry;      // entry module, required last; nullptr: none (test host)
  const char* env;        // variable naming a replacement script file
  const char* error_fmt;  // logged when requiring the entry module fails
};

const FrontInfo& front_info(Front front);

// Set-up functions, run through lua_cpcall with a ScriptSetup* as their argument;
// they always return normally and leave the outcome in the record's status.
int setup_p11_state(lua_State* L);
int setup_cardmod_state(lua_State* L);
int setup_tokend_state(lua_State* L);

// The set-up of any front on a given record (inside a protected call).
void run_script_setup(lua_State* L, ScriptSetup* rec, const FrontInfo& front);

// Report step: a non-zero status logs "LUA: <message>" and pops the message.
int report_script_status(lua_State* L, int status);

// What a front does: reads its replacement-file variable (secure_getenv), runs its
// set-up in a protected call and reports. 0 on success.
int build_front_state(lua_State* L, Front front);
