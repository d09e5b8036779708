// Card properties: one table of names with a get and a set handler each.
#include <cstring>
#include <string_view>

#include "minidriver/card_internal.h"
#include "platform/hostquery.h"
#include "runtime/log.h"

namespace md {
namespace {

// The arguments of CardGetProperty in one bundle, so that the get handlers share one signature.
// The pointers are borrowed for the call, and CardGetProperty has already refused null for cd,
// data and len, so handlers use them unchecked.
struct Get {
  CARD_DATA* cd;
  BYTE* data;
  DWORD cb;
  DWORD* len;
  DWORD flags;
};

typedef DWORD (*GetFn)(const Get&);
typedef DWORD (*SetFn)(CARD_DATA*, BYTE*, DWORD, DWORD);

// Copies an answer of n bytes; `short_code` when the buffer is smaller.
DWORD answer(const Get& g, const void* v, DWORD n, DWORD short_code = ERROR_INSUFFICIENT_BUFFER) {
  // Nothing is written to the buffer or to the length when the answer does not fit. The code for
  // this differs by property, hence the parameter: most handlers keep the default, free space and
  // key sizes pass the SCARD code.
  if (g.cb < n) return short_code;
  std::memcpy(g.data, v, n);
  *g.len = n;
  return SCARD_S_SUCCESS;
}

DWORD bad_flags() {
  cardmod_log("Invalid parameter [dwFlags]\n");
  return SCARD_E_INVALID_PARAMETER;
}

// Flags are judged before the buffer size, so a call wrong in both gets SCARD_E_INVALID_PARAMETER.
// The answer is 4 bytes.
DWORD answer_dword(const Get& g, DWORD want_flags, DWORD v) {
  if (g.flags != want_flags) return bad_flags();
  return answer(g, &v, 4);
}

DWORD get_free_space(const Get& g) {
  if (g.flags != 0) return bad_flags();
  // Version 1, with the DWORD maximum in the three counts: fixed values, not read from the card.
  const CARD_FREE_SPACE_INFO f{1, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
  return answer(g, &f, sizeof f, SCARD_E_INSUFFICIENT_BUFFER);
}

DWORD get_capabilities(const Get& g) {
  if (g.flags != 0) return bad_flags();
  // Key generation, the last field, is reported as 0 on a read-only card, matching
  // CardCreateContainer, which refuses such cards.
  const CARD_CAPABILITIES c{1, 1, read_only_of(g.cd) ? 0 : 1};
  return answer(g, &c, sizeof c);
}

DWORD get_key_sizes(const Get& g) {
  // For this property dwFlags carries the key spec, 1 to 8, which is handed on to
  // CardQueryKeySizes.
  if (g.flags < 1 || g.flags > 8) return bad_flags();
  // Checked ahead of the query so that a short buffer does not cost one; answer() repeats the test
  // with the same code.
  if (g.cb < sizeof(CARD_KEY_SIZES)) return SCARD_E_INSUFFICIENT_BUFFER;
  CARD_KEY_SIZES k{};
  k.dwVersion = 1;
  // a failing query is the property's failure, not an empty answer
  if (DWORD rv = CardQueryKeySizes(g.cd, g.flags, 0, &k)) return rv;
  return answer(g, &k, sizeof k, SCARD_E_INSUFFICIENT_BUFFER);
}

DWORD get_read_only(const Get& g) { return answer_dword(g, 0, read_only_of(g.cd) ? 1 : 0); }
DWORD get_cache_mode(const Get& g) { return answer_dword(g, 0, 3); }
DWORD get_enrollment(const Get& g) { return answer_dword(g, 0, read_only_of(g.cd) ? 0 : 1); }
// The PIN set is a bit mask: 2 is bit 1, the ROLE_USER PIN that get_pin_info describes.
DWORD get_list_pins(const Get& g) { return answer_dword(g, 0, 2); }
// Here dwFlags names the PIN, so it must be 1, where the other fixed DWORD answers want 0.
DWORD get_strength_verify(const Get& g) { return answer_dword(g, 1, 1); }

DWORD get_card_id(const Get& g) {
  if (g.flags != 0) return bad_flags();
  BYTE* id = nullptr;
  DWORD n = 0;
  char file[] = "cardid";
  // The identifier is the content of the "cardid" file, and its length is whatever the file holds.
  // CardReadFile returns a host buffer that this function owns.
  if (DWORD rv = CardReadFile(g.cd, nullptr, file, 0, &id, &n)) return rv;
  const DWORD rv = answer(g, id, n);
  // Freed whether or not the answer fitted, which is why the result is kept in rv first.
  host_free(g.cd, id);
  return rv;
}

DWORD get_pin_info(const Get& g) {
  // dwFlags is a PIN id. From 9 up it is logged as bad flags; a smaller id other than ROLE_USER is
  // refused too, but only after the buffer size has been checked.
  if (g.flags >= 9) return bad_flags();
  if (g.cb < sizeof(PIN_INFO)) return ERROR_INSUFFICIENT_BUFFER;
  if (g.flags != ROLE_USER) return SCARD_E_INVALID_PARAMETER;
  // a defined record: alphanumeric primary PIN, normal cache policy
  PIN_INFO p{};
  p.dwVersion = 6;
  p.PinType = 0;     // AlphaNumericPinType
  p.PinPurpose = 3;  // PrimaryCardPin
  p.PinCachePolicy.dwVersion = 6;
  p.PinCachePolicy.PinCachePolicyType = 0;  // PinCacheNormal
  return answer(g, &p, sizeof p);
}

// Fixed refusals that let each table row hold a real function, so the dispatchers need no null
// check. The two set variants differ only in the code the host sees: invalid parameter or security
// violation.
DWORD get_invalid(const Get&) { return SCARD_E_INVALID_PARAMETER; }
DWORD get_unsupported(const Get&) { return SCARD_E_UNSUPPORTED_FEATURE; }

DWORD set_invalid(CARD_DATA*, BYTE*, DWORD, DWORD) { return SCARD_E_INVALID_PARAMETER; }
DWORD set_denied(CARD_DATA*, BYTE*, DWORD, DWORD) { return SCARD_W_SECURITY_VIOLATION; }

DWORD set_parent_window(CARD_DATA*, BYTE* data, DWORD cb, DWORD flags) {
  // The value must be exactly 8 bytes, a 64-bit window handle. The null test is needed here
  // because CardSetProperty does not check data.
  if (flags != 0 || data == nullptr || cb != 8) return SCARD_E_INVALID_PARAMETER;
  uint64_t h;
  // Copied bytewise because the caller's buffer need not be aligned for a 64-bit read.
  std::memcpy(&h, data, 8);
  // Zero means no window and is accepted without a lookup. The handle is only validated here, not
  // stored.
  if (h != 0 && !plat::window_exists(h)) return SCARD_E_INVALID_PARAMETER;
  return SCARD_S_SUCCESS;
}

// Only the flags are judged; the string itself is neither read nor kept.
DWORD set_context_string(CARD_DATA*, BYTE*, DWORD, DWORD flags) {
  return flags == 0 ? SCARD_S_SUCCESS : SCARD_E_INVALID_PARAMETER;
}

// One property: the name the host passes, the same name as plain text for the log, and its two
// handlers. Both handlers must be set, as they are called without a check.
struct Row {
  const WCHAR* name;
  const char* constant;
  GetFn get;
  SetFn set;
};

const Row kRows[] = {
    {CP_CARD_FREE_SPACE, "CP_CARD_FREE_SPACE", get_free_space, set_invalid},
    {CP_CARD_CAPABILITIES, "CP_CARD_CAPABILITIES", get_capabilities, set_invalid},
    {CP_CARD_KEYSIZES, "CP_CARD_KEYSIZES", get_key_sizes, set_invalid},
    {CP_CARD_READ_ONLY, "CP_CARD_READ_ONLY", get_read_only, set_invalid},
    {CP_CARD_CACHE_MODE, "CP_CARD_CACHE_MODE", get_cache_mode, set_denied},
    {CP_SUPPORTS_WIN_X509_ENROLLMENT, "CP_SUPPORTS_WIN_X509_ENROLLMENT", get_enrollment, set_denied},
    {CP_CARD_GUID, "CP_CARD_GUID", get_card_id, set_denied},
    {CP_CARD_SERIAL_NO, "CP_CARD_SERIAL_NO", get_invalid, set_denied},
    {CP_CARD_PIN_INFO, "CP_CARD_PIN_INFO", get_pin_info, set_denied},
    {CP_CARD_LIST_PINS, "CP_CARD_LIST_PINS", get_list_pins, set_invalid},
    {CP_CARD_AUTHENTICATED_STATE, "CP_CARD_AUTHENTICATED_STATE", get_invalid, set_invalid},
    {CP_CARD_PIN_STRENGTH_VERIFY, "CP_CARD_PIN_STRENGTH_VERIFY", get_strength_verify, set_denied},
    {CP_CARD_PIN_STRENGTH_CHANGE, "CP_CARD_PIN_STRENGTH_CHANGE", get_unsupported, set_denied},
    {CP_CARD_PIN_STRENGTH_UNBLOCK, "CP_CARD_PIN_STRENGTH_UNBLOCK", get_unsupported, set_denied},
    {CP_PARENT_WINDOW, "CP_PARENT_WINDOW", get_unsupported, set_parent_window},
    {CP_PIN_CONTEXT_STRING, "CP_PIN_CONTEXT_STRING", get_unsupported, set_context_string},
};

const Row* find_row(const WCHAR* name) {
  // The view compares characters, not pointers, so the match is exact and case-sensitive. The name
  // must be non-null and terminated; both callers test for null first.
  const std::u16string_view n(name);
  for (const Row& r : kRows)
    if (n == r.name) return &r;
  cardmod_log("Invalid parameter [wszProperty not supported]\n");
  return nullptr;
}

// Makes the host's wide property name printable for the "%s" in the log lines.
std::string narrow(const WCHAR* w) {
  std::string s;
  user_id_text(w, 255, &s);
  return s;
}

}  // namespace

DWORD CardGetProperty(CARD_DATA* cd, const WCHAR* prop, BYTE* data, DWORD cb, DWORD* len, DWORD flags) {
  cardmod_log("*CARDMOD: %s: pCardData=0x%08lX\n", "CardGetProperty", reinterpret_cast<unsigned long>(cd));
  // The handlers rely on this test. A null data pointer is refused even with cb 0, so a size
  // cannot be asked for without a buffer.
  if (cd == nullptr || prop == nullptr || data == nullptr || len == nullptr) return SCARD_E_INVALID_PARAMETER;
  cardmod_log("%s: wszProperty='%s' dwFlags=%d\n", "CardGetProperty", narrow(prop).c_str(), flags);
  const Row* r = find_row(prop);
  if (!r) return SCARD_E_INVALID_PARAMETER;
  cardmod_log("GET Property: [%s]\n", r->constant);
  const DWORD rv = r->get(Get{cd, data, cb, len, flags});
  cardmod_log("GET Property: [%s] res=0x%08X\n", r->constant, rv);
  return rv;
}

DWORD CardSetProperty(CARD_DATA* cd, const WCHAR* prop, BYTE* data, DWORD cb, DWORD flags) {
  // data is not tested here; a set handler that reads it has to do so itself.
  if (cd == nullptr || prop == nullptr) return SCARD_E_INVALID_PARAMETER;
  cardmod_log("%s: wszProperty='%s' dwFlags=%d\n", "CardSetProperty", narrow(prop).c_str(), flags);
  const Row* r = find_row(prop);
  if (!r) return SCARD_E_INVALID_PARAMETER;
  cardmod_log("SET Property: [%s]\n", r->constant);
  const DWORD rv = r->set(cd, data, cb, flags);
  cardmod_log("SET Property: [%s] res=0x%08X\n", r->constant, rv);
  return rv;
}

}  // namespace md
