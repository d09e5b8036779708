// Script library `p11`: the PKCS#11 vocabulary as script globals (eCK packers,
// CKF flags, the CK number tables) and the CK_TEMPLATE / CK_ATTRIBUTE views
// through which scripts read and fill a caller's attribute array in place.
//
// Scripts see CK_ULONG attribute values as 4 bytes little-endian whatever the
// ABI; the conversion to the native width happens here and nowhere else.
#include "crypto/p11_types.h"

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "crypto/flags.h"
#include "runtime/log.h"
#include "runtime/native_libs.h"
#include "runtime/udata.h"

namespace {

// The largest number that fits a script's 4-byte value. Native values above it have no script form
// of their own: push_ck_ulong turns them into -1 and narrow_value into FF FF FF FF.
constexpr CK_ULONG kMaxScriptUlong = 0xFFFFFFFFu;
// Longest value a script can be handed; longer lengths read as "no value", as a
// negative 32-bit length does in the script data model.
constexpr CK_ULONG kMaxValueLen = 0x7FFFFFFFu;
// A compile-time constant because attribute_kind uses it as a case label. With the standard's
// values for the two named constants the sum is 0x90000202.
constexpr CK_ATTRIBUTE_TYPE kAlwaysAuthenticate2 =
    CKA_VENDOR_DEFINED + TAVO_CK_UL(0x10000000) + CKA_ALWAYS_AUTHENTICATE;

// Assembles the number byte by byte, so neither the alignment of p nor the host's byte order
// matters: 01 02 00 00 gives 513. Each byte is widened before the shift, because a byte of 0x80 or
// more shifted by 24 as a plain int would run into the sign bit.
uint32_t get_le32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Inverse of get_le32: 0x401 is stored as 01 04 00 00. The caller provides four writable bytes.
void put_le32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

// True for the kinds whose bytes change size between script and native form. A single value and a
// list share the element conversion; code that must tell them apart compares with AttrKind::ulong
// itself.
bool is_ulong_kind(AttrKind k) { return k == AttrKind::ulong || k == AttrKind::ulong_array; }

}  // namespace

/*
** {======================================================
** Conversions between the script data model and the native ABI
** =======================================================
*/

void push_ck_ulong(lua_State* L, CK_ULONG v) {
  // The sentinel and any other value above 32 bits become -1, while 0xFFFFFFFF itself still goes
  // out as 4294967295. Passed back through ck_ulong_from_number, both of those numbers turn into
  // the sentinel.
  lua_pushnumber(L, v > kMaxScriptUlong ? -1.0 : static_cast<lua_Number>(v));
}

// Reads a script number as a native CK_ULONG and returns false, leaving *out untouched, when the
// number has no 32-bit meaning. Fractions are cut off, so 2.7 is stored as 2; of the negative
// numbers only exactly -1 is accepted.
bool ck_ulong_from_number(lua_Number n, CK_ULONG* out) {
  if (n == -1) {
    *out = CK_UNAVAILABLE_INFORMATION;
    return true;
  }
  // The range test has to come before the cast, because converting an out-of-range double to an
  // integer is undefined in C++. It is written as a negated "in range" since comparisons with NaN
  // are false.
  if (!(n >= 0 && n < 4294967296.0)) return false;  // also refuses NaN
  const CK_ULONG v = static_cast<CK_ULONG>(n);
  // The scripts' model is 32-bit: there 0xFFFFFFFF is "unavailable", and it means
  // the platform's sentinel wherever it goes.
  *out = v == kMaxScriptUlong ? CK_UNAVAILABLE_INFORMATION : v;
  return true;
}

// Matches the exact mechanism number, whether it is the bare PSS mechanism or one with a hash
// built in. Nothing is derived from the number, so a mechanism counts as PSS only if it has a case
// here.
bool is_pss(CK_MECHANISM_TYPE m) {
  switch (m) {
    case CKM_RSA_PKCS_PSS:
    case CKM_SHA1_RSA_PKCS_PSS:
    case CKM_SHA224_RSA_PKCS_PSS:
    case CKM_SHA256_RSA_PKCS_PSS:
    case CKM_SHA384_RSA_PKCS_PSS:
    case CKM_SHA512_RSA_PKCS_PSS:
      return true;
    default:
      return false;
  }
}

// Takes offset and width from the header's own structure, so the field tables follow the ABI
// without hand-written numbers. The member name doubles as the key that scripts see. The kind is
// not checked against the member's real type: naming a wrong one makes push_ck_struct read the
// wrong number of bytes.
#define CK_FIELD(T, kind, name) {#name, CkFieldKind::kind, offsetof(T, name), sizeof(T::name)}
// The element count comes from sizeof, so list must be the array itself; a pointer would compile
// and give a wrong count.
#define CK_STRUCT(var, T, list) const CkStruct var = {#T, list, sizeof list / sizeof list[0]}

namespace {

const CkField kVersionFields[] = {CK_FIELD(CK_VERSION, byte, major), CK_FIELD(CK_VERSION, byte, minor)};
// Members of kind version become nested tables, so a script reads info.libraryVersion.major. The
// order of rows does not affect the resulting table, which is keyed by name.
const CkField kInfoFields[] = {
    CK_FIELD(CK_INFO, version, cryptokiVersion), CK_FIELD(CK_INFO, utf8, manufacturerID),
    CK_FIELD(CK_INFO, flags, flags), CK_FIELD(CK_INFO, utf8, libraryDescription),
    CK_FIELD(CK_INFO, version, libraryVersion)};
const CkField kSlotInfoFields[] = {
    CK_FIELD(CK_SLOT_INFO, utf8, slotDescription), CK_FIELD(CK_SLOT_INFO, utf8, manufacturerID),
    CK_FIELD(CK_SLOT_INFO, flags, flags), CK_FIELD(CK_SLOT_INFO, version, hardwareVersion),
    CK_FIELD(CK_SLOT_INFO, version, firmwareVersion)};
// The chars and utf8 kinds are read in the same way, as fixed-width text; they differ only in the
// type name that ck_field_type reports. The ulong rows go through push_ck_ulong, so a count the
// token reports as unavailable reaches the script as -1.
const CkField kTokenInfoFields[] = {
    CK_FIELD(CK_TOKEN_INFO, utf8, label),
    CK_FIELD(CK_TOKEN_INFO, utf8, manufacturerID),
    CK_FIELD(CK_TOKEN_INFO, utf8, model),
    CK_FIELD(CK_TOKEN_INFO, chars, serialNumber),
    CK_FIELD(CK_TOKEN_INFO, flags, flags),
    CK_FIELD(CK_TOKEN_INFO, ulong, ulMaxSessionCount),
    CK_FIELD(CK_TOKEN_INFO, ulong, ulSessionCount),
    CK_FIELD(CK_TOKEN_INFO, ulong, ulMaxRwSessionCount),
    CK_FIELD(CK_TOKEN_INFO, ulong, ulRwSessionCount),
    CK_FIELD(CK_TOKEN_INFO, ulong, ulMaxPinLen),
    CK_FIELD(CK_TOKEN_INFO, ulong, ulMinPinLen),
    CK_FIELD(CK_TOKEN_INFO, ulong, ulTotalPublicMemory),
    CK_FIELD(CK_TOKEN_INFO, ulong, ulFreePublicMemory),
    CK_FIELD(CK_TOKEN_INFO, ulong, ulTotalPrivateMemory),
    CK_FIELD(CK_TOKEN_INFO, ulong, ulFreePrivateMemory),
    CK_FIELD(CK_TOKEN_INFO, version, hardwareVersion),
    CK_FIELD(CK_TOKEN_INFO, version, firmwareVersion),
    CK_FIELD(CK_TOKEN_INFO, chars, utcTime)};
// The state is pushed as a plain number, which a script can compare with the entries of the CKS
// table.
const CkField kSessionInfoFields[] = {
    CK_FIELD(CK_SESSION_INFO, ulong, slotID), CK_FIELD(CK_SESSION_INFO, ulong, state),
    CK_FIELD(CK_SESSION_INFO, flags, flags), CK_FIELD(CK_SESSION_INFO, ulong, ulDeviceError)};
const CkField kMechanismInfoFields[] = {CK_FIELD(CK_MECHANISM_INFO, ulong, ulMinKeySize),
                                        CK_FIELD(CK_MECHANISM_INFO, ulong, ulMaxKeySize),
                                        CK_FIELD(CK_MECHANISM_INFO, flags, flags)};
const CkField kPssFields[] = {CK_FIELD(CK_RSA_PKCS_PSS_PARAMS, ulong, hashAlg),
                              CK_FIELD(CK_RSA_PKCS_PSS_PARAMS, ulong, mgf),
                              CK_FIELD(CK_RSA_PKCS_PSS_PARAMS, ulong, sLen)};
// The pointer to the source data and its length have no rows, so a script's table holds just these
// three numbers. push_ck_struct shows nothing that lacks a row, and a raw pointer would have no
// meaning in a script.
const CkField kOaepFields[] = {CK_FIELD(CK_RSA_PKCS_OAEP_PARAMS, ulong, hashAlg),
                               CK_FIELD(CK_RSA_PKCS_OAEP_PARAMS, ulong, mgf),
                               CK_FIELD(CK_RSA_PKCS_OAEP_PARAMS, ulong, source)};

}  // namespace

// These descriptors pair a structure's name with its field table. push_ck_struct also uses this
// first one by name for nested versions, so its layout is shared by the structures that contain a
// CK_VERSION.
CK_STRUCT(kCkVersion, CK_VERSION, kVersionFields);
CK_STRUCT(kCkInfo, CK_INFO, kInfoFields);
CK_STRUCT(kCkSlotInfo, CK_SLOT_INFO, kSlotInfoFields);
CK_STRUCT(kCkTokenInfo, CK_TOKEN_INFO, kTokenInfoFields);
CK_STRUCT(kCkSessionInfo, CK_SESSION_INFO, kSessionInfoFields);
CK_STRUCT(kCkMechanismInfo, CK_MECHANISM_INFO, kMechanismInfoFields);
CK_STRUCT(kCkPssParams, CK_RSA_PKCS_PSS_PARAMS, kPssFields);
CK_STRUCT(kCkOaepParams, CK_RSA_PKCS_OAEP_PARAMS, kOaepFields);

#undef CK_FIELD
#undef CK_STRUCT

// Gives the C type of a field as text. Arrays carry their width: libraryDescription in CK_INFO
// covers bytes 48 to 80 and so reads "CK_UTF8CHAR[32]".
std::string ck_field_type(const CkField& f) {
  switch (f.kind) {
    case CkFieldKind::byte:
      return "CK_BYTE";
    case CkFieldKind::ulong:
      return "CK_ULONG";
    case CkFieldKind::flags:
      return "CK_FLAGS";
    case CkFieldKind::version:
      return "CK_VERSION";
    case CkFieldKind::utf8:
      return "CK_UTF8CHAR[" + std::to_string(f.width) + "]";
    case CkFieldKind::chars:
      return "CK_CHAR[" + std::to_string(f.width) + "]";
  }
  // Reached only if kind holds a value without a case. The switch has no default, so a compiler
  // that warns about unhandled enumerators can point out a newly added kind.
  return "?";
}

