/*
 * Finds a card through PC/SC and hands its context and card handles to the caller as plain
 * integers in a PcscCard. A successful pcsc_connect leaves both open, and pcsc_disconnect must
 * release them. In between, pcsc_begin and pcsc_end bracket work on the stored card handle.
 */
#include "tools/cspstub/pcsc_host.h"

#include <PCSC/winscard.h>

namespace csp {

bool pcsc_connect(const std::string& want, PcscCard* out, std::string* err) {
  SCARDCONTEXT ctx = 0;
  LONG rv = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx);
  if (rv != SCARD_S_SUCCESS) {
    *err = "SCardEstablishContext failed";
    return false;
  }
  DWORD len = 0;
  std::string names;
  // The null buffer asks only for the length. Names are zero-terminated with one more zero at the
  // end: "A" and "B" take 5 bytes, and a length of 1 means no names.
  if (SCardListReaders(ctx, nullptr, nullptr, &len) == SCARD_S_SUCCESS && len > 1) {
    names.resize(len);
    SCardListReaders(ctx, nullptr, names.data(), &len);
  }
  // For "A" and "B", i goes 0, 2, 4 and stops on the closing zero.
  for (size_t i = 0; i < names.size() && names[i]; i += std::string(names.c_str() + i).size() + 1) {
    const std::string name(names.c_str() + i);
    if (!want.empty() && name != want) continue;
    SCARDHANDLE card = 0;
    DWORD proto = 0;
    if (SCardConnect(ctx, name.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &proto) !=
        SCARD_S_SUCCESS)
      continue;
    BYTE atr[MAX_ATR_SIZE];
    DWORD atr_len = sizeof atr, state = 0, rlen = 0;
    SCardStatus(card, nullptr, &rlen, &state, &proto, atr, &atr_len);
    out->ctx = static_cast<uintptr_t>(ctx);
    out->card = static_cast<uintptr_t>(card);
    out->reader = name;
    out->atr.assign(atr, atr + atr_len);
    return true;
  }
  SCardReleaseContext(ctx);
  *err = want.empty() ? "no reader with a card" : "reader " + want + " has no card";
  return false;
}

bool pcsc_reconnect(PcscCard* c, std::string* err) {
  PcscCard fresh;
  // Connecting before disconnecting leaves *c untouched when this fails.
  if (!pcsc_connect(c->reader, &fresh, err)) return false;
  pcsc_disconnect(c);
  *c = fresh;
  return true;
}

void pcsc_disconnect(PcscCard* c) {
  if (c->card) SCardDisconnect(static_cast<SCARDHANDLE>(c->card), SCARD_LEAVE_CARD);
  if (c->ctx) SCardReleaseContext(static_cast<SCARDCONTEXT>(c->ctx));
  // Zeroed handles make a second call do nothing.
  c->card = c->ctx = 0;
}

bool pcsc_begin(const PcscCard& c) {
  return SCardBeginTransaction(static_cast<SCARDHANDLE>(c.card)) == SCARD_S_SUCCESS;
}

void pcsc_end(const PcscCard& c) { SCardEndTransaction(static_cast<SCARDHANDLE>(c.card), SCARD_LEAVE_CARD); }

}  // namespace csp
