// Converters between PKCS#11 structures (platform ABI) and script values.
#include <lua.hpp>

#include <cmath>
#include <cstring>
#include <string>

#include "crypto/flags.h"
#include "crypto/p11_types.h"
#include "pkcs11/bridge.h"
#include "runtime/log.h"
#include "runtime/udata.h"

namespace {

// Moves values between the script stack and the PKCS#11 C structures. A checker takes its script
// value off the stack whether or not it converts, writes a scalar or text only on success, and
// returns 0 or the error code after logging the reason. Structure checkers share one walk over a
// field list, which hands each field to the matching scalar, text or version checker. Pushers go
// the other way, leave one script value and return 0.
constexpr int kFail = 5;  // CKR_GENERAL_ERROR

// Leaves the stack alone, so callers pop their value first and can then return this result
// directly. Type "CK_BYTE" with reason "is not a number" logs "ERROR: p11_check_CK_BYTE -- is not
// a number".
int fail(const char* type, const std::string& reason) {
  std::string line = "ERROR: p11_check_";
  line += type;
  line += " -- ";
  line += reason;
  log_line(line.c_str());
  return kFail;
}

int check_text(lua_State* L, const char* type, CK_BYTE* out, size_t width) {
  if (lua_gettop(L) < 1) return fail(type, "insufficient arguments");
  // Tests the type itself because lua_tolstring would accept a number and turn it into a string.
  if (lua_type(L, -1) != LUA_TSTRING) {
    lua_pop(L, 1);
    return fail(type, "is not a string");
  }
  size_t len;
  const char* s = lua_tolstring(L, -1, &len);
  const size_t n = strnlen(s, len);  // measured up to the first NUL
  // A text of exactly `width` bytes fits, since the field has no terminator; the check comes
  // before any write, so a refused text leaves `out` as it was.
  if (n > width) {
    lua_pop(L, 1);
    return fail(type, "string too long");
  }
  // The copy has to precede the pop: `s` points into the Lua string, which may be collected once
  // it is off the stack. "ab" in a field of 6 becomes "ab" and four spaces.
  std::memcpy(out, s, n);
  std::memset(out + n, ' ', width - n);
  lua_pop(L, 1);
  return 0;
}

// Field-by-field conversion of the table on top of the stack, in the order of the
// structure's field list: the first failing field stops it with "<field> is not a
// <type>"; earlier fields stay written. The table is popped.
int check_struct(lua_State* L, const CkStruct& s, void* out) {
  if (lua_gettop(L) < 1) return fail(s.type, "insufficient arguments");
  if (!lua_istable(L, -1)) {
    lua_pop(L, 1);
    return fail(s.type, "is not a table");
  }
  auto* base = static_cast<unsigned char*>(out);
  for (size_t i = 0; i < s.count; ++i) {
    const CkField& f = s.fields[i];
    unsigned char* p = base + f.offset;
    lua_pushstring(L, f.name);
    // Replaces the name with the field's value, without metamethods. A missing field arrives as
    // nil, which the converters refuse, so every listed field is required.
    lua_rawget(L, -2);
    int rc = 0;
    switch (f.kind) {
      case CkFieldKind::byte:
        rc = p11_check_CK_BYTE(L, p);
        break;
      case CkFieldKind::ulong:
        rc = p11_check_CK_ULONG(L, reinterpret_cast<CK_ULONG*>(p));
        break;
      case CkFieldKind::flags:
        rc = p11_check_CK_FLAGS(L, reinterpret_cast<CK_FLAGS*>(p));
        break;
      case CkFieldKind::version:
        // The nested table is now on top, so the same walk serves it and pops it.
        rc = check_struct(L, kCkVersion, p);
        break;
      case CkFieldKind::utf8:
        rc = check_text(L, "CK_UTF8CHAR", p, f.width);
        break;
      case CkFieldKind::chars:
        rc = check_text(L, "CK_CHAR", p, f.width);
        break;
    }
    // The field's converter has already popped the value, leaving only the table to remove. Errors
    // are logged from the inside out: a bad `major` in a nested version logs CK_BYTE, then
    // CK_VERSION, then the outer structure.
    if (rc != 0) {
      lua_pop(L, 1);
      return fail(s.type, std::string(f.name) + " is not a " + ck_field_type(f));
    }
  }
  lua_pop(L, 1);
  return 0;
}

// Pushes parameter_decoded, or nothing when the mechanism has none.
bool push_decoded_parameter(lua_State* L, const CK_MECHANISM* m) {
  if (m->pParameter == nullptr) return false;
  // A longer buffer is accepted and its first bytes decoded; a shorter one is not, as the copy
  // would read past its end.
  if (m->mechanism == CKM_RSA_PKCS_OAEP && m->ulParameterLen >= sizeof(CK_RSA_PKCS_OAEP_PARAMS)) {
    CK_RSA_PKCS_OAEP_PARAMS p;
    std::memcpy(&p, m->pParameter, sizeof p);  // the caller's buffer need not be aligned
    push_ck_struct(L, kCkOaepParams, &p);
    if (p.pSourceData != nullptr && (p.source & CKZ_DATA_SPECIFIED) != 0) {
      lua_pushlstring(L, static_cast<const char*>(p.pSourceData), p.ulSourceDataLen);
      lua_setfield(L, -2, "pSourceData");
    }
    return true;
  }
  if (is_pss(m->mechanism) && m->ulParameterLen >= sizeof(CK_RSA_PKCS_PSS_PARAMS)) {
    CK_RSA_PKCS_PSS_PARAMS p;
    std::memcpy(&p, m->pParameter, sizeof p);
    push_ck_struct(L, kCkPssParams, &p);
    return true;
  }
  return false;
}

}  // namespace