// Pushes one new table holding a copy of the structure's listed fields; the script keeps nothing
// that points into value. The caller must pass a non-null pointer to at least the whole structure,
// though it need not be aligned. Each case below leaves exactly one value on the stack, which the
// lua_setfield at the end of the loop takes off again.
void push_ck_struct(lua_State* L, const CkStruct& s, const void* value) {
  const auto* base = static_cast<const unsigned char*>(value);
  lua_createtable(L, 0, static_cast<int>(s.count));
  for (size_t i = 0; i < s.count; ++i) {
    const CkField& f = s.fields[i];
    const unsigned char* p = base + f.offset;
    switch (f.kind) {
      case CkFieldKind::byte:
        lua_pushinteger(L, *p);
        break;
      case CkFieldKind::ulong: {
        CK_ULONG v;
        std::memcpy(&v, p, sizeof v);  // mechanism parameters come unaligned
        push_ck_ulong(L, v);
        break;
      }
      case CkFieldKind::flags: {
        CK_FLAGS v;
        std::memcpy(&v, p, sizeof v);
        *new_flags(L) = static_cast<uint32_t>(v);  // every defined CKF_ bit fits 32 bits
        break;
      }
      case CkFieldKind::version:
        // The recursion is one level deep, because the fields of CK_VERSION are plain bytes. A
        // single byte has no alignment needs, so p can be passed on as it is.
        push_ck_struct(L, kCkVersion, p);
        break;
      case CkFieldKind::utf8:
      case CkFieldKind::chars:
        lua_pushlstring(L, reinterpret_cast<const char*>(p), f.width);  // full width, as filled
        break;
    }
    lua_setfield(L, -2, f.name);
  }
}

// Decides how the bytes of a value are treated on their way to and from a script, and the length
// and value conversions below all ask it. With 8-byte CK_ULONGs, a type listed as ulong is 8 bytes
// for the caller and 4 for the script; a type that falls to the default passes through byte for
// byte. Adding a CK_ULONG attribute therefore means adding it here, not just to the name table.
AttrKind attribute_kind(CK_ATTRIBUTE_TYPE type) {
  switch (type) {
    // PKCS#11 2.20 and 3.0, attribute tables: values of type CK_ULONG (or
    // CK_OBJECT_CLASS, CK_KEY_TYPE, CK_MECHANISM_TYPE ..., all CK_ULONG).
    case CKA_CLASS:
    case CKA_CERTIFICATE_TYPE:
    case CKA_CERTIFICATE_CATEGORY:
    case CKA_JAVA_MIDP_SECURITY_DOMAIN:
    case CKA_NAME_HASH_ALGORITHM:
    case CKA_KEY_TYPE:
    case CKA_MODULUS_BITS:
    case CKA_PRIME_BITS:
    case CKA_SUBPRIME_BITS:
    case CKA_VALUE_BITS:
    case CKA_VALUE_LEN:
    case CKA_KEY_GEN_MECHANISM:
    case CKA_AUTH_PIN_FLAGS:
    case CKA_OTP_FORMAT:
    case CKA_OTP_LENGTH:
    case CKA_OTP_TIME_INTERVAL:
    case CKA_OTP_CHALLENGE_REQUIREMENT:
    case CKA_OTP_TIME_REQUIREMENT:
    case CKA_OTP_COUNTER_REQUIREMENT:
    case CKA_OTP_PIN_REQUIREMENT:
    case CKA_HW_FEATURE_TYPE:
    case CKA_PIXEL_X:
    case CKA_PIXEL_Y:
    case CKA_RESOLUTION:
    case CKA_CHAR_ROWS:
    case CKA_CHAR_COLUMNS:
    case CKA_BITS_PER_PIXEL:
    case CKA_MECHANISM_TYPE:
    case CKA_PROFILE_ID:
      return AttrKind::ulong;
    // A list may hold any number of elements, including none, and widen_value does not give
    // 0xFFFFFFFF a special meaning inside it.
    case CKA_ALLOWED_MECHANISMS:
      return AttrKind::ulong_array;
    // Booleans cross to the script unchanged, like bytes. Having a kind of their own matters in
    // describe_attribute, which may print them and writes them as true or false.
    case CKA_TOKEN:
    case CKA_PRIVATE:
    case CKA_TRUSTED:
    case CKA_SENSITIVE:
    case CKA_ENCRYPT:
    case CKA_DECRYPT:
    case CKA_WRAP:
    case CKA_UNWRAP:
    case CKA_SIGN:
    case CKA_SIGN_RECOVER:
    case CKA_VERIFY:
    case CKA_VERIFY_RECOVER:
    case CKA_DERIVE:
    case CKA_EXTRACTABLE:
    case CKA_LOCAL:
    case CKA_NEVER_EXTRACTABLE:
    case CKA_ALWAYS_SENSITIVE:
    case CKA_MODIFIABLE:
    case CKA_COPYABLE:
    case CKA_DESTROYABLE:
    case CKA_SECONDARY_AUTH:
    case CKA_ALWAYS_AUTHENTICATE:
    case CKA_WRAP_WITH_TRUSTED:
    case CKA_OTP_USER_FRIENDLY_MODE:
    case CKA_RESET_ON_INIT:
    case CKA_HAS_RESET:
    case CKA_COLOR:
    case CKA_DEFAULT_CONTAINER:
    case kAlwaysAuthenticate2:  // the engine's second always-authenticate attribute
      return AttrKind::boolean;
    default:
      // Vendor attributes of this library hold bytes or booleans only; a vendor
      // attribute of CK_ULONG type would be listed above.
      return AttrKind::bytes;
  }
}

// Length of a native value as the script sees it: with 8-byte CK_ULONGs, 8 becomes 4 and 24
// becomes 12, while lengths of bytes and booleans stay as they are. The unavailable length is not
// treated specially here, so attr_index handles it before calling.
size_t script_value_len(CK_ATTRIBUTE_TYPE type, CK_ULONG native_len) {
  if (!is_ulong_kind(attribute_kind(type))) return native_len;
  return native_len / sizeof(CK_ULONG) * kScriptUlongSize;  // whole elements only
}

// The opposite direction, but rounded up: script lengths 4 and 5 become 8 and 16 native bytes, and
// 0 stays 0. Rounding down would announce less room than the script asked for.
CK_ULONG native_value_len(CK_ATTRIBUTE_TYPE type, size_t script_len) {
  if (!is_ulong_kind(attribute_kind(type))) return script_len;
  return (script_len + kScriptUlongSize - 1) / kScriptUlongSize * sizeof(CK_ULONG);
}

