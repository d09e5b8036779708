/*
 * Asks PC/SC whether a card answers and which readers hold one. InitWinScard must succeed before
 * the table is used, and failures come back as false or an empty list, with no error code for the
 * caller.
 */
#include "minidriver/pcsc_calls.h"

#include "slots/winscard_loader.h"

namespace md {

bool card_status_ok(uintptr_t card) {
  if (!InitWinScard(1)) return false;
  const WinScardTable& t = winscard();
  if (t.StatusA == nullptr) return false;
  char reader[260];
  DWORD reader_len = sizeof reader;
  DWORD state = 0, proto = 0;
  BYTE atr[36];
  DWORD atr_len = sizeof atr;
  const LONG rv = t.StatusA(static_cast<SCARDHANDLE>(card), reader, &reader_len, &state, &proto, atr, &atr_len);
  return rv == SCARD_S_SUCCESS && state != 0 && proto != 0 && atr_len != 0;
}

std::vector<std::string> readers_with_card() {
  std::vector<std::string> out;
  if (!InitWinScard(1)) return out;
  const WinScardTable& t = winscard();
  SCARDCONTEXT ctx = 0;
  if (t.EstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx) != SCARD_S_SUCCESS) return out;
  DWORD len = 0;
  // The call without a buffer only yields the length; a length of 1 is a lone terminator, meaning
  // no readers.
  if (t.ListReadersA(ctx, nullptr, nullptr, &len) == SCARD_S_SUCCESS && len > 1) {
    std::string buf(len, '\0');
    if (t.ListReadersA(ctx, nullptr, buf.data(), &len) == SCARD_S_SUCCESS) {
      // Names are zero-terminated and an empty one ends the list: for "A\0B\0\0" i takes the
      // values 0 and 2, then stops at 4.
      for (size_t i = 0; i < buf.size() && buf[i] != '\0'; i += std::string(buf.c_str() + i).size() + 1) {
        SCARD_READERSTATE rs{};
        std::string name(buf.c_str() + i);
        rs.szReader = name.c_str();
        rs.dwCurrentState = SCARD_STATE_UNAWARE;
        // With a zero timeout and an unaware start state, the call reports the present state
        // without waiting for a change.
        if (t.GetStatusChangeA(ctx, 0, &rs, 1) == SCARD_S_SUCCESS && (rs.dwEventState & SCARD_STATE_PRESENT))
          out.push_back(name);
      }
    }
  }
  t.ReleaseContext(ctx);
  return out;
}

}  // namespace md