CK_RV p11_check_CK_RV(lua_State* L, int index) {
  // Made absolute so that the later checks and the removal name the same slot: -2 with three
  // values on the stack is slot 2.
  const int idx = index < 0 ? lua_gettop(L) + index + 1 : index;
  if (idx < 1 || idx > lua_gettop(L) || lua_type(L, idx) != LUA_TNUMBER) {
    // Only an existing slot is removed, so an index outside the stack leaves the stack unchanged.
    if (idx >= 1 && idx <= lua_gettop(L)) lua_remove(L, idx);
    log_line("ERROR: CK_RV not a LUA_TNUMBER");
    return CKR_GENERAL_ERROR;
  }
  const lua_Number n = lua_tonumber(L, idx);
  lua_remove(L, idx);
  if (!(n >= 0 && n < 4294967296.0)) {  // NaN included
    log_line("ERROR: CK_RV not in the [0;4294967295] range");
    return CKR_GENERAL_ERROR;
  }
  // The range check above keeps this cast defined; a fraction is cut off.
  return static_cast<CK_RV>(n);
}

int p11_check_CK_ULONG(lua_State* L, CK_ULONG* out) {
  if (lua_gettop(L) < 1) return fail("CK_ULONG", "insufficient arguments");
  const int t = lua_type(L, -1);
  if (t != LUA_TNUMBER) {
    lua_pop(L, 1);
    return fail("CK_ULONG", "is not a number: " + std::to_string(t));
  }
  const lua_Number n = lua_tonumber(L, -1);
  lua_pop(L, 1);
  CK_ULONG v;
  // Converts into a local first, so `*out` keeps its old value when the number is refused.
  if (!ck_ulong_from_number(n, &v)) return fail("CK_ULONG", "is not a number in the [0;4294967295] range");
  *out = v;
  return 0;
}

