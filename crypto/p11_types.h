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

// Pushes v as a script number; values above 0xFFFFFFFF (~0UL among them) arrive as -1.
void push_ck_ulong(lua_State* L, CK_ULONG v);
// Script number to CK_ULONG: -1 gives CK_UNAVAILABLE_INFORMATION, [0, 4294967295]
// is truncated toward zero; anything else returns false.
bool ck_ulong_from_number(lua_Number n, CK_ULONG* out);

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
// search, set, copy, key generation, unwrapping, derivation): a CK_ULONG-typed
// value must be whole CK_ULONGs each at most 0xFFFFFFFF, else
// CKR_ATTRIBUTE_VALUE_INVALID. Attributes without a buffer are not looked at.
CK_RV check_incoming_template(const CK_ATTRIBUTE* attrs, CK_ULONG count);

// One attribute for a log line: type, length and, for public attributes only
// (class, key type, certificate type, sizes, booleans, id, label), the value.
std::string describe_attribute(const CK_ATTRIBUTE& a);

// ---- attribute views ---------------------------------------------------------

// Pushes a CK_TEMPLATE view of the caller's array; the array must outlive every
// view made from it (the duration of the one PKCS#11 call).
void push_ck_template(lua_State* L, CK_ATTRIBUTE* attrs, CK_ULONG count);
