// The CSP stand-in's own PC/SC side: a context, the card of a reader, and the
// transaction the host holds around each Card call. Apart from the interface header
// because pcsc-lite's headers define the same names.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace csp {

struct PcscCard {
  uintptr_t ctx = 0, card = 0;
  std::string reader;
  std::vector<uint8_t> atr;
};

// Connects the first reader holding a card (or `reader` when given). False with `err`.
bool pcsc_connect(const std::string& reader, PcscCard* out, std::string* err);
// Connects the same reader again: a new context and a new card handle.
bool pcsc_reconnect(PcscCard* c, std::string* err);
void pcsc_disconnect(PcscCard* c);
bool pcsc_begin(const PcscCard& c);
void pcsc_end(const PcscCard& c);

}  // namespace csp