int p11_check_CK_BYTE(lua_State* L, CK_BYTE* out) {
  if (lua_gettop(L) < 1) return fail("CK_BYTE", "insufficient arguments");
  if (lua_type(L, -1) != LUA_TNUMBER) {
    lua_pop(L, 1);
    return fail("CK_BYTE", "is not a number");
  }
  const lua_Number n = lua_tonumber(L, -1);
  lua_pop(L, 1);
  // Written as a negation so that NaN fails too. 255.9 passes and is stored as 255, while -0.5 is
  // refused.
  if (!(n >= 0 && n < 256)) return fail("CK_BYTE", "is not a number in the [0;255] range");
  *out = static_cast<CK_BYTE>(n);
  return 0;
}

int p11_check_CK_CHAR(lua_State* L, CK_CHAR* out, size_t width) {
  return check_text(L, "CK_CHAR", out, width);
}

int p11_check_CK_UTF8CHAR(lua_State* L, CK_UTF8CHAR* out, size_t width) {
  return check_text(L, "CK_UTF8CHAR", out, width);
}

int p11_check_CK_FLAGS(lua_State* L, CK_FLAGS* out) {
  if (lua_gettop(L) < 1) return fail("CK_FLAGS", "insufficient arguments");
  // A plain number is refused here, even one that would be a valid flag mask.
  if (!test_udata(L, -1, "flags")) {
    lua_pop(L, 1);
    return fail("CK_FLAGS", "is not a udata flags");
  }
  *out = *static_cast<uint32_t*>(lua_touserdata(L, -1));
  lua_pop(L, 1);
  return 0;
}

int p11_check_CK_VERSION(lua_State* L, CK_VERSION* out) { return check_struct(L, kCkVersion, out); }

int p11_check_CK_INFO(lua_State* L, CK_INFO* out) { return check_struct(L, kCkInfo, out); }

int p11_check_CK_SLOT_INFO(lua_State* L, CK_SLOT_INFO* out) { return check_struct(L, kCkSlotInfo, out); }

int p11_check_CK_TOKEN_INFO(lua_State* L, CK_TOKEN_INFO* out) { return check_struct(L, kCkTokenInfo, out); }

int p11_check_CK_SESSION_INFO(lua_State* L, CK_SESSION_INFO* out) {
  return check_struct(L, kCkSessionInfo, out);
}

int p11_check_CK_MECHANISM_INFO(lua_State* L, CK_MECHANISM_INFO* out) {
  return check_struct(L, kCkMechanismInfo, out);
}

int p11_push_CK_ULONG(lua_State* L, CK_ULONG v) {
  push_ck_ulong(L, v);
  return 0;
}

int p11_push_CK_BBOOL(lua_State* L, CK_BBOOL v) {
  lua_pushboolean(L, v != CK_FALSE);
  return 0;
}

int p11_push_CK_FLAGS(lua_State* L, CK_FLAGS v) {
  *new_flags(L) = static_cast<uint32_t>(v);  // every defined flag sits in the low 32 bits
  return 0;
}

// A null pointer gives nil whatever `len` says, while a non-null pointer with length 0 gives an
// empty string. Embedded NULs are kept.
int p11_push_bytes(lua_State* L, const void* p, CK_ULONG len) {
  if (p == nullptr)
    lua_pushnil(L);
  else
    lua_pushlstring(L, static_cast<const char*>(p), len);
  return 0;
}

int p11_push_CK_TEMPLATE(lua_State* L, CK_ATTRIBUTE* attrs, CK_ULONG count) {
  push_ck_template(L, attrs, count);
  return 0;
}

int p11_push_CK_MECHANISM(lua_State* L, const CK_MECHANISM* m) {
  if (m == nullptr) {
    lua_pushnil(L);
    return 0;
  }
  lua_createtable(L, 0, 3);
  push_ck_ulong(L, m->mechanism);
  lua_setfield(L, -2, "mechanism");
  p11_push_bytes(L, m->pParameter, m->pParameter ? m->ulParameterLen : 0);
  lua_setfield(L, -2, "parameter");
  // The field is set only when a table was really pushed; otherwise lua_setfield would consume the
  // mechanism table itself.
  if (push_decoded_parameter(L, m)) lua_setfield(L, -2, "parameter_decoded");
  return 0;
}
