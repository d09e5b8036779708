// Workers of the script-backed PKCS#11 calls: arguments to the script thread, the
// call of C.<name>, results back into the caller's memory.
//
// Every worker is enter / check pointers / push / call / convert / exit. Pointer
// checks come after the entry so that a call before C_Initialize answers
// CKR_CRYPTOKI_NOT_INITIALIZED whatever its arguments.
#include <lua.hpp>

#include <cstring>
#include <string>

#include "crypto/p11_types.h"
#include "pkcs11/bridge.h"
#include "pkcs11/front.h"
#include "platform/platform.h"
#include "runtime/log.h"

namespace {

// One bridge call on a fresh script thread.
struct Call {
  // Enters the bridge while rv is being initialised. The members below are initialised in the
  // order they are declared, so T and ref hold their defaults before p11_enter gets their
  // addresses.
  explicit Call(const char* name) : rv(p11_enter(name, &T, &ref)) {}
  // When this is false the worker must not touch T; it goes straight to exit with the entry's
  // code.
  bool entered() const { return rv == CKR_OK; }
  // nargs must equal the number of values pushed since entry. nresults counts the return code too:
  // 1 for a call that answers just a code, 2 when one value follows it, 3 for a key pair.
  CK_RV run(const char* fn, int nargs, int nresults) { return p11_call_global_fn(T, fn, nargs, nresults); }
  // There is no destructor that leaves the bridge, so every path of a worker must end in exactly
  // one exit, a failed entry included. The caller gets what p11_exit returns, not r itself.
  CK_RV exit(CK_RV r) const { return p11_exit(r, ref); }

