// Converters between PKCS#11 structures (platform ABI) and script values.
#include <lua.hpp>

#include <cmath>
#include <cstring>
#include <string>

#include "crypto/flags.h"
#include "crypto/p11_types.h"
#include "pkcs11/bridge.h"
#include "runtime/log.h"

namespace {

constexpr int kFail = 5;  // CKR_GENERAL_ERROR

int fail(const char* type, const std::string& reason) {
  std::string line = "ERROR: p11_check_";
  line += type;
  line += " -- ";
  line += reason;
  log_line(line.c_str());
  return kFail;
}

// The script's 0xFFFFFFFF is the 32-bit "unavailable": it means ~0UL here, as -1 does.
CK_ULONG to_platform_ulong(CK_ULONG v) {
  return v == 0xFFFFFFFFu ? CK_UNAVAILABLE_INFORMATION : v;
}

int check_text(lua_State* L, const char* type, CK_BYTE* out, size_t width) {
  if (lua_gettop(L) < 1) return fail(type, "insufficient arguments");
  if (lua_type(L, -1) != LUA_TSTRING) {
    lua_pop(L, 1);
    return fail(type, "is not a string");
  }
  size_t len;
  const char* s = lua_tolstring(L, -1, &len);
  const size_t n = strnlen(s, len);  // measured up to the first NUL
  if (n > width) {
    lua_pop(L, 1);
    return fail(type, "string too long");
  }
  std::memcpy(out, s, n);
  std::memset(out + n, ' ', width - n);
  lua_pop(L, 1);
  return 0;
}

bool is_flags(lua_State* L, int idx) {
  if (!lua_isuserdata(L, idx) || !lua_getmetatable(L, idx)) return false;
  luaL_getmetatable(L, "flags");
  const bool same = lua_rawequal(L, -1, -2);
  lua_pop(L, 2);
  return same;
}

// Field-by-field conversion of the table on top of the stack: the first failing
// field stops it with "<field> is not a <type>"; earlier fields stay written.
class StructCheck {
 public:
  StructCheck(lua_State* L, const char* type) : L_(L), type_(type) {
    if (lua_gettop(L) < 1) {
      rv_ = fail(type, "insufficient arguments");
      popped_ = true;
    } else if (!lua_istable(L, -1)) {
      lua_pop(L, 1);
      rv_ = fail(type, "is not a table");
      popped_ = true;
    }
  }

  template <class Conv>
  StructCheck& field(const char* name, const char* ftype, Conv conv) {
    if (rv_ != 0) return *this;
    lua_pushstring(L_, name);
    lua_rawget(L_, -2);
    if (conv() != 0) rv_ = fail(type_, std::string(name) + " is not a " + ftype);
    return *this;
  }

  StructCheck& ulong(const char* name, CK_ULONG* out) {
    return field(name, "CK_ULONG", [&] { return p11_check_CK_ULONG(L_, out); });
  }
  StructCheck& flags(const char* name, CK_FLAGS* out) {
    return field(name, "CK_FLAGS", [&] { return p11_check_CK_FLAGS(L_, out); });
  }
  StructCheck& version(const char* name, CK_VERSION* out) {
    return field(name, "CK_VERSION", [&] { return p11_check_CK_VERSION(L_, out); });
  }
  template <size_t N>
  StructCheck& utf8(const char* name, CK_UTF8CHAR (&out)[N]) {
    const std::string t = "CK_UTF8CHAR[" + std::to_string(N) + "]";
    return field(name, t.c_str(), [&] { return p11_check_CK_UTF8CHAR(L_, out, N); });
  }
  template <size_t N>
  StructCheck& chars(const char* name, CK_CHAR (&out)[N]) {
    const std::string t = "CK_CHAR[" + std::to_string(N) + "]";
    return field(name, t.c_str(), [&] { return p11_check_CK_CHAR(L_, out, N); });
  }

  int done() {
    if (!popped_) lua_pop(L_, 1);
    return rv_;
  }

 private:
  lua_State* L_;
  const char* type_;
  int rv_ = 0;
  bool popped_ = false;
};

bool is_pss(CK_MECHANISM_TYPE m) {
  return m == CKM_RSA_PKCS_PSS || m == CKM_SHA1_RSA_PKCS_PSS || m == CKM_SHA256_RSA_PKCS_PSS ||
         m == CKM_SHA384_RSA_PKCS_PSS || m == CKM_SHA512_RSA_PKCS_PSS ||
         m == CKM_SHA224_RSA_PKCS_PSS;
}

void set_ulong_field(lua_State* L, const char* name, CK_ULONG v) {
  push_ck_ulong(L, v);
  lua_setfield(L, -2, name);
}

// Pushes parameter_decoded, or nothing when the mechanism has none.
bool push_decoded_parameter(lua_State* L, const CK_MECHANISM* m) {
  if (m->pParameter == nullptr) return false;
  if (m->mechanism == CKM_RSA_PKCS_OAEP && m->ulParameterLen >= sizeof(CK_RSA_PKCS_OAEP_PARAMS)) {
    CK_RSA_PKCS_OAEP_PARAMS p;
    std::memcpy(&p, m->pParameter, sizeof p);  // the caller's buffer need not be aligned
    lua_createtable(L, 0, 4);
    set_ulong_field(L, "hashAlg", p.hashAlg);
    set_ulong_field(L, "mgf", p.mgf);
    set_ulong_field(L, "source", p.source);
    if (p.pSourceData != nullptr && (p.source & CKZ_DATA_SPECIFIED) != 0) {
      lua_pushlstring(L, static_cast<const char*>(p.pSourceData), p.ulSourceDataLen);
      lua_setfield(L, -2, "pSourceData");
    }
    return true;
  }
  if (is_pss(m->mechanism) && m->ulParameterLen >= sizeof(CK_RSA_PKCS_PSS_PARAMS)) {
    CK_RSA_PKCS_PSS_PARAMS p;
    std::memcpy(&p, m->pParameter, sizeof p);
    lua_createtable(L, 0, 3);
    set_ulong_field(L, "hashAlg", p.hashAlg);
    set_ulong_field(L, "mgf", p.mgf);
    set_ulong_field(L, "sLen", p.sLen);
    return true;
  }
  return false;
}

}  // namespace