// Copies a native value into the bytes a script receives. A list holding 1 and 0x250 takes 16
// bytes natively and comes out as 01 00 00 00 50 02 00 00. The caller must make sure that len
// bytes are readable.
std::string narrow_value(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG len) {
  const auto* p = static_cast<const unsigned char*>(value);
  // A length that is not a whole number of CK_ULONGs cannot be split into elements, so such a
  // value is handed over as raw bytes.
  if (!is_ulong_kind(attribute_kind(type)) || len % sizeof(CK_ULONG) != 0)
    return std::string(reinterpret_cast<const char*>(p), len);
  std::string out(len / sizeof(CK_ULONG) * kScriptUlongSize, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  for (CK_ULONG i = 0; i < len / sizeof(CK_ULONG); ++i) {
    // Copied out with memcpy because the caller's buffer need not be aligned for CK_ULONG. An
    // element above 32 bits is written as FF FF FF FF, the script form of "unavailable", rather
    // than losing its upper half and looking like an ordinary number.
    CK_ULONG v = 0;
    std::memcpy(&v, p + i * sizeof(CK_ULONG), sizeof v);
    put_le32(o + i * kScriptUlongSize, v > kMaxScriptUlong ? 0xFFFFFFFFu : uint32_t(v));
  }
  return out;
}

// Converts script bytes to native form in out and returns the native length written. It returns -1
// when a CK_ULONG value is not a multiple of 4 bytes and -2 when the result exceeds cap. Both
// checks come before the first write, so a failed call leaves out as it was. The two buffers must
// not overlap.
ptrdiff_t widen_value(CK_ATTRIBUTE_TYPE type, const void* value, size_t len, void* out,
                      CK_ULONG cap) {
  const auto* p = static_cast<const unsigned char*>(value);
  auto* o = static_cast<unsigned char*>(out);
  if (!is_ulong_kind(attribute_kind(type))) {
    if (len > cap) return -2;
    // An empty value skips the copy, so out may be null when cap is 0, which is how attr_set_value
    // calls this for an attribute without a buffer.
    if (len) std::memcpy(o, p, len);
    return static_cast<ptrdiff_t>(len);
  }
  if (len % kScriptUlongSize != 0) return -1;
  size_t n = len / kScriptUlongSize;
  // The comparison uses the native size, not the script's: 4 script bytes need 8 here, so a 4-byte
  // buffer is refused.
  if (n * sizeof(CK_ULONG) > cap) return -2;
  const bool scalar = attribute_kind(type) == AttrKind::ulong;
  for (size_t i = 0; i < n; ++i) {
    // FF FF FF FF becomes the all-ones native sentinel for a single value such as
    // CKA_KEY_GEN_MECHANISM, but stays 0x00000000FFFFFFFF as an element of CKA_ALLOWED_MECHANISMS.
    CK_ULONG v = get_le32(p + i * kScriptUlongSize);  // zero-extended
    // A single value of 0xFFFFFFFF is the scripts' "unavailable" (CKA_KEY_GEN_MECHANISM of
    // a key made elsewhere); list elements are plain values.
    if (scalar && v == kMaxScriptUlong) v = CK_UNAVAILABLE_INFORMATION;
    std::memcpy(o + i * sizeof(CK_ULONG), &v, sizeof v);
  }
  return static_cast<ptrdiff_t>(n * sizeof(CK_ULONG));
}

namespace {

// Why one incoming attribute cannot go to a script, or null when it can.
const char* incoming_fault(const CK_ATTRIBUTE& a, CK_RV* rv) {
  *rv = CKR_ARGUMENTS_BAD;
  // No pointer and length 0 is an attribute without a value, and it passes. No pointer with any
  // other length, the unavailable sentinel included, is refused. Note that *rv already holds an
  // error code on the passing path too, so it means something only when a reason is returned.
  if (!a.pValue) return a.ulValueLen ? "value without a buffer" : nullptr;
  // Comes before any element is read, so the loop below runs only over a length within the limit.
  if (a.ulValueLen > kMaxValueLen) return "value length out of range";
  const AttrKind kind = attribute_kind(a.type);
  if (!is_ulong_kind(kind)) return nullptr;
  *rv = CKR_ATTRIBUTE_VALUE_INVALID;
  // A single value must be exactly one CK_ULONG, so length 0 with a non-null buffer is refused as
  // well. A list may be empty.
  if (a.ulValueLen % sizeof(CK_ULONG) != 0 || (kind == AttrKind::ulong && a.ulValueLen != sizeof(CK_ULONG)))
    return "not whole CK_ULONGs";
  // Elements above 32 bits are refused because narrow_value would flatten them all to FF FF FF FF,
  // and the script would then see "unavailable" in place of the real number.
  for (CK_ULONG j = 0; j < a.ulValueLen / sizeof(CK_ULONG); ++j) {
    CK_ULONG v = 0;
    std::memcpy(&v, static_cast<const unsigned char*>(a.pValue) + j * sizeof v, sizeof v);
    // CKA_KEY_GEN_MECHANISM is the one attribute whose standard values include "unavailable".
    if (v > kMaxScriptUlong && !(a.type == CKA_KEY_GEN_MECHANISM && v == CK_UNAVAILABLE_INFORMATION))
      return "CK_ULONG above 0xFFFFFFFF";
  }
  return nullptr;
}

}  // namespace

// Checks a caller's template before scripts work on it and changes nothing in it. An empty
// template passes even with a null array. The first attribute that fails ends the walk and its
// code is returned, so later faults in the same template are not logged.
CK_RV check_incoming_template(const CK_ATTRIBUTE* attrs, CK_ULONG count) {
  if (count && !attrs) {
    log_printf("ERROR: template of %d attributes without an array", count);
    return CKR_ARGUMENTS_BAD;
  }
  for (CK_ULONG i = 0; i < count; ++i) {
    CK_RV rv = CKR_OK;
    // incoming_fault sets rv on every call, but it is used only when there is a reason to go with
    // it. The logged index counts from 0, whereas scripts count attributes from 1.
    if (const char* why = incoming_fault(attrs[i], &rv)) {
      const std::string line = "ERROR: template attribute " + std::to_string(i) + " refused (" + why +
                               "): " + describe_attribute(attrs[i]);
      log_line(line.c_str());
      return rv;
    }
  }
  return CKR_OK;
}

// Builds one log line for an attribute, which may be one that check_incoming_template has just
// refused. The null and range checks therefore come before anything is read through pValue. A
// CKA_CLASS of 3 reads "type=0x00000000 len=8 value=0x3"; the length is the native one, not the
// script's.
std::string describe_attribute(const CK_ATTRIBUTE& a) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "type=0x%08lX len=", static_cast<unsigned long>(a.type));
  std::string s = buf;
  if (a.ulValueLen == CK_UNAVAILABLE_INFORMATION) return s + "-1";
  s += std::to_string(a.ulValueLen);
  if (!a.pValue) return s + " (no buffer)";
  // A length beyond the limit cannot be a real buffer size, so the number is logged and the memory
  // is left alone.
  if (a.ulValueLen > kMaxValueLen) return s;
  AttrKind kind = attribute_kind(a.type);
  // Allow-list: sizes, types and flags are public; of the byte strings only the
  // identifying ones. Key material and anything unlisted show type and length only.
  bool shown = kind != AttrKind::bytes || a.type == CKA_ID || a.type == CKA_LABEL;
  if (!shown) return s;
  s += " value=";
  const auto* p = static_cast<const unsigned char*>(a.pValue);
  // Only a one-byte boolean is written as a word. One of another length falls through to the hex
  // dump, which shows what was really sent.
  if (kind == AttrKind::boolean && a.ulValueLen == 1) return s + (p[0] ? "true" : "false");
  // Elements are printed at full native width and separated by commas, so a value refused for
  // exceeding 32 bits can be seen in the log as it arrived.
  if (is_ulong_kind(kind) && a.ulValueLen % sizeof(CK_ULONG) == 0) {
    for (CK_ULONG i = 0; i < a.ulValueLen / sizeof(CK_ULONG); ++i) {
      CK_ULONG v = 0;
      std::memcpy(&v, p + i * sizeof v, sizeof v);
      std::snprintf(buf, sizeof buf, "%s0x%lX", i ? "," : "", static_cast<unsigned long>(v));
      s += buf;
    }
    return s;
  }
  // Reached by CKA_ID and CKA_LABEL, and by booleans or CK_ULONG values of an unexpected length.
  // The cap keeps the line short: a 70-byte label gives 128 hex digits and then "...".
  for (CK_ULONG i = 0; i < a.ulValueLen && i < 64; ++i) {
    std::snprintf(buf, sizeof buf, "%02X", p[i]);
    s += buf;
  }
  if (a.ulValueLen > 64) s += "...";
  return s;
}

/* }====================================================== */