  lua_State* T = nullptr;
  int ref = LUA_NOREF;
  // Keep rv last: declared above T and ref, it would be set first, and their default initialisers
  // would then wipe the thread and reference that p11_enter stored.
  CK_RV rv;
};

// The two parts are joined without a separator, so what has to start with a space: "C_FindObjects"
// and " return values" give "Bad LUA:C_FindObjects return values".
void log_bad(const char* name, const char* what) {
  const std::string text = std::string("Bad LUA:") + name + what;
  log_line(text.c_str());
}

// An input buffer the call reads: missing with a non-zero length cannot be read.
bool readable(const void* p, CK_ULONG len) { return p != nullptr || len == 0; }

// Data the script works on: always a string (empty for an empty buffer).
void push_data(lua_State* T, const void* p, CK_ULONG len) {
  // The length is explicit, so zero bytes inside the data reach the script. A null p is replaced
  // by "" with length 0 and is not read.
  lua_pushlstring(T, p ? static_cast<const char*>(p) : "", p ? len : 0);
}

// "PIN or nil" and the like.
void push_opt(lua_State* T, const void* p, CK_ULONG len) { p11_push_bytes(T, p, len); }

// The caller's output room: its size when a buffer is given, nil for a size query.
void push_space(lua_State* T, const void* out, const CK_ULONG* len) {
  // *len is read just when there is a buffer, so a caller asking for the size may leave it unset.
  // len itself must already have been checked for null.
  if (out)
    p11_push_CK_ULONG(T, *len);
  else
    lua_pushnil(T);
}

// A caller's template for a call that hands it to the script: the array must exist
// for a non-zero count, and incoming ULONG values must fit the script's model.
CK_RV template_rv(const CK_ATTRIBUTE* attrs, CK_ULONG count, bool incoming) {
  // The count stands in for a byte length here: a null array passes with count 0 and fails with
  // any other count.
  if (!readable(attrs, count)) return CKR_ARGUMENTS_BAD;
  // A null array has nothing to check. Calls whose template receives values pass incoming as
  // false, since their value buffers hold nothing meaningful yet.
  return incoming && attrs ? check_incoming_template(attrs, count) : CKR_OK;
}

// Output rule (the script's second result is on top of the stack).
CK_RV output_rule(lua_State* T, const char* name, CK_BYTE_PTR out, CK_ULONG_PTR len) {
  // lua_type is used because lua_isnumber and lua_isstring also accept values that convert: a
  // result made of digits, such as the string "12", would otherwise pass for a size.
  const int t = lua_type(T, -1);
  // Size query: the script answers the length as a number, which goes to *len and touches no
  // buffer.
  if (t == LUA_TNUMBER && !out) return p11_check_CK_ULONG(T, len);
  if (t == LUA_TSTRING && out) {
    size_t n = 0;
    const char* s = lua_tolstring(T, -1, &n);
    // The room has to be smaller than the result to fail; an exact fit is copied. With room for
    // 128 bytes and a result of 256, *len becomes 256 and out stays untouched.
    if (n > *len) {
      // The caller learns the length it needs; the script keeps the result for the
      // retry with a buffer large enough.
      const std::string fmt = std::string(name) + ": buffer too small: room %d, needed %d";
      log_printf(fmt.c_str(), *len, n);
      *len = n;
      return CKR_BUFFER_TOO_SMALL;
    }
    // s points into the Lua string, which lives while it is on the stack, so the copy must be made
    // before the worker leaves the bridge. No terminator is added, and an empty result gives *len
    // = 0.
    std::memcpy(out, s, n);
    *len = n;
    return CKR_OK;
  }
  // Reached when the kind of result does not fit the request: a string for a size query, a number
  // although a buffer was given, or another type altogether. Neither out nor *len has been
  // changed.
  log_bad(name, " return values");
  return CKR_GENERAL_ERROR;
}

// List rule (C_GetSlotList, C_GetMechanismList).
CK_RV list_rule(lua_State* T, const char* name, CK_ULONG_PTR list, CK_ULONG_PTR count) {
  // A table serves both requests: its length answers a count query and its items fill the list.
  // The calling worker has checked count for null.
  if (lua_istable(T, -1)) {
    const CK_ULONG n = lua_objlen(T, -1);
    if (!list) {
      *count = n;
      return CKR_OK;
    }
    // Nothing is copied when the room is short; the caller gets the needed count instead. Room for
    // 2 with 3 items in the table sets *count to 3.
    if (*count < n) {
      *count = n;
      return CKR_BUFFER_TOO_SMALL;
    }
    for (CK_ULONG i = 0; i < n; ++i) {
      // Lua arrays start at 1, so list[0] comes from index 1. The table is addressed as -1 in each
      // round, which relies on p11_check_CK_ULONG taking the item off the stack again.
      lua_rawgeti(T, -1, static_cast<int>(i + 1));
      // A bad item ends the call with its code. Items before it are already in the caller's list,
      // but *count still holds the room, as it is set after the loop.
      if (int rv = p11_check_CK_ULONG(T, &list[i])) return rv;
    }
    *count = n;
    return CKR_OK;
  }
  // A count query may also be answered by a plain number, which spares the script building a
  // table. With a list given, a number is an error.
  if (lua_type(T, -1) == LUA_TNUMBER && !list) return p11_check_CK_ULONG(T, count);
  log_bad(name, " return values");
  return CKR_GENERAL_ERROR;
}

// Calls with (hSession, data, space) and the output rule.
CK_RV data_to_output(const char* name, const char* fn, CK_SESSION_HANDLE h, CK_BYTE_PTR in, CK_ULONG in_len,
                     CK_BYTE_PTR out, CK_ULONG_PTR out_len) {
  // name is the PKCS#11 call, used for entry and log lines; fn is the field of the script's C
  // table that does the work.
  Call c(name);
  if (!c.entered()) return c.exit(c.rv);
  // out_len has to be checked before push_space and output_rule, which both read through it. A
  // null out is allowed: it is the size query.
  if (!out_len || !readable(in, in_len)) return c.exit(CKR_ARGUMENTS_BAD);
  p11_push_CK_ULONG(c.T, h);
  push_data(c.T, in, in_len);
  // The script learns the room before it runs, so it can tell a size query (nil) from a real
  // request and need not finish the operation for the former.
  push_space(c.T, out, out_len);
  CK_RV rv = c.run(fn, 3, 2);
  // The output is converted after a successful return code alone; otherwise the script's code goes
  // out and the caller's buffer and length are left as they were.
  if (rv == CKR_OK) rv = output_rule(c.T, name, out, out_len);
  return c.exit(rv);
}

// Calls with (hSession, space) and the output rule.
CK_RV final_to_output(const char* name, const char* fn, CK_SESSION_HANDLE h, CK_BYTE_PTR out,
                      CK_ULONG_PTR out_len) {
  // Same path as data_to_output without input, for the last step of a multi-part operation.
  Call c(name);
  if (!c.entered()) return c.exit(c.rv);
  if (!out_len) return c.exit(CKR_ARGUMENTS_BAD);
  p11_push_CK_ULONG(c.T, h);
  push_space(c.T, out, out_len);
  // Two arguments, handle and space, and two results, the code and the output.
  CK_RV rv = c.run(fn, 2, 2);
  if (rv == CKR_OK) rv = output_rule(c.T, name, out, out_len);
  return c.exit(rv);
}

// Calls with (hSession, data) answering only a return code.
CK_RV data_only(const char* name, const char* fn, CK_SESSION_HANDLE h, CK_BYTE_PTR in, CK_ULONG in_len) {
  Call c(name);
  if (!c.entered()) return c.exit(c.rv);
  // A null buffer of length 0 passes and arrives as an empty string, so the script still sees an
  // update with no data.
  if (!readable(in, in_len)) return c.exit(CKR_ARGUMENTS_BAD);
  p11_push_CK_ULONG(c.T, h);
  push_data(c.T, in, in_len);
  // One result is asked for: the return code is the whole answer.
  return c.exit(c.run(fn, 2, 1));
}

// Calls with CK_ULONG arguments only, answering a return code.
CK_RV ulongs_only(const char* name, const char* fn, CK_ULONG a) {
  // Takes a single value, which may be a session handle or a slot id depending on the script
  // function; it is passed on without a check here.
  Call c(name);
  if (!c.entered()) return c.exit(c.rv);
  p11_push_CK_ULONG(c.T, a);
  return c.exit(c.run(fn, 1, 1));
}

// Calls with (hSession, mechanism table, hKey).
CK_RV operation_init(const char* name, const char* fn, CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE key) {
  Call c(name);
  if (!c.entered()) return c.exit(c.rv);
  // The mechanism is read while its table is built, so null must be refused before the push.
  if (!m) return c.exit(CKR_ARGUMENTS_BAD);
  p11_push_CK_ULONG(c.T, h);
  // The push order is the parameter order of the script function: session, mechanism, key.
  // Changing it here means changing the script too.
  p11_push_CK_MECHANISM(c.T, m);
  p11_push_CK_ULONG(c.T, key);
  return c.exit(c.run(fn, 3, 1));
}

// Calls with (hSession, first secret or nil, second secret or nil).
CK_RV two_secrets(const char* name, const char* fn, CK_SESSION_HANDLE h, const void* a, CK_ULONG a_len,
                  const void* b, CK_ULONG b_len) {
  // Serves PIN changes, the PUK and PIN pair, and the name and value of a token parameter. What a
  // and b mean is settled by the script function alone.
  Call c(name);
  if (!c.entered()) return c.exit(c.rv);
  // Both buffers are checked before anything is pushed. Null with length 0 is accepted, which is
  // how a caller leaves a secret out.
  if (!readable(a, a_len) || !readable(b, b_len)) return c.exit(CKR_ARGUMENTS_BAD);
  p11_push_CK_ULONG(c.T, h);
  // push_opt, not push_data: the script must be able to tell a missing secret (nil) from one that
  // was given.
  push_opt(c.T, a, a_len);
  push_opt(c.T, b, b_len);
  return c.exit(c.run(fn, 3, 1));
}

// The handle result on top of the stack into *out.
CK_RV handle_result(lua_State* T, CK_ULONG_PTR out) { return p11_check_CK_ULONG(T, out); }

}  // namespace

