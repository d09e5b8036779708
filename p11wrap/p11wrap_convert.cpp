// Script values to the structures a foreign module is called with.
#include "p11wrap/p11wrap_convert.h"

#include <cstring>

#include "crypto/p11_types.h"
#include "crypto/sm.h"

namespace p11wrap {

namespace {

// The CK_ULONG fields of a mechanism parameter structure from the table at idx;
// raises for a field that is absent or out of range.
void read_ulong_fields(lua_State* L, int idx, const CkStruct& s, void* out) {
  for (size_t i = 0; i < s.count; ++i) {
    const CkField& f = s.fields[i];
    // This pushes onto the stack, so idx must be an absolute index; a negative one would point
    // elsewhere.
    lua_getfield(L, idx, f.name);
    CK_ULONG v = 0;
    // The type is tested first because lua_tonumber would turn an absent field into 0 and accept a
    // numeric string.
    if (lua_type(L, -1) != LUA_TNUMBER || !ck_ulong_from_number(lua_tonumber(L, -1), &v))
      luaL_error(L, "mechanism parameter field '%s' must be a CK_ULONG number", f.name);
    lua_pop(L, 1);
    // Copies a whole CK_ULONG, so every field listed in s must have that width.
    std::memcpy(static_cast<unsigned char*>(out) + f.offset, &v, sizeof v);
  }
}

}  // namespace

// Builds the array in one pass over the table. idx must be absolute, since the traversal keeps a
// key and a value above it.
void Template::read(lua_State* L, int idx) {
  luaL_checktype(L, idx, LUA_TTABLE);
  // Reading again drops the earlier entries and buffers, so pointers taken from data() before are
  // dead.
  attrs_.clear();
  widened_.clear();
  status_ = CKR_OK;
  attrs_.reserve(16);
  lua_pushnil(L);
  while (lua_next(L, idx) != 0) {
    // Skipped entries lose only their value; the key stays for lua_next. Once 256 entries are
    // held, the loop still walks the rest but adds nothing.
    if (lua_type(L, -2) != LUA_TNUMBER || attrs_.size() >= kMaxTemplateEntries) {
      lua_pop(L, 1);
      continue;
    }
    CK_ULONG type = 0;
    if (!ck_ulong_from_number(lua_tonumber(L, -2), &type))
      luaL_error(L, "template key %f is not an attribute type", lua_tonumber(L, -2));
    // Only strings: converting a number in place would leave the pointer unanchored.
    if (lua_type(L, -1) != LUA_TSTRING)
      luaL_error(L, "template value of attribute 0x%x must be a byte string (got %s)",
                 static_cast<unsigned>(type), luaL_typename(L, -1));
    size_t len = 0;
    const char* s = lua_tolstring(L, -1, &len);
    CK_ATTRIBUTE a{type, const_cast<char*>(s), static_cast<CK_ULONG>(len)};
    if (attribute_kind(type) == AttrKind::ulong || attribute_kind(type) == AttrKind::ulong_array) {
      std::vector<unsigned char> buf(native_value_len(type, len));
      ptrdiff_t n = widen_value(type, s, len, buf.data(), static_cast<CK_ULONG>(buf.size()));
      if (n < 0) {
        // The entry is still appended with its script bytes and later entries do not reset the
        // status, so callers must check status() before using data().
        status_ = CKR_ATTRIBUTE_VALUE_INVALID;
      } else {
        a.ulValueLen = static_cast<CK_ULONG>(n);
        // An empty value keeps the script pointer, because data() of an empty vector may be null.
        a.pValue = buf.empty() ? static_cast<void*>(const_cast<char*>(s)) : buf.data();
        widened_.push_back(std::move(buf));  // the heap block, and so pValue, stays put
      }
    }
    attrs_.push_back(a);
    lua_pop(L, 1);
  }
}

// The result points into this object and into strings of the table, so both must stay alive and in
// place until the module call returns.
void Mechanism::read(lua_State* L, int idx) {
  luaL_checktype(L, idx, LUA_TTABLE);
  lua_getfield(L, idx, "mechanism");
  if (lua_type(L, -1) != LUA_TNUMBER || !ck_ulong_from_number(lua_tonumber(L, -1), &mech_.mechanism))
    luaL_error(L, "mechanism table needs a number field 'mechanism'");
  lua_pop(L, 1);
  mech_.pParameter = nullptr;
  mech_.ulParameterLen = 0;

  lua_getfield(L, idx, "parameter_decoded");
  // When this branch is taken, `parameter` is not looked at. For other mechanisms the decoded
  // table is ignored, even if its fields are bad.
  if (lua_istable(L, -1) && (is_pss(mech_.mechanism) || mech_.mechanism == CKM_RSA_PKCS_OAEP)) {
    // A fixed index for the decoded table, which stays valid while fields are pushed above it.
    const int d = lua_gettop(L);
    if (is_pss(mech_.mechanism)) {
      pss_ = {};
      read_ulong_fields(L, d, kCkPssParams, &pss_);
      mech_.pParameter = &pss_;
      mech_.ulParameterLen = sizeof pss_;
    } else {
      // Zeroed first, so an absent pSourceData leaves a null pointer with length 0.
      oaep_ = {};
      read_ulong_fields(L, d, kCkOaepParams, &oaep_);
      lua_getfield(L, d, "pSourceData");
      if (!lua_isnil(L, -1)) {
        if (lua_type(L, -1) != LUA_TSTRING) luaL_error(L, "mechanism parameter field 'pSourceData' must be bytes");
        size_t n = 0;
        oaep_.pSourceData = const_cast<char*>(lua_tolstring(L, -1, &n));  // held by the table
        oaep_.ulSourceDataLen = static_cast<CK_ULONG>(n);
      }
      lua_pop(L, 1);
      mech_.pParameter = &oaep_;
      mech_.ulParameterLen = sizeof oaep_;
    }
    lua_pop(L, 1);
    return;
  }
  lua_pop(L, 1);

  lua_getfield(L, idx, "parameter");
  if (!lua_isnil(L, -1)) {
    if (lua_type(L, -1) != LUA_TSTRING) luaL_error(L, "mechanism field 'parameter' must be bytes");
    size_t n = 0;
    const char* p = lua_tolstring(L, -1, &n);  // held by the mechanism table
    // An empty string counts as no parameter: the pointer stays null and the length 0.
    if (n) {
      mech_.pParameter = const_cast<char*>(p);
      mech_.ulParameterLen = static_cast<CK_ULONG>(n);
    }
  }
  lua_pop(L, 1);
}

Secret::~Secret() {
  // Must happen here, before the vector releases its memory with the PIN still in it.
  if (!bytes_.empty()) sm::wipe(bytes_.data(), bytes_.size());
}

CK_ULONG check_ulong(lua_State* L, int idx) {
  CK_ULONG v = 0;
  // Unlike the table fields above, luaL_checknumber also takes a numeric string such as "7".
  if (!ck_ulong_from_number(luaL_checknumber(L, idx), &v))
    luaL_argerror(L, idx, "CK_ULONG out of range");
  return v;
}

CK_ULONG opt_ulong(lua_State* L, int idx, CK_ULONG def) {
  // Only an absent or nil argument gives def, which is not range-checked; any other non-number
  // raises.
  return lua_isnoneornil(L, idx) ? def : check_ulong(L, idx);
}

}  // namespace p11wrap
