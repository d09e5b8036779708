// Developer tool: with TAVO_SCRIPT_PROFILE=<file> in the environment, the script threads
// of the PKCS#11 calls carry a hook that times every script function (C functions
// included) and every script line, leaving out the hook's own time; at process exit
// the file gets calls, self and inclusive time per function and time per line
// (a line's time includes the C functions it calls, pcsc.transmit among them).
// "%p" in the file name stands for the process id. Not for users: it slows the calls.
#pragma once

struct lua_State;

// Sets the hook on a call's thread when profiling is on; nothing otherwise. `call`
// (may be null) names the script function the call runs first.
void script_profile_attach(lua_State* T, const char* call);
// Whether the thread's hook is the profiler's (such a thread may still be reused).
bool script_profile_hooked(lua_State* T);
// Writes the report now (also done at exit) to `path`; false when it cannot.
bool script_profile_write(const char* path);
// Turns profiling on or off for this process whatever the environment says (tests).
void script_profile_set_for_tests(bool on);
