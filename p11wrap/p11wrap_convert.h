// Script values to the structures a foreign PKCS#11 module is called with, in the
// platform ABI. Attribute values of CK_ULONG type go through the widening of
// crypto/p11_types.h, the one place that converts them.
#pragma once

#include <lua.hpp>

#include <cstddef>
#include <string>
#include <vector>

#include "crypto/pkcs11.h"

namespace p11wrap {

// Most entries a template built from a script table holds, and most handles one
// search returns.
inline constexpr size_t kMaxTemplateEntries = 256;

// A CK_ATTRIBUTE array built from a script table {[type] = value bytes}: entries
// with non-number keys are skipped, at most kMaxTemplateEntries are taken in the
// table's iteration order. Bytes values point into the script strings (the table
// must stay on the stack for the call); CK_ULONG-typed values are widened into
// buffers owned here.
class Template {
 public:
  // Raises for a value that is not a string or a key that is not a CK_ULONG.
  void read(lua_State* L, int idx);
  // CKR_ATTRIBUTE_VALUE_INVALID when a CK_ULONG-typed value is not whole 4-byte
  // elements; the module is then not called.
  CK_RV status() const { return status_; }
  CK_ATTRIBUTE* data() { return attrs_.empty() ? nullptr : attrs_.data(); }
  CK_ULONG count() const { return static_cast<CK_ULONG>(attrs_.size()); }

 private:
  std::vector<CK_ATTRIBUTE> attrs_;
  std::vector<std::vector<unsigned char>> widened_;
  CK_RV status_ = CKR_OK;
};

// A CK_MECHANISM from a script table {mechanism = n, parameter = bytes,
// parameter_decoded = {...}}. For the OAEP and PSS families a `parameter_decoded`
// table ({hashAlg, mgf, sLen} or {hashAlg, mgf, source, pSourceData}) is built into
// the platform structure; otherwise `parameter` is passed as it is.
class Mechanism {
 public:
  // Raises for a table without a number `mechanism` or with bad parameter fields.
  void read(lua_State* L, int idx);
  CK_MECHANISM* get() { return &mech_; }
  CK_MECHANISM_TYPE type() const { return mech_.mechanism; }

 private:
  CK_MECHANISM mech_{};
  CK_RSA_PKCS_PSS_PARAMS pss_{};
  CK_RSA_PKCS_OAEP_PARAMS oaep_{};
};

// Bytes of a PIN on their way to the module: an owned copy, wiped when it goes.
class Secret {
 public:
  Secret() = default;
  Secret(const char* s, size_t n) : bytes_(s, s + n) {}
  ~Secret();
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  CK_UTF8CHAR* data() { return bytes_.empty() ? nullptr : bytes_.data(); }
  CK_ULONG size() const { return static_cast<CK_ULONG>(bytes_.size()); }

 private:
  std::vector<CK_UTF8CHAR> bytes_;
};

// A number argument as CK_ULONG (ck_ulong_from_number: -1 and 4294967295 are
// CK_UNAVAILABLE_INFORMATION); anything else raises.
CK_ULONG check_ulong(lua_State* L, int idx);
CK_ULONG opt_ulong(lua_State* L, int idx, CK_ULONG def);

}  // namespace p11wrap
