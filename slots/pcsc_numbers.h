// The one place where pcsc-lite's numbers become the ones scripts see. pcsc-lite
// returns codes as positive 64-bit longs, numbers the raw protocol 4 and reports card
// states as bit masks; scripts see signed 32-bit codes, raw as 0x10000 and the
// states 1 to 6. Reader event states (SCARD_STATE_*), share modes, dispositions and
// scopes have the same values on both sides and pass unchanged.
#pragma once

#include <PCSC/winscard.h>

#include <cstdint>

namespace pcscnum {

// Scripts' protocol numbers.
constexpr uint32_t kProtocolT0 = 1;
constexpr uint32_t kProtocolT1 = 2;
constexpr uint32_t kProtocolTx = 3;  // T0 or T1, not yet known
constexpr uint32_t kProtocolRaw = 0x10000;

// Return codes: 0x8010000C arrives as -2146435060.
inline int32_t script_code(long rv) { return static_cast<int32_t>(static_cast<uint32_t>(rv)); }

inline DWORD protocol_to_native(uint32_t p) {
  DWORD out = p & ~kProtocolRaw;
  if (p & kProtocolRaw) out |= SCARD_PROTOCOL_RAW;
  return out;
}

inline uint32_t protocol_to_script(DWORD p) {
  uint32_t out = static_cast<uint32_t>(p & ~static_cast<DWORD>(SCARD_PROTOCOL_RAW));
  if (p & SCARD_PROTOCOL_RAW) out |= kProtocolRaw;
  return out;
}

// Card state of SCardStatus: the most advanced bit set names the state
// (absent 1, present 2, swallowed 3, powered 4, negotiable 5, specific 6); 0 unknown.
inline uint32_t card_state_to_script(DWORD s) {
  if (s & SCARD_SPECIFIC) return 6;
  if (s & SCARD_NEGOTIABLE) return 5;
  if (s & SCARD_POWERED) return 4;
  if (s & SCARD_SWALLOWED) return 3;
  if (s & SCARD_PRESENT) return 2;
  if (s & SCARD_ABSENT) return 1;
  return 0;
}

}  // namespace pcscnum