// ---- slots and tokens ---------------------------------------------------------------

CK_RV w_C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount) {
  // pSlotList may be null, which asks for the count; pulCount is needed in both cases, as
  // list_rule reads the room from it and writes the count to it.
  Call c("C_GetSlotList");
  if (!c.entered()) return c.exit(c.rv);
  if (!pulCount) return c.exit(CKR_ARGUMENTS_BAD);
  p11_push_CK_BBOOL(c.T, tokenPresent);
  // True tells the script that the count alone is wanted, so it may answer with a number instead
  // of a table.
  lua_pushboolean(c.T, pSlotList == nullptr);
  CK_RV rv = c.run("GetSlotList", 2, 2);
  if (rv == CKR_OK) rv = list_rule(c.T, "C_GetSlotList", pSlotList, pulCount);
  return c.exit(rv);
}

// The slot id goes to the script unchecked, so an unknown slot is for the script to refuse through
// its return code.
CK_RV w_C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo) {
  Call c("C_GetSlotInfo");
  if (!c.entered()) return c.exit(c.rv);
  if (!pInfo) return c.exit(CKR_ARGUMENTS_BAD);
  p11_push_CK_ULONG(c.T, slotID);
  CK_RV rv = c.run("GetSlotInfo", 1, 2);
  // The second result is turned into the caller's structure after success only, so a script error
  // leaves *pInfo as it was.
  if (rv == CKR_OK) rv = p11_check_CK_SLOT_INFO(c.T, pInfo);
  return c.exit(rv);
}

// Same path as w_C_GetSlotInfo, with the converter for the token structure.
CK_RV w_C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo) {
  Call c("C_GetTokenInfo");
  if (!c.entered()) return c.exit(c.rv);
  if (!pInfo) return c.exit(CKR_ARGUMENTS_BAD);
  p11_push_CK_ULONG(c.T, slotID);
  CK_RV rv = c.run("GetTokenInfo", 1, 2);
  if (rv == CKR_OK) rv = p11_check_CK_TOKEN_INFO(c.T, pInfo);
  return c.exit(rv);
}

// The list protocol of w_C_GetSlotList for one slot: count query flag, then list_rule on the
// answer.
CK_RV w_C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList, CK_ULONG_PTR pulCount) {
  Call c("C_GetMechanismList");
  if (!c.entered()) return c.exit(c.rv);
  if (!pulCount) return c.exit(CKR_ARGUMENTS_BAD);
  p11_push_CK_ULONG(c.T, slotID);
  lua_pushboolean(c.T, pMechanismList == nullptr);
  CK_RV rv = c.run("GetMechanismList", 2, 2);
  if (rv == CKR_OK) rv = list_rule(c.T, "C_GetMechanismList", pMechanismList, pulCount);
  return c.exit(rv);
}

// Both the slot and the mechanism type are needed to find the entry, so the script gets two
// arguments in that order.
CK_RV w_C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo) {
  Call c("C_GetMechanismInfo");
  if (!c.entered()) return c.exit(c.rv);
  if (!pInfo) return c.exit(CKR_ARGUMENTS_BAD);
  p11_push_CK_ULONG(c.T, slotID);
  p11_push_CK_ULONG(c.T, type);
  CK_RV rv = c.run("GetMechanismInfo", 2, 2);
  if (rv == CKR_OK) rv = p11_check_CK_MECHANISM_INFO(c.T, pInfo);
  return c.exit(rv);
}