namespace {

/*
** {======================================================
** eCK packers
** =======================================================
*/

int eck_bool(lua_State* L) {
  // Numbers are tested against zero first because Lua itself counts 0 as true; without this,
  // packing 0 would give the byte 1. Other types follow Lua's rule, so nil, false and a missing
  // argument give 0, and a string gives 1.
  bool v = lua_type(L, 1) == LUA_TNUMBER ? lua_tonumber(L, 1) != 0 : lua_toboolean(L, 1) != 0;
  char b = v ? 1 : 0;
  lua_pushlstring(L, &b, 1);
  return 1;
}

// Packs a number the way a C cast to a 32-bit integer would, wrapping instead of refusing: -1
// gives FF FF FF FF and 4294967297 gives 01 00 00 00. ck_ulong_from_number is the strict
// counterpart, which rejects numbers out of range.
int eck_ulong(lua_State* L) {
  lua_Number n = luaL_checknumber(L, 1);
  double t = std::trunc(n);
  // The reduction is done in floating point because casting a double outside the uint32_t range is
  // undefined. NaN and the infinities have no low bits and pack as 0.
  double m = std::isfinite(t) ? std::fmod(t, 4294967296.0) : 0;  // low 32 bits, exactly
  // fmod keeps the sign of its first operand, so -2 is still -2 at this point; adding 2^32 makes
  // it 4294967294, the two's complement form FE FF FF FF.
  if (m < 0) m += 4294967296.0;
  unsigned char b[4];
  put_le32(b, static_cast<uint32_t>(m));
  lua_pushlstring(L, reinterpret_cast<char*>(b), sizeof b);
  return 1;
}

// Field names of the eCK table whose packers return a single byte. open_packers binds them all to
// eck_bool.
const char* const kBoolPackers[] = {"BYTE", "CHAR", "UTF8CHAR", "BBOOL"};
// Names whose packers return four little-endian bytes whatever the native width. Signed LONG can
// share the function because eck_ulong wraps negative numbers.
const char* const kUlongPackers[] = {
    "ULONG", "NOTIFICATION", "SLOT_ID", "SESSION_HANDLE", "USER_TYPE", "STATE", "OBJECT_HANDLE",
    "OBJECT_CLASS", "HW_FEATURE_TYPE", "KEY_TYPE", "CERTIFICATE_TYPE", "ATTRIBUTE_TYPE",
    "MECHANISM_TYPE", "RV", "RSA_PKCS_MGF_TYPE", "RSA_PKCS_OAEP_SOURCE_TYPE", "EC_KDF_TYPE",
    "X9_42_DH_KDF_TYPE", "RC2_PARAMS", "MAC_GENERAL_PARAMS", "EXTRACT_PARAMS",
    "PKCS5_PBKD2_PSEUDO_RANDOM_FUNCTION_TYPE", "PKCS5_PBKDF2_SALT_SOURCE_TYPE", "LONG"};

/* }====================================================== */

/*
** {======================================================
** Constant tables, in the order of the PKCS#11 3.0 header
** =======================================================
*/

struct Const {
  // The constant's name without its prefix, used as the key in the script table.
  const char* name;
  // Kept at native width so that CK_UNAVAILABLE_INFORMATION is still all ones when push_ck_ulong
  // sees it and turns it into -1.
  CK_ULONG value;
};

// Builds the key and the constant from one token, so the two cannot drift apart. An argument used
// with # or ## is not macro-expanded first, which is why R(CKM_, NULL) works: it yields "NULL" and
// CKM_NULL even though NULL is itself a macro.
#define R(prefix, name) {#name, prefix##name}

// Scripts get numbers here, not Lua booleans, so CK.TRUE is the number 1. That matters for
// CK.FALSE, because 0 counts as true in a Lua condition.
const Const kCK[] = {
    R(CK_, TRUE), R(CK_, FALSE), R(CK_, UNAVAILABLE_INFORMATION), R(CK_, EFFECTIVELY_INFINITE),
    R(CK_, INVALID_HANDLE), R(CK_, OTP_VALUE), R(CK_, OTP_PIN), R(CK_, OTP_CHALLENGE),
    R(CK_, OTP_TIME), R(CK_, OTP_COUNTER), R(CK_, OTP_FLAGS), R(CK_, OTP_OUTPUT_LENGTH),
    R(CK_, OTP_OUTPUT_FORMAT), R(CK_, CERTIFICATE_CATEGORY_UNSPECIFIED),
    R(CK_, CERTIFICATE_CATEGORY_TOKEN_USER), R(CK_, CERTIFICATE_CATEGORY_AUTHORITY),
    R(CK_, CERTIFICATE_CATEGORY_OTHER_ENTITY), R(CK_, SECURITY_DOMAIN_UNSPECIFIED),
    R(CK_, SECURITY_DOMAIN_MANUFACTURER), R(CK_, SECURITY_DOMAIN_OPERATOR),
    R(CK_, SECURITY_DOMAIN_THIRD_PARTY), R(CK_, OTP_FORMAT_DECIMAL),
    R(CK_, OTP_FORMAT_HEXADECIMAL), R(CK_, OTP_FORMAT_ALPHANUMERIC), R(CK_, OTP_FORMAT_BINARY),
    R(CK_, OTP_PARAM_IGNORED), R(CK_, OTP_PARAM_OPTIONAL), R(CK_, OTP_PARAM_MANDATORY),
    R(CK_, SP800_108_ITERATION_VARIABLE), R(CK_, SP800_108_OPTIONAL_COUNTER),
    R(CK_, SP800_108_DKM_LENGTH), R(CK_, SP800_108_BYTE_ARRAY),
};

// Becomes the CKF global through open_flags rather than kNumberTables, because its entries are
// flags objects and not numbers. The standard reuses bits between contexts, CKF_TOKEN_PRESENT and
// CKF_HW both being 1, so a value cannot be turned back into a name without knowing which
// structure it came from.
const Const kCKF[] = {
    R(CKF_, TOKEN_PRESENT), R(CKF_, REMOVABLE_DEVICE), R(CKF_, HW_SLOT), R(CKF_, RNG),
    R(CKF_, WRITE_PROTECTED), R(CKF_, LOGIN_REQUIRED), R(CKF_, USER_PIN_INITIALIZED),
    R(CKF_, RESTORE_KEY_NOT_NEEDED), R(CKF_, CLOCK_ON_TOKEN),
    R(CKF_, PROTECTED_AUTHENTICATION_PATH), R(CKF_, DUAL_CRYPTO_OPERATIONS),
    R(CKF_, TOKEN_INITIALIZED), R(CKF_, SECONDARY_AUTHENTICATION), R(CKF_, USER_PIN_COUNT_LOW),
    R(CKF_, USER_PIN_FINAL_TRY), R(CKF_, USER_PIN_LOCKED), R(CKF_, USER_PIN_TO_BE_CHANGED),
    R(CKF_, SO_PIN_COUNT_LOW), R(CKF_, SO_PIN_FINAL_TRY), R(CKF_, SO_PIN_LOCKED),
    R(CKF_, SO_PIN_TO_BE_CHANGED), R(CKF_, ERROR_STATE), R(CKF_, RW_SESSION),
    R(CKF_, SERIAL_SESSION), R(CKF_, EXCLUSIVE_SESSION), R(CKF_, ARRAY_ATTRIBUTE), R(CKF_, HW),
    R(CKF_, MESSAGE_ENCRYPT), R(CKF_, MESSAGE_DECRYPT), R(CKF_, MESSAGE_SIGN),
    R(CKF_, MESSAGE_VERIFY), R(CKF_, MULTI_MESSGE), R(CKF_, FIND_OBJECTS), R(CKF_, ENCRYPT),
    R(CKF_, DECRYPT), R(CKF_, DIGEST), R(CKF_, SIGN), R(CKF_, SIGN_RECOVER), R(CKF_, VERIFY),
    R(CKF_, VERIFY_RECOVER), R(CKF_, GENERATE), R(CKF_, GENERATE_KEY_PAIR), R(CKF_, WRAP),
    R(CKF_, UNWRAP), R(CKF_, DERIVE), R(CKF_, EC_F_P), R(CKF_, EC_F_2M),
    R(CKF_, EC_ECPARAMETERS), R(CKF_, EC_OID), R(CKF_, EC_NAMEDCURVE), R(CKF_, EC_UNCOMPRESS),
    R(CKF_, EC_COMPRESS), R(CKF_, EC_CURVENAME), R(CKF_, EXTENSION),
    R(CKF_, LIBRARY_CANT_CREATE_OS_THREADS), R(CKF_, OS_LOCKING_OK), R(CKF_, DONT_BLOCK),
    R(CKF_, NEXT_OTP), R(CKF_, EXCLUDE_TIME), R(CKF_, EXCLUDE_COUNTER), R(CKF_, EXCLUDE_CHALLENGE),
    R(CKF_, EXCLUDE_PIN), R(CKF_, USER_FRIENDLY_OTP), R(CKF_, HKDF_SALT_NULL),
    R(CKF_, HKDF_SALT_DATA), R(CKF_, HKDF_SALT_KEY),
};

// Gives names to numbers and nothing more; how an attribute's value is converted is decided in
// attribute_kind. Some rows are two names for one number, such as ECDSA_PARAMS and EC_PARAMS, so a
// reverse lookup would be ambiguous.
const Const kCKA[] = {
    R(CKA_, CLASS), R(CKA_, TOKEN), R(CKA_, PRIVATE), R(CKA_, LABEL), R(CKA_, UNIQUE_ID),
    R(CKA_, APPLICATION), R(CKA_, VALUE), R(CKA_, OBJECT_ID), R(CKA_, CERTIFICATE_TYPE),
    R(CKA_, ISSUER), R(CKA_, SERIAL_NUMBER), R(CKA_, AC_ISSUER), R(CKA_, OWNER),
    R(CKA_, ATTR_TYPES), R(CKA_, TRUSTED), R(CKA_, CERTIFICATE_CATEGORY),
    R(CKA_, JAVA_MIDP_SECURITY_DOMAIN), R(CKA_, URL), R(CKA_, HASH_OF_SUBJECT_PUBLIC_KEY),
    R(CKA_, HASH_OF_ISSUER_PUBLIC_KEY), R(CKA_, NAME_HASH_ALGORITHM), R(CKA_, CHECK_VALUE),
    R(CKA_, KEY_TYPE), R(CKA_, SUBJECT), R(CKA_, ID), R(CKA_, SENSITIVE), R(CKA_, ENCRYPT),
    R(CKA_, DECRYPT), R(CKA_, WRAP), R(CKA_, UNWRAP), R(CKA_, SIGN), R(CKA_, SIGN_RECOVER),
    R(CKA_, VERIFY), R(CKA_, VERIFY_RECOVER), R(CKA_, DERIVE), R(CKA_, START_DATE),
    R(CKA_, END_DATE), R(CKA_, MODULUS), R(CKA_, MODULUS_BITS), R(CKA_, PUBLIC_EXPONENT),
    R(CKA_, PRIVATE_EXPONENT), R(CKA_, PRIME_1), R(CKA_, PRIME_2), R(CKA_, EXPONENT_1),
    R(CKA_, EXPONENT_2), R(CKA_, COEFFICIENT), R(CKA_, PUBLIC_KEY_INFO), R(CKA_, PRIME),
    R(CKA_, SUBPRIME), R(CKA_, BASE), R(CKA_, PRIME_BITS), R(CKA_, SUBPRIME_BITS),
    R(CKA_, SUB_PRIME_BITS), R(CKA_, VALUE_BITS), R(CKA_, VALUE_LEN), R(CKA_, EXTRACTABLE),
    R(CKA_, LOCAL), R(CKA_, NEVER_EXTRACTABLE), R(CKA_, ALWAYS_SENSITIVE),
    R(CKA_, KEY_GEN_MECHANISM), R(CKA_, MODIFIABLE), R(CKA_, COPYABLE), R(CKA_, DESTROYABLE),
    R(CKA_, ECDSA_PARAMS), R(CKA_, EC_PARAMS), R(CKA_, EC_POINT), R(CKA_, SECONDARY_AUTH),
    R(CKA_, AUTH_PIN_FLAGS), R(CKA_, ALWAYS_AUTHENTICATE), R(CKA_, WRAP_WITH_TRUSTED),
    R(CKA_, WRAP_TEMPLATE), R(CKA_, UNWRAP_TEMPLATE), R(CKA_, DERIVE_TEMPLATE),
    R(CKA_, OTP_FORMAT), R(CKA_, OTP_LENGTH), R(CKA_, OTP_TIME_INTERVAL),
    R(CKA_, OTP_USER_FRIENDLY_MODE), R(CKA_, OTP_CHALLENGE_REQUIREMENT),
    R(CKA_, OTP_TIME_REQUIREMENT), R(CKA_, OTP_COUNTER_REQUIREMENT),
    R(CKA_, OTP_PIN_REQUIREMENT), R(CKA_, OTP_COUNTER), R(CKA_, OTP_TIME),
    R(CKA_, OTP_USER_IDENTIFIER), R(CKA_, OTP_SERVICE_IDENTIFIER), R(CKA_, OTP_SERVICE_LOGO),
    R(CKA_, OTP_SERVICE_LOGO_TYPE), R(CKA_, GOSTR3410_PARAMS), R(CKA_, GOSTR3411_PARAMS),
    R(CKA_, GOST28147_PARAMS), R(CKA_, HW_FEATURE_TYPE), R(CKA_, RESET_ON_INIT),
    R(CKA_, HAS_RESET), R(CKA_, PIXEL_X), R(CKA_, PIXEL_Y), R(CKA_, RESOLUTION),
    R(CKA_, CHAR_ROWS), R(CKA_, CHAR_COLUMNS), R(CKA_, COLOR), R(CKA_, BITS_PER_PIXEL),
    R(CKA_, CHAR_SETS), R(CKA_, ENCODING_METHODS), R(CKA_, MIME_TYPES), R(CKA_, MECHANISM_TYPE),
    R(CKA_, REQUIRED_CMS_ATTRIBUTES), R(CKA_, DEFAULT_CMS_ATTRIBUTES),
    R(CKA_, SUPPORTED_CMS_ATTRIBUTES), R(CKA_, ALLOWED_MECHANISMS), R(CKA_, PROFILE_ID),
    R(CKA_, VENDOR_DEFINED), R(CKA_, DEFAULT_CONTAINER_NAME), R(CKA_, DEFAULT_CONTAINER),
};

const Const kCKC[] = {R(CKC_, X_509), R(CKC_, X_509_ATTR_CERT), R(CKC_, WTLS)};

// VENDOR_DEFINED has the top bit of 32 set. It reaches scripts as the positive number 2147483648,
// because push_ck_ulong pushes a lua_Number and not a signed integer.
const Const kCKK[] = {
    R(CKK_, RSA), R(CKK_, DSA), R(CKK_, DH), R(CKK_, ECDSA), R(CKK_, EC), R(CKK_, X9_42_DH),
    R(CKK_, KEA), R(CKK_, GENERIC_SECRET), R(CKK_, RC2), R(CKK_, RC4), R(CKK_, DES),
    R(CKK_, DES2), R(CKK_, DES3), R(CKK_, CAST), R(CKK_, CAST3), R(CKK_, CAST5),
    R(CKK_, CAST128), R(CKK_, RC5), R(CKK_, IDEA), R(CKK_, SKIPJACK), R(CKK_, BATON),
    R(CKK_, JUNIPER), R(CKK_, CDMF), R(CKK_, AES), R(CKK_, BLOWFISH), R(CKK_, TWOFISH),
    R(CKK_, SECURID), R(CKK_, HOTP), R(CKK_, ACTI), R(CKK_, CAMELLIA), R(CKK_, ARIA),
    R(CKK_, MD5_HMAC), R(CKK_, SHA_1_HMAC), R(CKK_, RIPEMD128_HMAC), R(CKK_, RIPEMD160_HMAC),
    R(CKK_, SHA256_HMAC), R(CKK_, SHA384_HMAC), R(CKK_, SHA512_HMAC), R(CKK_, SHA224_HMAC),
    R(CKK_, SEED), R(CKK_, GOSTR3410), R(CKK_, GOSTR3411), R(CKK_, GOST28147),
    R(CKK_, CHACHA20), R(CKK_, POLY1305), R(CKK_, AES_XTS), R(CKK_, SHA3_224_HMAC),
    R(CKK_, SHA3_256_HMAC), R(CKK_, SHA3_384_HMAC), R(CKK_, SHA3_512_HMAC),
    R(CKK_, BLAKE2B_160_HMAC), R(CKK_, BLAKE2B_256_HMAC), R(CKK_, BLAKE2B_384_HMAC),
    R(CKK_, BLAKE2B_512_HMAC), R(CKK_, SALSA20), R(CKK_, X2RATCHET), R(CKK_, EC_EDWARDS),
    R(CKK_, EC_MONTGOMERY), R(CKK_, HKDF), R(CKK_, VENDOR_DEFINED),
};

// A row lets a script name a mechanism; it does not say that a token supports it. As in the key
// types, older and newer names such as CAST5_CBC and CAST128_CBC stand for the same number.
const Const kCKM[] = {
    R(CKM_, RSA_PKCS_KEY_PAIR_GEN), R(CKM_, RSA_PKCS), R(CKM_, RSA_9796), R(CKM_, RSA_X_509),
    R(CKM_, MD2_RSA_PKCS), R(CKM_, MD5_RSA_PKCS), R(CKM_, SHA1_RSA_PKCS),
    R(CKM_, RIPEMD128_RSA_PKCS), R(CKM_, RIPEMD160_RSA_PKCS), R(CKM_, RSA_PKCS_OAEP),
    R(CKM_, RSA_X9_31_KEY_PAIR_GEN), R(CKM_, RSA_X9_31), R(CKM_, SHA1_RSA_X9_31),
    R(CKM_, RSA_PKCS_PSS), R(CKM_, SHA1_RSA_PKCS_PSS), R(CKM_, DSA_KEY_PAIR_GEN), R(CKM_, DSA),
    R(CKM_, DSA_SHA1), R(CKM_, DSA_SHA224), R(CKM_, DSA_SHA256), R(CKM_, DSA_SHA384),
    R(CKM_, DSA_SHA512), R(CKM_, DSA_SHA3_224), R(CKM_, DSA_SHA3_256), R(CKM_, DSA_SHA3_384),
    R(CKM_, DSA_SHA3_512), R(CKM_, DH_PKCS_KEY_PAIR_GEN), R(CKM_, DH_PKCS_DERIVE),
    R(CKM_, X9_42_DH_KEY_PAIR_GEN), R(CKM_, X9_42_DH_DERIVE), R(CKM_, X9_42_DH_HYBRID_DERIVE),
    R(CKM_, X9_42_MQV_DERIVE), R(CKM_, SHA256_RSA_PKCS), R(CKM_, SHA384_RSA_PKCS),
    R(CKM_, SHA512_RSA_PKCS), R(CKM_, SHA256_RSA_PKCS_PSS), R(CKM_, SHA384_RSA_PKCS_PSS),
    R(CKM_, SHA512_RSA_PKCS_PSS), R(CKM_, SHA224_RSA_PKCS), R(CKM_, SHA224_RSA_PKCS_PSS),
    R(CKM_, SHA512_224), R(CKM_, SHA512_224_HMAC), R(CKM_, SHA512_224_HMAC_GENERAL),
    R(CKM_, SHA512_224_KEY_DERIVATION), R(CKM_, SHA512_256), R(CKM_, SHA512_256_HMAC),
    R(CKM_, SHA512_256_HMAC_GENERAL), R(CKM_, SHA512_256_KEY_DERIVATION), R(CKM_, SHA512_T),
    R(CKM_, SHA512_T_HMAC), R(CKM_, SHA512_T_HMAC_GENERAL), R(CKM_, SHA512_T_KEY_DERIVATION),
    R(CKM_, SHA3_256_RSA_PKCS), R(CKM_, SHA3_384_RSA_PKCS), R(CKM_, SHA3_512_RSA_PKCS),
    R(CKM_, SHA3_256_RSA_PKCS_PSS), R(CKM_, SHA3_384_RSA_PKCS_PSS),
    R(CKM_, SHA3_512_RSA_PKCS_PSS), R(CKM_, SHA3_224_RSA_PKCS), R(CKM_, SHA3_224_RSA_PKCS_PSS),
    R(CKM_, RC2_KEY_GEN), R(CKM_, RC2_ECB), R(CKM_, RC2_CBC), R(CKM_, RC2_MAC),
    R(CKM_, RC2_MAC_GENERAL), R(CKM_, RC2_CBC_PAD), R(CKM_, RC4_KEY_GEN), R(CKM_, RC4),
    R(CKM_, DES_KEY_GEN), R(CKM_, DES_ECB), R(CKM_, DES_CBC), R(CKM_, DES_MAC),
    R(CKM_, DES_MAC_GENERAL), R(CKM_, DES_CBC_PAD), R(CKM_, DES2_KEY_GEN), R(CKM_, DES3_KEY_GEN),
    R(CKM_, DES3_ECB), R(CKM_, DES3_CBC), R(CKM_, DES3_MAC), R(CKM_, DES3_MAC_GENERAL),
    R(CKM_, DES3_CBC_PAD), R(CKM_, DES3_CMAC_GENERAL), R(CKM_, DES3_CMAC), R(CKM_, CDMF_KEY_GEN),
    R(CKM_, CDMF_ECB), R(CKM_, CDMF_CBC), R(CKM_, CDMF_MAC), R(CKM_, CDMF_MAC_GENERAL),
    R(CKM_, CDMF_CBC_PAD), R(CKM_, DES_OFB64), R(CKM_, DES_OFB8), R(CKM_, DES_CFB64),
    R(CKM_, DES_CFB8), R(CKM_, MD2), R(CKM_, MD2_HMAC), R(CKM_, MD2_HMAC_GENERAL), R(CKM_, MD5),
    R(CKM_, MD5_HMAC), R(CKM_, MD5_HMAC_GENERAL), R(CKM_, SHA_1), R(CKM_, SHA_1_HMAC),
    R(CKM_, SHA_1_HMAC_GENERAL), R(CKM_, RIPEMD128), R(CKM_, RIPEMD128_HMAC),
    R(CKM_, RIPEMD128_HMAC_GENERAL), R(CKM_, RIPEMD160), R(CKM_, RIPEMD160_HMAC),
    R(CKM_, RIPEMD160_HMAC_GENERAL), R(CKM_, SHA256), R(CKM_, SHA256_HMAC),
    R(CKM_, SHA256_HMAC_GENERAL), R(CKM_, SHA224), R(CKM_, SHA224_HMAC),
    R(CKM_, SHA224_HMAC_GENERAL), R(CKM_, SHA384), R(CKM_, SHA384_HMAC),
    R(CKM_, SHA384_HMAC_GENERAL), R(CKM_, SHA512), R(CKM_, SHA512_HMAC),
    R(CKM_, SHA512_HMAC_GENERAL), R(CKM_, SECURID_KEY_GEN), R(CKM_, SECURID),
    R(CKM_, HOTP_KEY_GEN), R(CKM_, HOTP), R(CKM_, ACTI), R(CKM_, ACTI_KEY_GEN),
    R(CKM_, SHA3_256), R(CKM_, SHA3_256_HMAC), R(CKM_, SHA3_256_HMAC_GENERAL),
    R(CKM_, SHA3_256_KEY_GEN), R(CKM_, SHA3_224), R(CKM_, SHA3_224_HMAC),
    R(CKM_, SHA3_224_HMAC_GENERAL), R(CKM_, SHA3_224_KEY_GEN), R(CKM_, SHA3_384),
    R(CKM_, SHA3_384_HMAC), R(CKM_, SHA3_384_HMAC_GENERAL), R(CKM_, SHA3_384_KEY_GEN),
    R(CKM_, SHA3_512), R(CKM_, SHA3_512_HMAC), R(CKM_, SHA3_512_HMAC_GENERAL),
    R(CKM_, SHA3_512_KEY_GEN), R(CKM_, CAST_KEY_GEN), R(CKM_, CAST_ECB), R(CKM_, CAST_CBC),
    R(CKM_, CAST_MAC), R(CKM_, CAST_MAC_GENERAL), R(CKM_, CAST_CBC_PAD), R(CKM_, CAST3_KEY_GEN),
    R(CKM_, CAST3_ECB), R(CKM_, CAST3_CBC), R(CKM_, CAST3_MAC), R(CKM_, CAST3_MAC_GENERAL),
    R(CKM_, CAST3_CBC_PAD), R(CKM_, CAST5_KEY_GEN), R(CKM_, CAST128_KEY_GEN), R(CKM_, CAST5_ECB),
    R(CKM_, CAST128_ECB), R(CKM_, CAST5_CBC), R(CKM_, CAST128_CBC), R(CKM_, CAST5_MAC),
    R(CKM_, CAST128_MAC), R(CKM_, CAST5_MAC_GENERAL), R(CKM_, CAST128_MAC_GENERAL),
    R(CKM_, CAST5_CBC_PAD), R(CKM_, CAST128_CBC_PAD), R(CKM_, RC5_KEY_GEN), R(CKM_, RC5_ECB),
    R(CKM_, RC5_CBC), R(CKM_, RC5_MAC), R(CKM_, RC5_MAC_GENERAL), R(CKM_, RC5_CBC_PAD),
    R(CKM_, IDEA_KEY_GEN), R(CKM_, IDEA_ECB), R(CKM_, IDEA_CBC), R(CKM_, IDEA_MAC),
    R(CKM_, IDEA_MAC_GENERAL), R(CKM_, IDEA_CBC_PAD), R(CKM_, GENERIC_SECRET_KEY_GEN),
    R(CKM_, CONCATENATE_BASE_AND_KEY), R(CKM_, CONCATENATE_BASE_AND_DATA),
    R(CKM_, CONCATENATE_DATA_AND_BASE), R(CKM_, XOR_BASE_AND_DATA),
    R(CKM_, EXTRACT_KEY_FROM_KEY), R(CKM_, SSL3_PRE_MASTER_KEY_GEN),
    R(CKM_, SSL3_MASTER_KEY_DERIVE), R(CKM_, SSL3_KEY_AND_MAC_DERIVE),
    R(CKM_, SSL3_MASTER_KEY_DERIVE_DH), R(CKM_, TLS_PRE_MASTER_KEY_GEN),
    R(CKM_, TLS_MASTER_KEY_DERIVE), R(CKM_, TLS_KEY_AND_MAC_DERIVE),
    R(CKM_, TLS_MASTER_KEY_DERIVE_DH), R(CKM_, TLS_PRF), R(CKM_, SSL3_MD5_MAC),
    R(CKM_, SSL3_SHA1_MAC), R(CKM_, MD5_KEY_DERIVATION), R(CKM_, MD2_KEY_DERIVATION),
    R(CKM_, SHA1_KEY_DERIVATION), R(CKM_, SHA256_KEY_DERIVATION), R(CKM_, SHA384_KEY_DERIVATION),
    R(CKM_, SHA512_KEY_DERIVATION), R(CKM_, SHA224_KEY_DERIVATION), R(CKM_, SHA3_256_KEY_DERIVE),
    R(CKM_, SHA3_224_KEY_DERIVE), R(CKM_, SHA3_384_KEY_DERIVE), R(CKM_, SHA3_512_KEY_DERIVE),
    R(CKM_, SHAKE_128_KEY_DERIVE), R(CKM_, SHAKE_256_KEY_DERIVE), R(CKM_, PBE_MD2_DES_CBC),
    R(CKM_, PBE_MD5_DES_CBC), R(CKM_, PBE_MD5_CAST_CBC), R(CKM_, PBE_MD5_CAST3_CBC),
    R(CKM_, PBE_MD5_CAST5_CBC), R(CKM_, PBE_MD5_CAST128_CBC), R(CKM_, PBE_SHA1_CAST5_CBC),
    R(CKM_, PBE_SHA1_CAST128_CBC), R(CKM_, PBE_SHA1_RC4_128), R(CKM_, PBE_SHA1_RC4_40),
    R(CKM_, PBE_SHA1_DES3_EDE_CBC), R(CKM_, PBE_SHA1_DES2_EDE_CBC),
    R(CKM_, PBE_SHA1_RC2_128_CBC), R(CKM_, PBE_SHA1_RC2_40_CBC), R(CKM_, PKCS5_PBKD2),
    R(CKM_, PBA_SHA1_WITH_SHA1_HMAC), R(CKM_, WTLS_PRE_MASTER_KEY_GEN),
    R(CKM_, WTLS_MASTER_KEY_DERIVE), R(CKM_, WTLS_MASTER_KEY_DERIVE_DH_ECC), R(CKM_, WTLS_PRF),
    R(CKM_, WTLS_SERVER_KEY_AND_MAC_DERIVE), R(CKM_, WTLS_CLIENT_KEY_AND_MAC_DERIVE),
    R(CKM_, TLS10_MAC_SERVER), R(CKM_, TLS10_MAC_CLIENT), R(CKM_, TLS12_MAC), R(CKM_, TLS12_KDF),
    R(CKM_, TLS12_MASTER_KEY_DERIVE), R(CKM_, TLS12_KEY_AND_MAC_DERIVE),
    R(CKM_, TLS12_MASTER_KEY_DERIVE_DH), R(CKM_, TLS12_KEY_SAFE_DERIVE), R(CKM_, TLS_MAC),
    R(CKM_, TLS_KDF), R(CKM_, KEY_WRAP_LYNKS), R(CKM_, KEY_WRAP_SET_OAEP), R(CKM_, CMS_SIG),
    R(CKM_, KIP_DERIVE), R(CKM_, KIP_WRAP), R(CKM_, KIP_MAC), R(CKM_, CAMELLIA_KEY_GEN),
    R(CKM_, CAMELLIA_ECB), R(CKM_, CAMELLIA_CBC), R(CKM_, CAMELLIA_MAC),
    R(CKM_, CAMELLIA_MAC_GENERAL), R(CKM_, CAMELLIA_CBC_PAD), R(CKM_, CAMELLIA_ECB_ENCRYPT_DATA),
    R(CKM_, CAMELLIA_CBC_ENCRYPT_DATA), R(CKM_, CAMELLIA_CTR), R(CKM_, ARIA_KEY_GEN),
    R(CKM_, ARIA_ECB), R(CKM_, ARIA_CBC), R(CKM_, ARIA_MAC), R(CKM_, ARIA_MAC_GENERAL),
    R(CKM_, ARIA_CBC_PAD), R(CKM_, ARIA_ECB_ENCRYPT_DATA), R(CKM_, ARIA_CBC_ENCRYPT_DATA),
    R(CKM_, SEED_KEY_GEN), R(CKM_, SEED_ECB), R(CKM_, SEED_CBC), R(CKM_, SEED_MAC),
    R(CKM_, SEED_MAC_GENERAL), R(CKM_, SEED_CBC_PAD), R(CKM_, SEED_ECB_ENCRYPT_DATA),
    R(CKM_, SEED_CBC_ENCRYPT_DATA), R(CKM_, SKIPJACK_KEY_GEN), R(CKM_, SKIPJACK_ECB64),
    R(CKM_, SKIPJACK_CBC64), R(CKM_, SKIPJACK_OFB64), R(CKM_, SKIPJACK_CFB64),
    R(CKM_, SKIPJACK_CFB32), R(CKM_, SKIPJACK_CFB16), R(CKM_, SKIPJACK_CFB8),
    R(CKM_, SKIPJACK_WRAP), R(CKM_, SKIPJACK_PRIVATE_WRAP), R(CKM_, SKIPJACK_RELAYX),
    R(CKM_, KEA_KEY_PAIR_GEN), R(CKM_, KEA_KEY_DERIVE), R(CKM_, KEA_DERIVE),
    R(CKM_, FORTEZZA_TIMESTAMP), R(CKM_, BATON_KEY_GEN), R(CKM_, BATON_ECB128),
    R(CKM_, BATON_ECB96), R(CKM_, BATON_CBC128), R(CKM_, BATON_COUNTER), R(CKM_, BATON_SHUFFLE),
    R(CKM_, BATON_WRAP), R(CKM_, ECDSA_KEY_PAIR_GEN), R(CKM_, EC_KEY_PAIR_GEN), R(CKM_, ECDSA),
    R(CKM_, ECDSA_SHA1), R(CKM_, ECDSA_SHA224), R(CKM_, ECDSA_SHA256), R(CKM_, ECDSA_SHA384),
    R(CKM_, ECDSA_SHA512), R(CKM_, ECDH1_DERIVE), R(CKM_, ECDH1_COFACTOR_DERIVE),
    R(CKM_, ECMQV_DERIVE), R(CKM_, ECDH_AES_KEY_WRAP), R(CKM_, RSA_AES_KEY_WRAP),
    R(CKM_, JUNIPER_KEY_GEN), R(CKM_, JUNIPER_ECB128), R(CKM_, JUNIPER_CBC128),
    R(CKM_, JUNIPER_COUNTER), R(CKM_, JUNIPER_SHUFFLE), R(CKM_, JUNIPER_WRAP), R(CKM_, FASTHASH),
    R(CKM_, AES_XTS), R(CKM_, AES_XTS_KEY_GEN), R(CKM_, AES_KEY_GEN), R(CKM_, AES_ECB),
    R(CKM_, AES_CBC), R(CKM_, AES_MAC), R(CKM_, AES_MAC_GENERAL), R(CKM_, AES_CBC_PAD),
    R(CKM_, AES_CTR), R(CKM_, AES_GCM), R(CKM_, AES_CCM), R(CKM_, AES_CTS), R(CKM_, AES_CMAC),
    R(CKM_, AES_CMAC_GENERAL), R(CKM_, AES_XCBC_MAC), R(CKM_, AES_XCBC_MAC_96), R(CKM_, AES_GMAC),
    R(CKM_, BLOWFISH_KEY_GEN), R(CKM_, BLOWFISH_CBC), R(CKM_, TWOFISH_KEY_GEN),
    R(CKM_, TWOFISH_CBC), R(CKM_, BLOWFISH_CBC_PAD), R(CKM_, TWOFISH_CBC_PAD),
    R(CKM_, DES_ECB_ENCRYPT_DATA), R(CKM_, DES_CBC_ENCRYPT_DATA), R(CKM_, DES3_ECB_ENCRYPT_DATA),
    R(CKM_, DES3_CBC_ENCRYPT_DATA), R(CKM_, AES_ECB_ENCRYPT_DATA), R(CKM_, AES_CBC_ENCRYPT_DATA),
    R(CKM_, GOSTR3410_KEY_PAIR_GEN), R(CKM_, GOSTR3410), R(CKM_, GOSTR3410_WITH_GOSTR3411),
    R(CKM_, GOSTR3410_KEY_WRAP), R(CKM_, GOSTR3410_DERIVE), R(CKM_, GOSTR3411),
    R(CKM_, GOSTR3411_HMAC), R(CKM_, GOST28147_KEY_GEN), R(CKM_, GOST28147_ECB),
    R(CKM_, GOST28147), R(CKM_, GOST28147_MAC), R(CKM_, GOST28147_KEY_WRAP),
    R(CKM_, CHACHA20_KEY_GEN), R(CKM_, CHACHA20), R(CKM_, POLY1305_KEY_GEN), R(CKM_, POLY1305),
    R(CKM_, DSA_PARAMETER_GEN), R(CKM_, DH_PKCS_PARAMETER_GEN), R(CKM_, X9_42_DH_PARAMETER_GEN),
    R(CKM_, DSA_PROBABLISTIC_PARAMETER_GEN), R(CKM_, DSA_SHAWE_TAYLOR_PARAMETER_GEN),
    R(CKM_, AES_OFB), R(CKM_, AES_CFB64), R(CKM_, AES_CFB8), R(CKM_, AES_CFB128),
    R(CKM_, AES_CFB1), R(CKM_, AES_KEY_WRAP), R(CKM_, AES_KEY_WRAP_PAD), R(CKM_, AES_KEY_WRAP_KWP),
    R(CKM_, RSA_PKCS_TPM_1_1), R(CKM_, RSA_PKCS_OAEP_TPM_1_1), R(CKM_, SHA_1_KEY_GEN),
    R(CKM_, SHA224_KEY_GEN), R(CKM_, SHA256_KEY_GEN), R(CKM_, SHA384_KEY_GEN),
    R(CKM_, SHA512_KEY_GEN), R(CKM_, SHA512_224_KEY_GEN), R(CKM_, SHA512_256_KEY_GEN),
    R(CKM_, SHA512_T_KEY_GEN), R(CKM_, NULL), R(CKM_, BLAKE2B_160), R(CKM_, BLAKE2B_160_HMAC),
    R(CKM_, BLAKE2B_160_HMAC_GENERAL), R(CKM_, BLAKE2B_160_KEY_DERIVE),
    R(CKM_, BLAKE2B_160_KEY_GEN), R(CKM_, BLAKE2B_256), R(CKM_, BLAKE2B_256_HMAC),
    R(CKM_, BLAKE2B_256_HMAC_GENERAL), R(CKM_, BLAKE2B_256_KEY_DERIVE),
    R(CKM_, BLAKE2B_256_KEY_GEN), R(CKM_, BLAKE2B_384), R(CKM_, BLAKE2B_384_HMAC),
    R(CKM_, BLAKE2B_384_HMAC_GENERAL), R(CKM_, BLAKE2B_384_KEY_DERIVE),
    R(CKM_, BLAKE2B_384_KEY_GEN), R(CKM_, BLAKE2B_512), R(CKM_, BLAKE2B_512_HMAC),
    R(CKM_, BLAKE2B_512_HMAC_GENERAL), R(CKM_, BLAKE2B_512_KEY_DERIVE),
    R(CKM_, BLAKE2B_512_KEY_GEN), R(CKM_, SALSA20), R(CKM_, CHACHA20_POLY1305),
    R(CKM_, SALSA20_POLY1305), R(CKM_, X3DH_INITIALIZE), R(CKM_, X3DH_RESPOND),
    R(CKM_, X2RATCHET_INITIALIZE), R(CKM_, X2RATCHET_RESPOND), R(CKM_, X2RATCHET_ENCRYPT),
    R(CKM_, X2RATCHET_DECRYPT), R(CKM_, XEDDSA), R(CKM_, HKDF_DERIVE), R(CKM_, HKDF_DATA),
    R(CKM_, HKDF_KEY_GEN), R(CKM_, ECDSA_SHA3_224), R(CKM_, ECDSA_SHA3_256),
    R(CKM_, ECDSA_SHA3_384), R(CKM_, ECDSA_SHA3_512), R(CKM_, EC_EDWARDS_KEY_PAIR_GEN),
    R(CKM_, EC_MONTGOMERY_KEY_PAIR_GEN), R(CKM_, EDDSA), R(CKM_, SP800_108_COUNTER_KDF),
    R(CKM_, SP800_108_FEEDBACK_KDF), R(CKM_, SP800_108_DOUBLE_PIPELINE_KDF),
    R(CKM_, VENDOR_DEFINED),
};

const Const kCKO[] = {
    R(CKO_, DATA), R(CKO_, CERTIFICATE), R(CKO_, PUBLIC_KEY), R(CKO_, PRIVATE_KEY),
    R(CKO_, SECRET_KEY), R(CKO_, HW_FEATURE), R(CKO_, DOMAIN_PARAMETERS), R(CKO_, MECHANISM),
    R(CKO_, OTP_KEY), R(CKO_, PROFILE), R(CKO_, VENDOR_DEFINED), R(CKO_, PIN_POLICY),
};

// OK is 0, which Lua treats as true, so a script has to compare a result with CKR.OK instead of
// testing it as a condition.
const Const kCKR[] = {
    R(CKR_, OK), R(CKR_, CANCEL), R(CKR_, HOST_MEMORY), R(CKR_, SLOT_ID_INVALID),
    R(CKR_, GENERAL_ERROR), R(CKR_, FUNCTION_FAILED), R(CKR_, ARGUMENTS_BAD), R(CKR_, NO_EVENT),
    R(CKR_, NEED_TO_CREATE_THREADS), R(CKR_, CANT_LOCK), R(CKR_, ATTRIBUTE_READ_ONLY),
    R(CKR_, ATTRIBUTE_SENSITIVE), R(CKR_, ATTRIBUTE_TYPE_INVALID), R(CKR_, ATTRIBUTE_VALUE_INVALID),
    R(CKR_, ACTION_PROHIBITED), R(CKR_, DATA_INVALID), R(CKR_, DATA_LEN_RANGE),
    R(CKR_, DEVICE_ERROR), R(CKR_, DEVICE_MEMORY), R(CKR_, DEVICE_REMOVED),
    R(CKR_, ENCRYPTED_DATA_INVALID), R(CKR_, ENCRYPTED_DATA_LEN_RANGE),
    R(CKR_, AEAD_DECRYPT_FAILED), R(CKR_, FUNCTION_CANCELED), R(CKR_, FUNCTION_NOT_PARALLEL),
    R(CKR_, FUNCTION_NOT_SUPPORTED), R(CKR_, KEY_HANDLE_INVALID), R(CKR_, KEY_SIZE_RANGE),
    R(CKR_, KEY_TYPE_INCONSISTENT), R(CKR_, KEY_NOT_NEEDED), R(CKR_, KEY_CHANGED),
    R(CKR_, KEY_NEEDED), R(CKR_, KEY_INDIGESTIBLE), R(CKR_, KEY_FUNCTION_NOT_PERMITTED),
    R(CKR_, KEY_NOT_WRAPPABLE), R(CKR_, KEY_UNEXTRACTABLE), R(CKR_, MECHANISM_INVALID),
    R(CKR_, MECHANISM_PARAM_INVALID), R(CKR_, OBJECT_HANDLE_INVALID), R(CKR_, OPERATION_ACTIVE),
    R(CKR_, OPERATION_NOT_INITIALIZED), R(CKR_, PIN_INCORRECT), R(CKR_, PIN_INVALID),
    R(CKR_, PIN_LEN_RANGE), R(CKR_, PIN_EXPIRED), R(CKR_, PIN_LOCKED), R(CKR_, SESSION_CLOSED),
    R(CKR_, SESSION_COUNT), R(CKR_, SESSION_HANDLE_INVALID),
    R(CKR_, SESSION_PARALLEL_NOT_SUPPORTED), R(CKR_, SESSION_READ_ONLY), R(CKR_, SESSION_EXISTS),
    R(CKR_, SESSION_READ_ONLY_EXISTS), R(CKR_, SESSION_READ_WRITE_SO_EXISTS),
    R(CKR_, SIGNATURE_INVALID), R(CKR_, SIGNATURE_LEN_RANGE), R(CKR_, TEMPLATE_INCOMPLETE),
    R(CKR_, TEMPLATE_INCONSISTENT), R(CKR_, TOKEN_NOT_PRESENT), R(CKR_, TOKEN_NOT_RECOGNIZED),
    R(CKR_, TOKEN_WRITE_PROTECTED), R(CKR_, UNWRAPPING_KEY_HANDLE_INVALID),
    R(CKR_, UNWRAPPING_KEY_SIZE_RANGE), R(CKR_, UNWRAPPING_KEY_TYPE_INCONSISTENT),
    R(CKR_, USER_ALREADY_LOGGED_IN), R(CKR_, USER_NOT_LOGGED_IN), R(CKR_, USER_PIN_NOT_INITIALIZED),
    R(CKR_, USER_TYPE_INVALID), R(CKR_, USER_ANOTHER_ALREADY_LOGGED_IN),
    R(CKR_, USER_TOO_MANY_TYPES), R(CKR_, WRAPPED_KEY_INVALID), R(CKR_, WRAPPED_KEY_LEN_RANGE),
    R(CKR_, WRAPPING_KEY_HANDLE_INVALID), R(CKR_, WRAPPING_KEY_SIZE_RANGE),
    R(CKR_, WRAPPING_KEY_TYPE_INCONSISTENT), R(CKR_, RANDOM_SEED_NOT_SUPPORTED),
    R(CKR_, RANDOM_NO_RNG), R(CKR_, DOMAIN_PARAMS_INVALID), R(CKR_, CURVE_NOT_SUPPORTED),
    R(CKR_, BUFFER_TOO_SMALL), R(CKR_, SAVED_STATE_INVALID), R(CKR_, INFORMATION_SENSITIVE),
    R(CKR_, STATE_UNSAVEABLE), R(CKR_, CRYPTOKI_NOT_INITIALIZED),
    R(CKR_, CRYPTOKI_ALREADY_INITIALIZED), R(CKR_, MUTEX_BAD), R(CKR_, MUTEX_NOT_LOCKED),
    R(CKR_, NEW_PIN_MODE), R(CKR_, NEXT_OTP), R(CKR_, EXCEEDED_MAX_ITERATIONS),
    R(CKR_, FIPS_SELF_TEST_FAILED), R(CKR_, LIBRARY_LOAD_FAILED), R(CKR_, PIN_TOO_WEAK),
    R(CKR_, PUBLIC_KEY_INVALID), R(CKR_, FUNCTION_REJECTED), R(CKR_, TOKEN_RESOURCE_EXCEEDED),
    R(CKR_, VENDOR_DEFINED),
};

// The numbers found in the state field of a CK_SESSION_INFO table.
const Const kCKS[] = {
    R(CKS_, RO_PUBLIC_SESSION), R(CKS_, RO_USER_FUNCTIONS), R(CKS_, RW_PUBLIC_SESSION),
    R(CKS_, RW_USER_FUNCTIONS), R(CKS_, RW_SO_FUNCTIONS),
};

const Const kCKU[] = {R(CKU_, SO), R(CKU_, USER), R(CKU_, CONTEXT_SPECIFIC)};

// NULL relies on the unexpanded macro argument here too, giving the key "NULL" and the constant
// CKD_NULL.
const Const kCKD[] = {
    R(CKD_, NULL), R(CKD_, SHA1_KDF), R(CKD_, SHA1_KDF_ASN1), R(CKD_, SHA1_KDF_CONCATENATE),
    R(CKD_, SHA224_KDF), R(CKD_, SHA256_KDF), R(CKD_, SHA384_KDF), R(CKD_, SHA512_KDF),
    R(CKD_, CPDIVERSIFY_KDF), R(CKD_, SHA3_224_KDF), R(CKD_, SHA3_256_KDF), R(CKD_, SHA3_384_KDF),
    R(CKD_, SHA3_512_KDF), R(CKD_, SHA1_KDF_SP800), R(CKD_, SHA224_KDF_SP800),
    R(CKD_, SHA256_KDF_SP800), R(CKD_, SHA384_KDF_SP800), R(CKD_, SHA512_KDF_SP800),
    R(CKD_, SHA3_224_KDF_SP800), R(CKD_, SHA3_256_KDF_SP800), R(CKD_, SHA3_384_KDF_SP800),
    R(CKD_, SHA3_512_KDF_SP800), R(CKD_, BLAKE2B_160_KDF), R(CKD_, BLAKE2B_256_KDF),
    R(CKD_, BLAKE2B_384_KDF), R(CKD_, BLAKE2B_512_KDF),
};

#undef R

struct Table {
  // Name of the script global that the rows end up in.
  const char* name;
  const Const* rows;
  size_t count;
};

// Derives the global's name, the array and its length from one word: T(CKA) becomes "CKA", kCKA
// and the number of rows in kCKA. A new table must therefore follow the k-plus-name pattern.
#define T(name) {#name, k##name, sizeof k##name / sizeof k##name[0]}
// CKF is left out on purpose, since open_flags builds it with a different kind of value. Listing
// it here as well would replace the flags objects with plain numbers.
const Table kNumberTables[] = {T(CK), T(CKA), T(CKC), T(CKK), T(CKM),
                               T(CKO), T(CKR), T(CKS), T(CKU), T(CKD)};
#undef T

// Stores the value on top of the stack as a global and pops it, replacing a global of the same
// name. The functions below rely on the pop to leave the stack as they found it.
void set_global_table(lua_State* L, const char* name) { lua_setfield(L, LUA_GLOBALSINDEX, name); }

// Builds the eCK table. A script reads eCK.OBJECT_CLASS as a function, calls it with a number and
// gets back bytes in the form that an attribute's value field accepts.
void open_packers(lua_State* L) {
  lua_newtable(L);
  for (const char* n : kBoolPackers) {
    lua_pushcfunction(L, eck_bool);
    lua_setfield(L, -2, n);
  }
  for (const char* n : kUlongPackers) {
    lua_pushcfunction(L, eck_ulong);
    lua_setfield(L, -2, n);
  }
  set_global_table(L, "eCK");
}

// new_flags leaves its object on the stack and returns a pointer to the bits inside. The value is
// stored through that pointer, and lua_setfield then moves the object into the table.
void open_flags(lua_State* L) {
  lua_newtable(L);
  for (const Const& c : kCKF) {
    *new_flags(L) = static_cast<uint32_t>(c.value);
    lua_setfield(L, -2, c.name);
  }
  set_global_table(L, "CKF");
}

// Builds one global from one row of kNumberTables. The count given to lua_createtable is a size
// hint that spares repeated rehashing, which is worth having for a table as long as CKM.
void open_numbers(lua_State* L, const Table& t) {
  lua_createtable(L, 0, static_cast<int>(t.count));
  for (size_t i = 0; i < t.count; ++i) {
    push_ck_ulong(L, t.rows[i].value);  // "unavailable" is -1; every other row fits 32 bits
    lua_setfield(L, -2, t.rows[i].name);
  }
  set_global_table(L, t.name);
}

/* }====================================================== */

/*
** {======================================================
** CK_TEMPLATE and CK_ATTRIBUTE views
** =======================================================
*/

struct TemplateView {
  // Borrowed from the caller of push_ck_template and not freed here. Scripts read and write
  // straight through this pointer, so the array has to stay in place for as long as views of it
  // are used.
  CK_ATTRIBUTE* attrs;
  // Number of elements in attrs; 0 when the pointer is null, so a range check against count is
  // enough before indexing.
  CK_ULONG count;
};

// What a script gets from template[i]: a pointer to one element of the caller's array, not a copy.
// Each indexing creates a new view, so two views of the same element are different userdata that
// share the same data.
struct AttributeView {
  CK_ATTRIBUTE* attr;
  int template_ref;  // keeps the CK_TEMPLATE userdata alive; LUA_NOREF once released
};

// Returns the view or raises a Lua argument error, which does not come back to the C++ caller, so
// callers use the result without a null check.
TemplateView* check_template(lua_State* L, int idx) {
  auto* t = static_cast<TemplateView*>(test_udata(L, idx, kCkTemplateMeta));
  luaL_argcheck(L, t != nullptr, idx, "bad CK_TEMPLATE");
  return t;
}

// Also refuses a view whose attr is null, which is its state after attr_gc has released it.
CK_ATTRIBUTE* check_attribute(lua_State* L, int idx) {
  auto* a = static_cast<AttributeView*>(test_udata(L, idx, kCkAttributeMeta));
  luaL_argcheck(L, a != nullptr && a->attr != nullptr, idx, "bad CK_ATTRIBUTE");
  return a->attr;
}

// The caller's buffer, or null when the attribute carries none (a size query).
unsigned char* attribute_buffer(const CK_ATTRIBUTE* a) {
  // The length test also covers CK_UNAVAILABLE_INFORMATION, which is far above the limit. An
  // attribute marked unavailable thus reads as having no value even when its pointer is set.
  if (!a->pValue || a->ulValueLen > kMaxValueLen) return nullptr;
  return static_cast<unsigned char*>(a->pValue);
}

int tmpl_getcount(lua_State* L) {
  TemplateView* t = check_template(L, 1);
  lua_pushnumber(L, static_cast<lua_Number>(t->count));
  return 1;
}

// Handles both template:getcount() and template[i]. The metatable's __index is this function and
// not a table of methods, so the method name has to be recognised by hand.
int tmpl_index(lua_State* L) {
  TemplateView* t = check_template(L, 1);
  // The type is tested first because lua_tostring converts a number in place, and the index is
  // still needed as a number below.
  if (lua_type(L, 2) == LUA_TSTRING && std::strcmp(lua_tostring(L, 2), "getcount") == 0) {
    lua_pushcfunction(L, tmpl_getcount);
    return 1;
  }
  lua_Number i = std::trunc(luaL_checknumber(L, 2));
  // Script indexes run from 1 to count. Anything outside gives nil, so a loop can simply stop at
  // the first nil; NaN fails the comparison and gives nil too. An index of 1.9 has already been
  // cut to 1.
  if (!(i >= 1 && i <= static_cast<lua_Number>(t->count))) {
    lua_pushnil(L);
    return 1;
  }
  auto* a = static_cast<AttributeView*>(lua_newuserdata(L, sizeof(AttributeView)));
  // Both fields get harmless values before the metatable is attached. luaL_ref below can raise an
  // out-of-memory error, and the collector would then run attr_gc on this half-built object, which
  // must not release a reference it does not hold.
  a->attr = nullptr;
  a->template_ref = LUA_NOREF;
  luaL_getmetatable(L, kCkAttributeMeta);
  lua_setmetatable(L, -2);
  lua_pushvalue(L, 1);
  // The registry reference keeps the template userdata from being collected while a script holds
  // only the attribute. It does not extend the life of the caller's array. luaL_ref pops the copy
  // pushed just above, leaving the new view on top as the result.
  a->template_ref = luaL_ref(L, LUA_REGISTRYINDEX);
  // Set last, once the view is complete. Index 3 of a three-element template points at attrs + 2.
  a->attr = t->attrs + static_cast<CK_ULONG>(i) - 1;
  return 1;
}

// Drops the view's hold on its template. Resetting both fields makes a second call do nothing and
// makes check_attribute reject the view from then on.
int attr_gc(lua_State* L) {
  auto* a = static_cast<AttributeView*>(test_udata(L, 1, kCkAttributeMeta));
  if (a && a->template_ref != LUA_NOREF) {
    luaL_unref(L, LUA_REGISTRYINDEX, a->template_ref);
    a->template_ref = LUA_NOREF;
    a->attr = nullptr;
  }
  return 0;
}

// Reads type, value_len or value directly from the caller's attribute, so a script sees changes at
// once. Other keys, non-string ones included, give nil, whereas attr_newindex raises an error for
// them.
int attr_index(lua_State* L) {
  CK_ATTRIBUTE* a = check_attribute(L, 1);
  const char* k = lua_type(L, 2) == LUA_TSTRING ? lua_tostring(L, 2) : "";
  if (std::strcmp(k, "type") == 0) {
    push_ck_ulong(L, a->type);
  } else if (std::strcmp(k, "value_len") == 0) {
    // An unavailable length is shown as -1. Other lengths are in script units: a CKA_CLASS of 8
    // native bytes reports 4, which matches the length of the string that value returns.
    if (a->ulValueLen == CK_UNAVAILABLE_INFORMATION)
      lua_pushnumber(L, -1);
    else
      push_ck_ulong(L, script_value_len(a->type, a->ulValueLen));
  } else if (std::strcmp(k, "value") == 0) {
    // In a size query there is no buffer, so value is nil while value_len can still be read. A
    // buffer with length 0 gives an empty string instead.
    const unsigned char* p = attribute_buffer(a);
    if (!p) {
      lua_pushnil(L);
    } else if (attribute_kind(a->type) == AttrKind::ulong ||
               attribute_kind(a->type) == AttrKind::ulong_array) {
      std::string v = narrow_value(a->type, p, a->ulValueLen);
      lua_pushlstring(L, v.data(), v.size());
    } else {
      // lua_pushlstring copies by length, so zero bytes inside the value survive and the string no
      // longer depends on the caller's buffer.
      lua_pushlstring(L, reinterpret_cast<const char*>(p), a->ulValueLen);
    }
  } else {
    lua_pushnil(L);
  }
  return 1;
}

// Writes a script's string into the caller's own buffer, converting it by the attribute's current
// type. For CKA_CLASS the four bytes 03 00 00 00 fill 8 native bytes and the length becomes 8.
void attr_set_value(lua_State* L, CK_ATTRIBUTE* a) {
  size_t len;
  const char* s = luaL_checklstring(L, 3, &len);
  unsigned char* p = attribute_buffer(a);
  // The attribute's current length serves as the capacity. Without a buffer the capacity is 0, so
  // only an empty string is accepted.
  ptrdiff_t n = widen_value(a->type, s, len, p, p ? a->ulValueLen : 0);
  // luaL_error does not return, so after either failure the attribute keeps its old bytes and its
  // old length.
  if (n == -1) luaL_error(L, "bad CK_ULONG attribute value: %d bytes", static_cast<int>(len));
  if (n < 0) luaL_error(L, "insufficient space in attribute");
  // The length now tells the caller how much was written: 5 bytes put into a 32-byte buffer leave
  // 5. It is also the capacity for the next assignment, so a longer value can no longer follow a
  // shorter one.
  a->ulValueLen = static_cast<CK_ULONG>(n);
}

// Assigns type, value_len or value in the caller's attribute. The other two are converted
// according to the type in force at that moment, so a script that changes the type has to do so
// first.
int attr_newindex(lua_State* L) {
  CK_ATTRIBUTE* a = check_attribute(L, 1);
  const char* k = lua_type(L, 2) == LUA_TSTRING ? lua_tostring(L, 2) : "";
  if (std::strcmp(k, "type") == 0) {
    CK_ULONG v = 0;
    luaL_argcheck(L, ck_ulong_from_number(luaL_checknumber(L, 3), &v), 3, "bad attribute type");
    // Only the type number changes; the length and the bytes already in the buffer are not
    // converted to suit it.
    a->type = v;
  } else if (std::strcmp(k, "value_len") == 0) {
    CK_ULONG v = 0;
    luaL_argcheck(L, ck_ulong_from_number(luaL_checknumber(L, 3), &v), 3, "bad value_len");
    // The script's length is turned into native bytes, so 4 for a CK_ULONG attribute is stored as
    // 8. The sentinel, which a script writes as -1, is stored unchanged, because rounding it like
    // a length would destroy it.
    a->ulValueLen = v == CK_UNAVAILABLE_INFORMATION ? v : native_value_len(a->type, v);
  } else if (std::strcmp(k, "value") == 0) {
    attr_set_value(L, a);
  } else {
    // An unknown key is an error here so that a misspelt field name does not silently leave the
    // caller's attribute unfilled.
    luaL_argerror(L, 2, "bad attribute: use type, value_len or value");
  }
  return 0;
}

// Registers the metatables under the names that check_template, check_attribute and
// push_ck_template look up. Each lua_pop removes the finished metatable from the stack; the
// registry keeps it.
void open_views(lua_State* L) {
  luaL_newmetatable(L, kCkTemplateMeta);
  lua_pushcfunction(L, tmpl_index);
  // No __newindex is set for templates, so template[i] = x raises a Lua error. Scripts change the
  // attributes in place but cannot replace them or add more.
  lua_setfield(L, -2, "__index");
  lua_pop(L, 1);
  luaL_newmetatable(L, kCkAttributeMeta);
  lua_pushcfunction(L, attr_gc);
  lua_setfield(L, -2, "__gc");
  lua_pushcfunction(L, attr_index);
  lua_setfield(L, -2, "__index");
  lua_pushcfunction(L, attr_newindex);
  lua_setfield(L, -2, "__newindex");
  lua_pop(L, 1);
}

/* }====================================================== */

// The engine module replaces the library table with its own.
const luaL_Reg p11_funcs[] = {
    {nullptr, nullptr},
};

}  // namespace

