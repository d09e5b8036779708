// What C_Initialize runs before anything else, registered by the layers above the
// front (the slot layer's PC/SC loader), so that the front never names them.
#pragma once

using P11InitializeHook = void (*)();

// Adds a hook; hooks run in the order they were added. Safe during static
// initialisation (the table needs no constructor). False when the table is full.
bool p11_add_initialize_hook(P11InitializeHook hook);

// Runs every hook added so far, as C_Initialize does first.
void p11_run_initialize_hooks();