// pPin may be missing if its length is 0. The label has no length argument and gets no check
// against null here.
CK_RV w_C_InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen, CK_UTF8CHAR_PTR pLabel) {
  Call c("C_InitToken");
  if (!c.entered()) return c.exit(c.rv);
  if (!readable(pPin, ulPinLen)) return c.exit(CKR_ARGUMENTS_BAD);
  p11_push_CK_ULONG(c.T, slotID);
  push_opt(c.T, pPin, ulPinLen);
  // PKCS#11 defines the label as exactly 32 characters, padded with blanks and not terminated. A
  // caller's shorter string is not enough: 32 bytes are taken whatever they hold.
  push_opt(c.T, pLabel, 32);
  return c.exit(c.run("InitToken", 3, 1));
}

// The new PIN belongs to the session's token; the script gets it, or nil when the caller left it
// out with a zero length.
CK_RV w_C_InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
  Call c("C_InitPIN");
  if (!c.entered()) return c.exit(c.rv);
  if (!readable(pPin, ulPinLen)) return c.exit(CKR_ARGUMENTS_BAD);
  p11_push_CK_ULONG(c.T, hSession);
  push_opt(c.T, pPin, ulPinLen);
  return c.exit(c.run("InitPIN", 2, 1));
}

CK_RV w_C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen, CK_UTF8CHAR_PTR pNewPin,
                 CK_ULONG ulNewLen) {
  // The old PIN goes first and the new one second; swapped, the script would check the new PIN
  // against the token.
  return two_secrets("C_SetPIN", "SetPIN", hSession, pOldPin, ulOldLen, pNewPin, ulNewLen);
}

// ---- sessions and login -----------------------------------------------------------------

CK_RV w_C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR, CK_NOTIFY, CK_SESSION_HANDLE_PTR phSession) {
  // The application pointer and the notification callback have no names because they are not used:
  // the script does not see them.
  Call c("C_OpenSession");
  if (!c.entered()) return c.exit(c.rv);
  // Checked before the script runs, since a session opened without a place for its handle could
  // not be closed by the caller.
  if (!phSession) return c.exit(CKR_ARGUMENTS_BAD);
  p11_push_CK_ULONG(c.T, slotID);
  // Flags have their own push function, unlike the slot id, so the script receives them in the
  // form it uses for flags.
  p11_push_CK_FLAGS(c.T, flags);
  CK_RV rv = c.run("OpenSession", 2, 2);
  if (rv == CKR_OK) rv = handle_result(c.T, phSession);
  return c.exit(rv);
}

// The session handle is the one argument; whether it is still open is for the script to say.
CK_RV w_C_CloseSession(CK_SESSION_HANDLE hSession) { return ulongs_only("C_CloseSession", "CloseSession", hSession); }

// Note the argument: a slot id, not a session handle, although it takes the same path as
// w_C_CloseSession.
CK_RV w_C_CloseAllSessions(CK_SLOT_ID slotID) {
  return ulongs_only("C_CloseAllSessions", "CloseAllSessions", slotID);
}

// pInfo is filled from the script's second result and stays unchanged if the handle is refused.
CK_RV w_C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo) {
  Call c("C_GetSessionInfo");
  if (!c.entered()) return c.exit(c.rv);
  if (!pInfo) return c.exit(CKR_ARGUMENTS_BAD);
  p11_push_CK_ULONG(c.T, hSession);
  CK_RV rv = c.run("GetSessionInfo", 1, 2);
  if (rv == CKR_OK) rv = p11_check_CK_SESSION_INFO(c.T, pInfo);
  return c.exit(rv);
}

CK_RV w_C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
  Call c("C_Login");
  if (!c.entered()) return c.exit(c.rv);
  // A null PIN of length 0 must pass: PKCS#11 uses it for tokens where the PIN is entered on the
  // device itself.
  if (!readable(pPin, ulPinLen)) return c.exit(CKR_ARGUMENTS_BAD);
  p11_push_CK_ULONG(c.T, hSession);
  // The user type is not limited to known values here; the script decides which ones it accepts.
  p11_push_CK_ULONG(c.T, userType);
  push_opt(c.T, pPin, ulPinLen);
  return c.exit(c.run("Login", 3, 1));
}

CK_RV w_C_Logout(CK_SESSION_HANDLE hSession) { return ulongs_only("C_Logout", "Logout", hSession); }

// ---- objects --------------------------------------------------------------------------------

CK_RV w_C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                       CK_OBJECT_HANDLE_PTR phObject) {
  Call c("C_CreateObject");
  if (!c.entered()) return c.exit(c.rv);
  // Refused before the script runs: otherwise an object could be created on the token with no way
  // to report its handle.
  if (!phObject) return c.exit(CKR_ARGUMENTS_BAD);
  // CKR_OK is 0, so the branch is taken on an error alone. This rv ends with the if statement; the
  // one below is another variable.
  if (CK_RV rv = template_rv(pTemplate, ulCount, true)) return c.exit(rv);
  p11_push_CK_ULONG(c.T, hSession);
  // The template is checked first because building its table reads the array, count entries long.
  p11_push_CK_TEMPLATE(c.T, pTemplate, ulCount);
  CK_RV rv = c.run("CreateObject", 2, 2);
  if (rv == CKR_OK) rv = handle_result(c.T, phObject);
  return c.exit(rv);
}

// Written out because ulongs_only passes one value and this call needs the session and the object.
CK_RV w_C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) {
  Call c("C_DestroyObject");
  if (!c.entered()) return c.exit(c.rv);
  p11_push_CK_ULONG(c.T, hSession);
  p11_push_CK_ULONG(c.T, hObject);
  return c.exit(c.run("DestroyObject", 2, 1));
}

