// The process part of the minidriver front: what load and unload run (the ".conf"
// keys beside the library, the registry log switch) and the PIN-expiry thread, which
// makes the CSP forget its cached PINs once their lifetime has passed.
#pragma once

#include <chrono>
#include <functional>
#include <istream>
#include <string>
#include <vector>

namespace md {

constexpr char kCspName[] = "Velmor Trelwyn Middleware Provider";

struct AttachConfig {
  unsigned pin_lifetime = 0;  // seconds; 0 = off
  int logging = -1;           // -1 unchanged, 0 off, 1 on
  std::string marker;         // "pinmarker=": replaces the default marker PIN (8 characters)
};
// Lines that start with "pinexpire=<decimal>", "logging=<word>" or "pinmarker=<8 chars>";
// later lines override earlier ones.
AttachConfig parse_attach_config(std::istream& in);

void Cardmod_ProcessAttach();
void Cardmod_ProcessDetach();

// One tick of the expiry timer.
void ExpirePinTimerProc();

// The thread: ticks every `interval` until stopped.
bool pin_expiry_thread_running();
void start_pin_expiry_thread(std::chrono::milliseconds interval = std::chrono::milliseconds(1000));
// Stops and joins within `bound`; a thread that does not end in time is left detached
// (never killed). True when it was joined.
bool stop_pin_expiry_thread(std::chrono::milliseconds bound = std::chrono::milliseconds(2000));

// Tests: the readers holding a card (production: PC/SC).
void set_card_readers_for_tests(std::function<std::vector<std::string>()> fn);

}  // namespace md