// Pushes a view of the caller's array without copying or checking the elements;
// check_incoming_template is the separate step for that. luaopen_p11 must have run on this state
// first, because otherwise the metatable lookup yields nil and the userdata cannot be indexed.
void push_ck_template(lua_State* L, CK_ATTRIBUTE* attrs, CK_ULONG count) {
  auto* t = static_cast<TemplateView*>(lua_newuserdata(L, sizeof(TemplateView)));
  t->attrs = attrs;
  // A null array is given count 0 whatever the caller passed, so every index gives nil instead of
  // reaching through the null pointer.
  t->count = attrs ? count : 0;
  luaL_getmetatable(L, kCkTemplateMeta);
  lua_setmetatable(L, -2);
}

// Fills a Lua state with the globals eCK, CKF and the number tables, registers the view metatables
// and returns the p11 table. The steps do not depend on one another, but all of them have to be
// done before a script runs or a template is pushed.
int luaopen_p11(lua_State* L) {
  open_packers(L);
  open_flags(L);
  for (const Table& t : kNumberTables) open_numbers(L, t);
  open_views(L);
  // With an empty function list this just creates the p11 table, or finds the existing one, and
  // leaves it on the stack as the single return value.
  luaL_register(L, "p11", p11_funcs);
  return 1;
}