// The size comes back as the second result and goes through the same conversion as a handle.
CK_RV w_C_GetObjectSize(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ULONG_PTR pulSize) {
  Call c("C_GetObjectSize");
  if (!c.entered()) return c.exit(c.rv);
  if (!pulSize) return c.exit(CKR_ARGUMENTS_BAD);
  p11_push_CK_ULONG(c.T, hSession);
  p11_push_CK_ULONG(c.T, hObject);
  CK_RV rv = c.run("GetObjectSize", 2, 2);
  if (rv == CKR_OK) rv = p11_check_CK_ULONG(c.T, pulSize);  // -1: CK_UNAVAILABLE_INFORMATION
  return c.exit(rv);
}

CK_RV w_C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                            CK_ULONG ulCount) {
  Call c("C_GetAttributeValue");
  if (!c.entered()) return c.exit(c.rv);
  // incoming is false: value lengths and buffers describe room to be filled, or nothing at all in
  // a size query, so checking them as values would refuse valid requests.
  if (CK_RV rv = template_rv(pTemplate, ulCount, false)) return c.exit(rv);
  p11_push_CK_ULONG(c.T, hSession);
  p11_push_CK_ULONG(c.T, hObject);
  // The table has to lead back to the caller's array, since the results are written through it and
  // not returned: one result is asked for below.
  p11_push_CK_TEMPLATE(c.T, pTemplate, ulCount);
  return c.exit(c.run("GetAttributeValue", 3, 1));  // the script fills the caller's array
}

CK_RV w_C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                            CK_ULONG ulCount) {
  Call c("C_SetAttributeValue");
  if (!c.entered()) return c.exit(c.rv);
  // Here the template carries values into the script, so its ULONG attributes are checked, unlike
  // in w_C_GetAttributeValue.
  if (CK_RV rv = template_rv(pTemplate, ulCount, true)) return c.exit(rv);
  p11_push_CK_ULONG(c.T, hSession);
  p11_push_CK_ULONG(c.T, hObject);
  p11_push_CK_TEMPLATE(c.T, pTemplate, ulCount);
  return c.exit(c.run("SetAttributeValue", 3, 1));
}

CK_RV w_C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
  Call c("C_FindObjectsInit");
  if (!c.entered()) return c.exit(c.rv);
  // A null template with count 0 passes, which in PKCS#11 is a search that matches every object.
  if (CK_RV rv = template_rv(pTemplate, ulCount, true)) return c.exit(rv);
  p11_push_CK_ULONG(c.T, hSession);
  p11_push_CK_TEMPLATE(c.T, pTemplate, ulCount);
  return c.exit(c.run("FindObjectsInit", 2, 1));
}

CK_RV w_C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMaxObjectCount,
                      CK_ULONG_PTR pulObjectCount) {
  Call c("C_FindObjects");
  if (!c.entered()) return c.exit(c.rv);
  // phObject may be null only if no handles are asked for. There is no size query in this call, so
  // null with a maximum of 5 is an error.
  if (!pulObjectCount || (!phObject && ulMaxObjectCount)) return c.exit(CKR_ARGUMENTS_BAD);
  p11_push_CK_ULONG(c.T, hSession);
  p11_push_CK_ULONG(c.T, ulMaxObjectCount);
  CK_RV rv = c.run("FindObjects", 2, 2);
  if (rv != CKR_OK) return c.exit(rv);
  // A table is the one accepted answer, even for no matches: a number, which list_rule takes for a
  // count, is refused here.
  if (!lua_istable(c.T, -1)) {
    log_bad("C_FindObjects", " return values");
    return c.exit(CKR_GENERAL_ERROR);
  }
  const CK_ULONG n = lua_objlen(c.T, -1);
  // Too many items is an error and not a cut: with a maximum of 10 and 11 items returned, dropping
  // the last would hide an object from the caller. Nothing has been written at this point.
  if (n > ulMaxObjectCount) {
    log_bad("C_FindObjects", " return value. Too many items in the list.");
    return c.exit(CKR_GENERAL_ERROR);
  }
  *pulObjectCount = n;
  // An empty table skips the loop and gives count 0, by which a PKCS#11 caller knows that the
  // search is done.
  for (CK_ULONG i = 0; i < n; ++i) {
    // The table is expected on top in each round, so the converted item must be off the stack
    // before the next one is fetched.
    lua_rawgeti(c.T, -1, static_cast<int>(i + 1));
    if (int r = p11_check_CK_ULONG(c.T, &phObject[i])) return c.exit(r);
  }
  return c.exit(CKR_OK);
}

// Ends the search that w_C_FindObjectsInit began. The search state is the script's, found by the
// session handle; nothing is kept here.
CK_RV w_C_FindObjectsFinal(CK_SESSION_HANDLE hSession) {
  return ulongs_only("C_FindObjectsFinal", "FindObjectsFinal", hSession);
}

// ---- cryptographic operations ----------------------------------------------------------------

CK_RV w_C_EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  return operation_init("C_EncryptInit", "EncryptInit", hSession, pMechanism, hKey);
}

