// The PC/SC calls of the minidriver front, through the library's PC/SC entry table.
// Kept apart from the interface header: pcsc-lite's headers define the same names
// as macros.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace md {

// The card behind `card` answers with a state, a protocol and an ATR.
bool card_status_ok(uintptr_t card);
// Readers holding a card, through a system-scope context of its own; empty on any failure.
std::vector<std::string> readers_with_card();

}  // namespace md