CK_RV p11_check_CK_RV(lua_State* L, int index) {
  const int idx = index < 0 ? lua_gettop(L) + index + 1 : index;
  if (idx < 1 || idx > lua_gettop(L) || lua_type(L, idx) != LUA_TNUMBER) {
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
  if (!ck_ulong_from_number(n, &v)) return fail("CK_ULONG", "is not a number in the [0;4294967295] range");
  *out = to_platform_ulong(v);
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
  if (!is_flags(L, -1)) {
    lua_pop(L, 1);
    return fail("CK_FLAGS", "is not a udata flags");
  }
  *out = *static_cast<uint32_t*>(lua_touserdata(L, -1));
  lua_pop(L, 1);
  return 0;
}

int p11_check_CK_VERSION(lua_State* L, CK_VERSION* out) {
  StructCheck c(L, "CK_VERSION");
  c.field("major", "CK_BYTE", [&] { return p11_check_CK_BYTE(L, &out->major); });
  c.field("minor", "CK_BYTE", [&] { return p11_check_CK_BYTE(L, &out->minor); });
  return c.done();
}

int p11_check_CK_INFO(lua_State* L, CK_INFO* out) {
  StructCheck c(L, "CK_INFO");
  c.version("cryptokiVersion", &out->cryptokiVersion)
      .utf8("manufacturerID", out->manufacturerID)
      .flags("flags", &out->flags)
      .utf8("libraryDescription", out->libraryDescription)
      .version("libraryVersion", &out->libraryVersion);
  return c.done();
}

int p11_check_CK_SLOT_INFO(lua_State* L, CK_SLOT_INFO* out) {
  StructCheck c(L, "CK_SLOT_INFO");
  c.utf8("slotDescription", out->slotDescription)
      .utf8("manufacturerID", out->manufacturerID)
      .flags("flags", &out->flags)
      .version("hardwareVersion", &out->hardwareVersion)
      .version("firmwareVersion", &out->firmwareVersion);
  return c.done();
}

int p11_check_CK_TOKEN_INFO(lua_State* L, CK_TOKEN_INFO* out) {
  StructCheck c(L, "CK_TOKEN_INFO");
  c.utf8("label", out->label)
      .utf8("manufacturerID", out->manufacturerID)
      .utf8("model", out->model)
      .chars("serialNumber", out->serialNumber)
      .flags("flags", &out->flags)
      .ulong("ulMaxSessionCount", &out->ulMaxSessionCount)
      .ulong("ulSessionCount", &out->ulSessionCount)
      .ulong("ulMaxRwSessionCount", &out->ulMaxRwSessionCount)
      .ulong("ulRwSessionCount", &out->ulRwSessionCount)
      .ulong("ulMaxPinLen", &out->ulMaxPinLen)
      .ulong("ulMinPinLen", &out->ulMinPinLen)
      .ulong("ulTotalPublicMemory", &out->ulTotalPublicMemory)
      .ulong("ulFreePublicMemory", &out->ulFreePublicMemory)
      .ulong("ulTotalPrivateMemory", &out->ulTotalPrivateMemory)
      .ulong("ulFreePrivateMemory", &out->ulFreePrivateMemory)
      .version("hardwareVersion", &out->hardwareVersion)
      .version("firmwareVersion", &out->firmwareVersion)
      .chars("utcTime", out->utcTime);
  return c.done();
}

int p11_check_CK_SESSION_INFO(lua_State* L, CK_SESSION_INFO* out) {
  StructCheck c(L, "CK_SESSION_INFO");
  c.ulong("slotID", &out->slotID)
      .ulong("state", &out->state)
      .flags("flags", &out->flags)
      .ulong("ulDeviceError", &out->ulDeviceError);
  return c.done();
}

int p11_check_CK_MECHANISM_INFO(lua_State* L, CK_MECHANISM_INFO* out) {
  StructCheck c(L, "CK_MECHANISM_INFO");
  c.ulong("ulMinKeySize", &out->ulMinKeySize)
      .ulong("ulMaxKeySize", &out->ulMaxKeySize)
      .flags("flags", &out->flags);
  return c.done();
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
  set_ulong_field(L, "mechanism", m->mechanism);
  p11_push_bytes(L, m->pParameter, m->pParameter ? m->ulParameterLen : 0);
  lua_setfield(L, -2, "parameter");
  if (push_decoded_parameter(L, m)) lua_setfield(L, -2, "parameter_decoded");
  return 0;
}