// A null pEncryptedData asks for the length. If the buffer is too small the script keeps the
// result, so the caller may repeat the call with more room.
CK_RV w_C_Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pEncryptedData,
                  CK_ULONG_PTR pulEncryptedDataLen) {
  return data_to_output("C_Encrypt", "Encrypt", hSession, pData, ulDataLen, pEncryptedData, pulEncryptedDataLen);
}

// Same rule for one part of a longer message; an empty output is valid and sets the length to 0.
CK_RV w_C_EncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                        CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen) {
  return data_to_output("C_EncryptUpdate", "EncryptUpdate", hSession, pPart, ulPartLen, pEncryptedPart,
                        pulEncryptedPartLen);
}

// No input: the script returns what is left from earlier parts, from state it keeps for the
// session.
CK_RV w_C_EncryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart,
                       CK_ULONG_PTR pulLastEncryptedPartLen) {
  return final_to_output("C_EncryptFinal", "EncryptFinal", hSession, pLastEncryptedPart, pulLastEncryptedPartLen);
}

CK_RV w_C_DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  return operation_init("C_DecryptInit", "DecryptInit", hSession, pMechanism, hKey);
}

// Input and output change places against encryption: the encrypted buffer is read and pData is
// written.
CK_RV w_C_Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData, CK_ULONG ulEncryptedDataLen,
                  CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen) {
  return data_to_output("C_Decrypt", "Decrypt", hSession, pEncryptedData, ulEncryptedDataLen, pData, pulDataLen);
}

CK_RV w_C_DecryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart, CK_ULONG ulEncryptedPartLen,
                        CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen) {
  return data_to_output("C_DecryptUpdate", "DecryptUpdate", hSession, pEncryptedPart, ulEncryptedPartLen, pPart,
                        pulPartLen);
}

// The size query and the short buffer work as in w_C_EncryptFinal, as both go through
// final_to_output.
CK_RV w_C_DecryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart, CK_ULONG_PTR pulLastPartLen) {
  return final_to_output("C_DecryptFinal", "DecryptFinal", hSession, pLastPart, pulLastPartLen);
}

// Written out because a digest has no key: operation_init would push a third argument.
CK_RV w_C_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism) {
  Call c("C_DigestInit");
  if (!c.entered()) return c.exit(c.rv);
  if (!pMechanism) return c.exit(CKR_ARGUMENTS_BAD);
  p11_push_CK_ULONG(c.T, hSession);
  p11_push_CK_MECHANISM(c.T, pMechanism);
  return c.exit(c.run("DigestInit", 2, 1));
}

// Digests in a single step; the caller can learn the digest's length first by passing a null
// pDigest.
CK_RV w_C_Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pDigest,
                 CK_ULONG_PTR pulDigestLen) {
  return data_to_output("C_Digest", "Digest", hSession, pData, ulDataLen, pDigest, pulDigestLen);
}

// An update gives no output, so it needs no length pointer; the digest is handed out by
// w_C_DigestFinal.
CK_RV w_C_DigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  return data_only("C_DigestUpdate", "DigestUpdate", hSession, pPart, ulPartLen);
}

CK_RV w_C_DigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen) {
  return final_to_output("C_DigestFinal", "DigestFinal", hSession, pDigest, pulDigestLen);
}

CK_RV w_C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  return operation_init("C_SignInit", "SignInit", hSession, pMechanism, hKey);
}

// With a null pSignature this answers the signature's length. A retry after a short buffer gets
// the kept result, as output_rule notes.
CK_RV w_C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
               CK_ULONG_PTR pulSignatureLen) {
  return data_to_output("C_Sign", "Sign", hSession, pData, ulDataLen, pSignature, pulSignatureLen);
}

// Hands the script one part of the data; the signature follows from w_C_SignFinal.
CK_RV w_C_SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  return data_only("C_SignUpdate", "SignUpdate", hSession, pPart, ulPartLen);
}

CK_RV w_C_SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
  return final_to_output("C_SignFinal", "SignFinal", hSession, pSignature, pulSignatureLen);
}

// Has to be followed by w_C_Verify with the whole data, as w_C_VerifyUpdate and w_C_VerifyFinal
// answer that they are not implemented.
CK_RV w_C_VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  return operation_init("C_VerifyInit", "VerifyInit", hSession, pMechanism, hKey);
}

// The signature is input here, so its length comes by value and there is no output rule: the
// return code alone tells whether it matched.
CK_RV w_C_Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                 CK_ULONG ulSignatureLen) {
  Call c("C_Verify");
  if (!c.entered()) return c.exit(c.rv);
  if (!readable(pData, ulDataLen) || !readable(pSignature, ulSignatureLen)) return c.exit(CKR_ARGUMENTS_BAD);
  p11_push_CK_ULONG(c.T, hSession);
  push_data(c.T, pData, ulDataLen);
  // push_data gives the script a string even for an empty signature, so it can compare lengths
  // without a test for nil.
  push_data(c.T, pSignature, ulSignatureLen);
  return c.exit(c.run("Verify", 3, 1));
}

// ---- keys -----------------------------------------------------------------------------------------

