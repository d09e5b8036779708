// Script library `pcsc` (opener luaopen_pcsc in runtime/native_libs.h): the types
// SCARDCONTEXT and SCARDHANDLE over the PC/SC entry table. Native fronts that wrap
// a host's own context and card build the same userdata with these functions.
#pragma once

#include <cstdint>

struct lua_State;
struct CardMutex;

constexpr char kScardContextType[] = "SCARDCONTEXT";
constexpr char kScardHandleType[] = "SCARDHANDLE";

// SCARDCONTEXT userdata.
struct PcscContext {
  uint64_t hContext;      // 0 when none or released
  uint32_t undisposable;  // 1: the host's context, never released here
};

// SCARDHANDLE userdata. Protocol numbers are the scripts' (1 T0, 2 T1, 0x10000 raw,
// 3 not yet known).
struct PcscHandle {
  uint64_t hCard;                // 0 when none
  int32_t context_ref;           // registry reference to the SCARDCONTEXT, -2 none
  uint32_t protocol;
  uint32_t share;
  uint32_t dontUseTransactions;  // begin and end transaction do nothing
  uint32_t dontDisconnect;       // the host's card: never disconnected, no transmit retries
  CardMutex* card_mutex;         // only in multi-thread mode
};

// Push a new, empty userdata with its metatable (the library must be open in `L`).
// A handle gets a card mutex when the script global `global_lock_id` is a number >= 0.
PcscHandle* new_scardhandle(lua_State* L);
PcscContext* new_scardcontext(lua_State* L);

// Result convention: 0 pushes true (1 value); any other code pushes nil and the code
// as a signed 32-bit number (2 values). Returns the number of values pushed.
int pcsc_push_result(lua_State* L, long rv);

// The calling thread's PKCS#11 call has ended: the cards it used are let go, but for
// those with a transaction it began and has not ended. The opener hands it to the
// PKCS#11 bridge, which calls it once per outermost call, after the script has run.
void pcsc_call_ended();

// True when PC/SC reported a card of the calling thread's current call removed: a
// failure of the call is then the removal's.
bool pcsc_removal_seen();

// Tests only: the pause between two ATR polls (500 ms).
void pcsc_set_poll_interval_for_tests(int ms);
