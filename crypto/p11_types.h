// PKCS#11 values at the script boundary, for the native code that hands a
// caller's data to scripts (the PKCS#11 front and its structure converters).
//
// Scripts keep one data model whatever the ABI: a CK_ULONG is a number in
// [0, 4294967295] with -1 for "unavailable", and an attribute value of CK_ULONG
// type is packed as 4 bytes little-endian. Everything that converts between that
// model and the native one sits behind the functions below.
#pragma once

#include <lua.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

#include "crypto/pkcs11.h"

// Vendor values of this library.
#define CKA_DEFAULT_CONTAINER_NAME (CKA_VENDOR_DEFINED | TAVO_CK_UL(0x00000003))
#define CKA_DEFAULT_CONTAINER (CKA_VENDOR_DEFINED | TAVO_CK_UL(0x00000102))
#define CKO_PIN_POLICY (CKO_VENDOR_DEFINED | TAVO_CK_UL(0x00001000))

// Metatable names of the two attribute views.
inline constexpr const char* kCkTemplateMeta = "CK_TEMPLATE";
inline constexpr const char* kCkAttributeMeta = "CK_ATTRIBUTE";

// Width of a CK_ULONG inside a packed script value.
inline constexpr size_t kScriptUlongSize = 4;

// ---- CK_ULONG numbers ------------------------------------------------------

// Every CK_ULONG crossing between scripts and native code, in both directions and
// for every caller (the PKCS#11 front, the foreign-module library, the attribute
// views), goes through these two.

// Pushes v as a script number; values above 0xFFFFFFFF (~0UL among them) arrive as -1.
void push_ck_ulong(lua_State* L, CK_ULONG v);
// Script number to CK_ULONG, truncated toward zero. -1 and 4294967295 (the 32-bit
// form of the same) give CK_UNAVAILABLE_INFORMATION; other values outside
// [0, 4294967295] return false.
bool ck_ulong_from_number(lua_Number n, CK_ULONG* out);

// ---- mechanisms --------------------------------------------------------------

// The RSA PSS family, whose parameter is a CK_RSA_PKCS_PSS_PARAMS.
bool is_pss(CK_MECHANISM_TYPE m);

// ---- structures --------------------------------------------------------------

// A PKCS#11 structure as scripts see it: a table keyed by the field names. One field
// list per structure serves both directions: push_ck_struct below, and the front's
// converters that read script tables into the caller's structures.
enum class CkFieldKind {
  byte,     // CK_BYTE: a number
  ulong,    // CK_ULONG: a number (push_ck_ulong, ck_ulong_from_number)
  flags,    // CK_FLAGS: a `flags` value
  version,  // CK_VERSION: a table {major, minor}
  utf8,     // CK_UTF8CHAR[width]: bytes, blank-padded
  chars,    // CK_CHAR[width]: bytes, blank-padded
};
struct CkField {
  const char* name;
  CkFieldKind kind;
  size_t offset;
  size_t width;  // bytes of a text field
};
struct CkStruct {
  const char* type;  // "CK_TOKEN_INFO"
  const CkField* fields;
  size_t count;
};
// In the order of the PKCS#11 headers. The two mechanism parameters list their
// CK_ULONG fields only (OAEP's source data is a pointer and a length).
extern const CkStruct kCkVersion, kCkInfo, kCkSlotInfo, kCkTokenInfo, kCkSessionInfo,
    kCkMechanismInfo, kCkPssParams, kCkOaepParams;

// The field's type as log lines name it: "CK_ULONG", "CK_UTF8CHAR[32]".
std::string ck_field_type(const CkField& f);
// Pushes the structure at `value` as a new table of its fields.
void push_ck_struct(lua_State* L, const CkStruct& s, const void* value);

// ---- attribute values --------------------------------------------------------

// What an attribute's value is made of; widening, narrowing, size reports and
// logging all sort attribute types through attribute_kind.
enum class AttrKind {
  bytes,        // passed unchanged (strings, big integers, dates, nested templates)
  ulong,        // one CK_ULONG
  ulong_array,  // CK_ULONGs back to back (CKA_ALLOWED_MECHANISMS)
  boolean,      // one CK_BBOOL
};
AttrKind attribute_kind(CK_ATTRIBUTE_TYPE type);

// Length the script sees for a native value of `native_len` bytes.
size_t script_value_len(CK_ATTRIBUTE_TYPE type, CK_ULONG native_len);
// Native length of a script value of `script_len` bytes: what a size query reports.
CK_ULONG native_value_len(CK_ATTRIBUTE_TYPE type, size_t script_len);

// Native value bytes to the script form. An element above 0xFFFFFFFF reads as
// FF FF FF FF; a ulong-kind value whose length is not whole CK_ULONGs passes unchanged.
std::string narrow_value(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG len);

// Script form to native bytes into out (capacity cap). Returns the native length,
// or -1 when the script value is not whole 4-byte elements, or -2 when cap is short.
ptrdiff_t widen_value(CK_ATTRIBUTE_TYPE type, const void* value, size_t len, void* out,
                      CK_ULONG cap);

// The check every incoming template passes before a script sees it (creation,
// search, set, copy, key generation, unwrapping, derivation), logged when it fails:
// - a value that cannot be read (no buffer with a non-zero length, or a length
//   beyond what a script can be handed) is CKR_ARGUMENTS_BAD: read as absent, it
//   would widen a search to every object or make a creation silently drop it;
// - a CK_ULONG-typed value must be whole CK_ULONGs each at most 0xFFFFFFFF, else
//   CKR_ATTRIBUTE_VALUE_INVALID.
// An empty value (length 0, with or without a buffer) passes.
CK_RV check_incoming_template(const CK_ATTRIBUTE* attrs, CK_ULONG count);

// One attribute for a log line: type, length and, for public attributes only
// (class, key type, certificate type, sizes, booleans, id, label), the value.
std::string describe_attribute(const CK_ATTRIBUTE& a);

// ---- attribute views ---------------------------------------------------------

// Pushes a CK_TEMPLATE view of the caller's array; the array must outlive every
// view made from it (the duration of the one PKCS#11 call).
void push_ck_template(lua_State* L, CK_ATTRIBUTE* attrs, CK_ULONG count);