CK_RV w_C_GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pTemplate,
                      CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey) {
  Call c("C_GenerateKey");
  if (!c.entered()) return c.exit(c.rv);
  // phKey is refused early for the same reason as in w_C_CreateObject: a key made without a place
  // for its handle would be lost to the caller.
  if (!pMechanism || !phKey) return c.exit(CKR_ARGUMENTS_BAD);
  if (CK_RV rv = template_rv(pTemplate, ulCount, true)) return c.exit(rv);
  p11_push_CK_ULONG(c.T, hSession);
  p11_push_CK_MECHANISM(c.T, pMechanism);
  p11_push_CK_TEMPLATE(c.T, pTemplate, ulCount);
  CK_RV rv = c.run("GenerateKey", 3, 2);
  if (rv == CKR_OK) rv = handle_result(c.T, phKey);
  return c.exit(rv);
}

CK_RV w_C_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                          CK_ATTRIBUTE_PTR pPublicKeyTemplate, CK_ULONG ulPublicKeyAttributeCount,
                          CK_ATTRIBUTE_PTR pPrivateKeyTemplate, CK_ULONG ulPrivateKeyAttributeCount,
                          CK_OBJECT_HANDLE_PTR phPublicKey, CK_OBJECT_HANDLE_PTR phPrivateKey) {
  Call c("C_GenerateKeyPair");
  if (!c.entered()) return c.exit(c.rv);
  // Both handle pointers are needed before the script starts, as the two keys are made in one
  // call.
  if (!pMechanism || !phPublicKey || !phPrivateKey) return c.exit(CKR_ARGUMENTS_BAD);
  // The public template is checked first, so its error is the one reported when both are bad.
  // Neither is pushed until both have passed.
  if (CK_RV rv = template_rv(pPublicKeyTemplate, ulPublicKeyAttributeCount, true)) return c.exit(rv);
  if (CK_RV rv = template_rv(pPrivateKeyTemplate, ulPrivateKeyAttributeCount, true)) return c.exit(rv);
  p11_push_CK_ULONG(c.T, hSession);
  p11_push_CK_MECHANISM(c.T, pMechanism);
  p11_push_CK_TEMPLATE(c.T, pPublicKeyTemplate, ulPublicKeyAttributeCount);
  p11_push_CK_TEMPLATE(c.T, pPrivateKeyTemplate, ulPrivateKeyAttributeCount);
  // Three results: the return code, the public handle, then the private handle on top. They are
  // therefore read in reverse order.
  CK_RV rv = c.run("GenerateKeyPair", 4, 3);
  if (rv != CKR_OK) return c.exit(rv);
  if (handle_result(c.T, phPrivateKey) != 0) return c.exit(CKR_GENERAL_ERROR);  // on top: the private handle
  // Works because converting the private handle took it off the stack and left the public one on
  // top. If this one fails, *phPrivateKey has already been written.
  return c.exit(handle_result(c.T, phPublicKey));
}

CK_RV w_C_DeriveKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hBaseKey,
                    CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey) {
  Call c("C_DeriveKey");
  if (!c.entered()) return c.exit(c.rv);
  if (!pMechanism || !phKey) return c.exit(CKR_ARGUMENTS_BAD);
  if (CK_RV rv = template_rv(pTemplate, ulAttributeCount, true)) return c.exit(rv);
  p11_push_CK_ULONG(c.T, hSession);
  p11_push_CK_MECHANISM(c.T, pMechanism);
  // The base key sits between mechanism and template, as in the C signature, and the script
  // function expects that order.
  p11_push_CK_ULONG(c.T, hBaseKey);
  p11_push_CK_TEMPLATE(c.T, pTemplate, ulAttributeCount);
  CK_RV rv = c.run("DeriveKey", 4, 2);
  if (rv == CKR_OK) rv = handle_result(c.T, phKey);
  return c.exit(rv);
}

// ---- random numbers: native, no lock, no state ------------------------------------------------------

CK_RV w_C_SeedRandom(CK_SESSION_HANDLE, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen) {
  // The kernel generator takes no seed from callers: output stays unpredictable.
  return readable(pSeed, ulSeedLen) ? CKR_OK : CKR_ARGUMENTS_BAD;
}

// The session handle is unnamed and not looked at, and no script thread is entered.
CK_RV w_C_GenerateRandom(CK_SESSION_HANDLE, CK_BYTE_PTR RandomData, CK_ULONG ulRandomLen) {
  // Tested before the pointer, so a null buffer is fine when no bytes are asked for.
  if (ulRandomLen == 0) return CKR_OK;
  if (!RandomData) return CKR_ARGUMENTS_BAD;
  // A failing generator is reported, so the caller must not use the buffer unless it gets CKR_OK.
  return plat::random_bytes(RandomData, ulRandomLen) ? CKR_OK : CKR_FUNCTION_FAILED;
}

// ---- not implemented --------------------------------------------------------------------------------

CK_RV w_C_GetOperationState(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR) {
  return p11_not_implemented("C_GetOperationState");
}
// Like the others in this section it reads none of its arguments, so null pointers or a wrong
// handle make no difference to the answer.
CK_RV w_C_SetOperationState(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE) {
  return p11_not_implemented("C_SetOperationState");
}
CK_RV w_C_CopyObject(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR) {
  return p11_not_implemented("C_CopyObject");
}
CK_RV w_C_DigestKey(CK_SESSION_HANDLE, CK_OBJECT_HANDLE) { return p11_not_implemented("C_DigestKey"); }
CK_RV w_C_SignRecoverInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) {
  return p11_not_implemented("C_SignRecoverInit");
}
CK_RV w_C_SignRecover(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
  return p11_not_implemented("C_SignRecover");
}
// Verification in parts ends here, while signing in parts is available through w_C_SignUpdate and
// w_C_SignFinal.
CK_RV w_C_VerifyUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG) { return p11_not_implemented("C_VerifyUpdate"); }
CK_RV w_C_VerifyFinal(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG) { return p11_not_implemented("C_VerifyFinal"); }
CK_RV w_C_VerifyRecoverInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) {
  return p11_not_implemented("C_VerifyRecoverInit");
}
CK_RV w_C_VerifyRecover(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
  return p11_not_implemented("C_VerifyRecover");
}
CK_RV w_C_DigestEncryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
  return p11_not_implemented("C_DigestEncryptUpdate");
}
CK_RV w_C_DecryptDigestUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
  return p11_not_implemented("C_DecryptDigestUpdate");
}
CK_RV w_C_SignEncryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
  return p11_not_implemented("C_SignEncryptUpdate");
}
CK_RV w_C_DecryptVerifyUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
  return p11_not_implemented("C_DecryptVerifyUpdate");
}
// The output length is not written, so a caller must not take it for a size after this call.
CK_RV w_C_WrapKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE, CK_BYTE_PTR,
                  CK_ULONG_PTR) {
  return p11_not_implemented("C_WrapKey");
}
CK_RV w_C_UnwrapKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_ATTRIBUTE_PTR,
                    CK_ULONG, CK_OBJECT_HANDLE_PTR) {
  return p11_not_implemented("C_UnwrapKey");
}
CK_RV w_C_GetFunctionStatus(CK_SESSION_HANDLE) { return p11_not_implemented("C_GetFunctionStatus"); }
CK_RV w_C_CancelFunction(CK_SESSION_HANDLE) { return p11_not_implemented("C_CancelFunction"); }

// ---- vendor calls -----------------------------------------------------------------------------------

extern "C" {

// Does not use output_rule, because a string is also accepted for a size query here and the script
// is not told how much room there is.
CK_RV C_GetTokenParam(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pName, CK_ULONG ulNameLen, CK_BYTE_PTR pValue,
                      CK_ULONG_PTR pulValueLen) {
  Call c("C_GetTokenParam");
  if (!c.entered()) return c.exit(c.rv);
  if (!pulValueLen || !readable(pName, ulNameLen)) return c.exit(CKR_ARGUMENTS_BAD);
  p11_push_CK_ULONG(c.T, hSession);
  push_opt(c.T, pName, ulNameLen);
  CK_RV rv = c.run("GetTokenParam", 2, 2);
  if (rv != CKR_OK) return c.exit(rv);
  // A string answers both requests. A value of 20 bytes gives length 20 with CKR_OK for a null
  // pValue, and length 20 with CKR_BUFFER_TOO_SMALL for room of 8.
  if (lua_type(c.T, -1) == LUA_TSTRING) {
    size_t n = 0;
    const char* s = lua_tolstring(c.T, -1, &n);
    // The room has to be saved first, as the next line replaces it with the needed length in every
    // case.
    const CK_ULONG room = *pulValueLen;
    *pulValueLen = n;
    if (!pValue) return c.exit(CKR_OK);
    if (room < n) return c.exit(CKR_BUFFER_TOO_SMALL);
    std::memcpy(pValue, s, n);
    return c.exit(CKR_OK);
  }
  // The script may answer a size query with just the number; with a buffer given, a number is
  // refused below.
  if (lua_type(c.T, -1) == LUA_TNUMBER && !pValue) return c.exit(p11_check_CK_ULONG(c.T, pulValueLen));
  log_bad("C_GetTokenParam", " return values");
  return c.exit(CKR_GENERAL_ERROR);
}

// The name takes the place of the first secret and the value that of the second, so either may be
// missing if its length is 0.
CK_RV C_SetTokenParam(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pName, CK_ULONG ulNameLen, CK_BYTE_PTR pValue,
                      CK_ULONG ulValueLen) {
  return two_secrets("C_SetTokenParam", "SetTokenParam", hSession, pName, ulNameLen, pValue, ulValueLen);
}

// The PUK goes first, then the new PIN. Unlike w_C_InitPIN, the script gets a secret that can
// authorise the change within the same call.
CK_RV C_InitPIN4(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPuk, CK_ULONG ulPukLen, CK_UTF8CHAR_PTR pPin,
                 CK_ULONG ulPinLen) {
  return two_secrets("C_InitPIN4", "InitPIN4", hSession, pPuk, ulPukLen, pPin, ulPinLen);
}

// Same arguments as w_C_SetPIN but another script function, so the two can follow different rules.
CK_RV C_SetPIN4(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen, CK_UTF8CHAR_PTR pNewPin,
                CK_ULONG ulNewLen) {
  return two_secrets("C_SetPIN4", "SetPIN4", hSession, pOldPin, ulOldLen, pNewPin, ulNewLen);
}

}  // extern "C"
